#include "helpers/clip-transcoder/output_file.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ring::clip {

namespace {

namespace fs = std::filesystem;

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

// A name for the new file; uniqueness comes from creating it exclusively.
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
  std::optional<mode_t> keepMode;
  if (::lstat(file->target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return file;
    keepMode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return file;
  }
  const fs::path dir = fs::path(file->target_).parent_path();
  const std::string prefix = ((dir.empty() ? fs::path(".") : dir) / ".clip-transcoder-").string();
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + randomSuffix();
    // Created like any new file (the process's umask applies), and only if the name is free.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file->fd_ = fd;
      file->temporary_ = std::move(name);
      break;
    }
    const int error = errno;
    if (error != EEXIST || attempt == 100) return Err(posixError(error, "create beside " + output));
  }
  if (keepMode && ::fchmod(file->fd_, *keepMode) != 0) {
    const int error = errno;
    return Err(posixError(error, "mode of " + output));
  }
  return file;
}

CopyOutput::~CopyOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

ClipResult<void> CopyOutput::commit() {
  if (temporary_.empty()) return {};
  // The data reaches the disk before the name does: after a crash the output is the old file or
  // the whole new one.
  if (::fsync(fd_) != 0) {
    const int error = errno;
    return Err(posixError(error, "write " + output_));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    return Err(posixError(error, "write " + output_));
  }
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    return Err(posixError(error, "replace " + output_));
  }
  temporary_.clear();
  return {};
}

}  // namespace ring::clip
