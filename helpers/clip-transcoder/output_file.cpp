#include "helpers/clip-transcoder/output_file.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// ---- the staged file and the signals that end the process ----------------------------------------

namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// The staged file's path, for the signal handler: written only while the ending signals are
// blocked in the one thread that runs, read by the handler only while gHaveStaged is set.
char gStagedPath[PATH_MAX];
volatile std::sig_atomic_t gHaveStaged = 0;
struct sigaction gPreviousAction[kEndingSignalCount];
bool gHandlerInstalled[kEndingSignalCount] = {};

}  // namespace

extern "C" {
// Removes the staged file, then lets the signal do what it did before this handler came (it is
// raised again with the action it had, the default one ending the process, and delivered once this
// handler returns).
static void removeStagedAndEnd(int signal) {
  const int savedErrno = errno;
  if (gHaveStaged != 0) ::unlink(gStagedPath);
  for (int i = 0; i < kEndingSignalCount; ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &gPreviousAction[i], nullptr);
  }
  ::raise(signal);
  errno = savedErrno;
}
}

namespace ring::clip {

namespace {

namespace fs = std::filesystem;

// Holds SIGTERM, SIGINT and SIGHUP back in this thread for its lifetime; one that arrives meanwhile
// is delivered at the end.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// With the ending signals held: from now on they remove `path` (a signal the process ignores stays
// ignored). False, and nothing recorded, when another staged file already is (a path the system
// takes always fits).
bool recordStaged(const std::string& path) {
  if (gHaveStaged != 0 || path.size() >= sizeof gStagedPath) return false;
  std::memcpy(gStagedPath, path.c_str(), path.size() + 1);
  gHaveStaged = 1;
  for (int i = 0; i < kEndingSignalCount; ++i) {
    gHandlerInstalled[i] = false;
    if (::sigaction(kEndingSignals[i], nullptr, &gPreviousAction[i]) != 0) continue;
    if (!(gPreviousAction[i].sa_flags & SA_SIGINFO) && gPreviousAction[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeStagedAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
    gHandlerInstalled[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
  return true;
}

// With the ending signals held, once the staged file is gone: the signals act as before.
void forgetStaged() {
  gHaveStaged = 0;
  for (int i = 0; i < kEndingSignalCount; ++i) {
    if (gHandlerInstalled[i]) ::sigaction(kEndingSignals[i], &gPreviousAction[i], nullptr);
    gHandlerInstalled[i] = false;
  }
}

// An error of the file system, in the domain the classification reads (no space left is
// "storage-unavailable").
ClipError posixError(int error, const std::string& what) {
  return ClipError{std::nullopt, media::kPosixErrorDomain, error, what + ": " + std::strerror(error)};
}

// The path a path finally names: symbolic links in the last component followed one by one (a
// relative target against the link's own directory), at most as many as the system follows.
std::string followLinks(std::string path) {
  std::error_code error;
  for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++hop) {
    const fs::path target = fs::read_symlink(path, error);
    if (error || target.empty()) break;
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return path;
}

// A name for the staged file; uniqueness comes from creating it exclusively.
std::string randomSuffix() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  std::string suffix;
  for (int i = 0; i < 10; ++i) {
    suffix += kDigits[bits % (sizeof kDigits - 1)];
    bits /= sizeof kDigits - 1;
  }
  return suffix;
}

// Creates a staged file of its own in `dir` (with `mode`, under the process's umask), open for
// reading and writing, and records it for the signal handler where it can (`recorded`). The error
// is errno's.
int createStaged(const fs::path& dir, mode_t mode, std::string& path, int& fd, bool& recorded) {
  const std::string prefix = ((dir.empty() ? fs::path(".") : dir) / ".clip-transcoder-").string();
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + randomSuffix();
    // Held back until the name is recorded, so that no signal ends the process in between.
    EndingSignalsHeld held;
    const int created = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (created >= 0) {
      recorded = recordStaged(name);
      fd = created;
      path = std::move(name);
      return 0;
    }
    const int error = errno;
    if (error != EEXIST || attempt == 100) return error;
  }
}

// True when the file has no extended attributes (a file system without them counts as none).
bool hasNoAttributes(int fd) {
  const ssize_t size = ::flistxattr(fd, nullptr, 0);
  return size == 0 || (size < 0 && errno == ENOTSUP);
}

// Writes all of `size` bytes, retrying short writes.
bool writeAll(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

}  // namespace

bool namesSameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

ClipResult<std::unique_ptr<CopyOutput>> CopyOutput::open(const std::string& output) {
  std::unique_ptr<CopyOutput> file(new CopyOutput());
  file->output_ = output;
  file->target_ = followLinks(output);
  if (file->target_.empty()) return file;
  struct stat st {};
  if (::lstat(file->target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return file;
    // The file that takes the result in the end, unless a rename can; an output the program cannot
    // write fails here, before anything is written.
    const int fd = ::open(file->target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      return Err(posixError(error, "open " + output));
    }
    file->targetFd_ = fd;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      file->targetFd_ = -1;
      return file;
    }
  } else if (errno != ENOENT) {
    return file;
  }
  const fs::path dir = fs::path(file->target_).parent_path();
  // A new output is created like any new file (the umask applies); beside an existing one the
  // staged file stays private until it takes the output's place with the output's mode.
  const mode_t mode = file->targetFd_ >= 0 ? 0600 : 0666;
  const int besideError = createStaged(dir, mode, file->staged_, file->stagedFd_, file->recorded_);
  if (besideError == 0) {
    file->stagedBeside_ = true;
    return file;
  }
  // A directory that takes no new file still lets an existing output be written: the result is
  // staged in the temporary directory and written into the output at the end.
  if (file->targetFd_ >= 0) {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (!error && createStaged(temporary, 0600, file->staged_, file->stagedFd_, file->recorded_) == 0) return file;
  }
  return Err(posixError(besideError, "create beside " + output));
}

CopyOutput::~CopyOutput() {
  dropStaged();
  if (targetFd_ >= 0) ::close(targetFd_);
}

void CopyOutput::dropStaged() {
  if (staged_.empty()) return;
  EndingSignalsHeld held;
  if (stagedFd_ >= 0) ::close(stagedFd_);
  stagedFd_ = -1;
  ::unlink(staged_.c_str());
  staged_.clear();
  if (recorded_) forgetStaged();
  recorded_ = false;
}

bool CopyOutput::renameChangesOnlyContent() const {
  if (!stagedBeside_) return false;
  struct stat now {};
  if (targetFd_ < 0) return ::lstat(target_.c_str(), &now) != 0 && errno == ENOENT;
  struct stat target {};
  struct stat staged {};
  if (::fstat(targetFd_, &target) != 0 || ::fstat(stagedFd_, &staged) != 0) return false;
  if (::lstat(target_.c_str(), &now) != 0 || now.st_dev != target.st_dev || now.st_ino != target.st_ino) return false;
  return S_ISREG(target.st_mode) && target.st_nlink == 1 && target.st_uid == staged.st_uid &&
         target.st_gid == staged.st_gid && (target.st_mode & 07000) == 0 && hasNoAttributes(targetFd_) &&
         hasNoAttributes(stagedFd_) && ::fchmod(stagedFd_, target.st_mode & 0777) == 0;
}

ClipResult<void> CopyOutput::writeInPlace() {
  if (targetFd_ < 0) {
    targetFd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (targetFd_ < 0) {
      const int error = errno;
      return Err(posixError(error, "open " + output_));
    }
  }
  struct stat staged {};
  if (::fstat(stagedFd_, &staged) != 0) {
    const int error = errno;
    return Err(posixError(error, "read the staged copy of " + output_));
  }
  const off_t size = staged.st_size;
  // Room for the whole result before the first byte changes: a full disk found here leaves the
  // output as it was. A file system that cannot reserve space goes on without.
  if (size > 0 && ::fallocate(targetFd_, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
    const int error = errno;
    return Err(posixError(error, "write " + output_));
  }
  char buffer[64 * 1024];
  for (off_t offset = 0; offset < size;) {
    const ssize_t got = ::pread(stagedFd_, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;
      return Err(posixError(error, "read the staged copy of " + output_));
    }
    if (!writeAll(targetFd_, buffer, static_cast<std::size_t>(got), offset)) {
      const int error = errno;
      return Err(posixError(error, "write " + output_));
    }
    offset += got;
  }
  if (::ftruncate(targetFd_, size) != 0 || ::fsync(targetFd_) != 0) {
    const int error = errno;
    return Err(posixError(error, "write " + output_));
  }
  return {};
}

ClipResult<void> CopyOutput::commit() {
  if (staged_.empty()) return {};
  // The output is replaced or written whole: a signal that arrives meanwhile waits for the end.
  EndingSignalsHeld held;
  // The data reaches the disk before the name does: after a crash the output is the old file or
  // the whole new one.
  if (::fsync(stagedFd_) != 0) {
    const int error = errno;
    return Err(posixError(error, "write " + output_));
  }
  if (renameChangesOnlyContent() && ::rename(staged_.c_str(), target_.c_str()) == 0) {
    ::close(stagedFd_);
    stagedFd_ = -1;
    staged_.clear();
    if (recorded_) forgetStaged();
    recorded_ = false;
    return {};
  }
  auto written = writeInPlace();
  dropStaged();
  return written;
}

}  // namespace ring::clip
