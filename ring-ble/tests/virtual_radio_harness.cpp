/*
 * Runs the virtual-radio simulator as a child process for tests and talks to it over a Unix socket
 * with newline-delimited JSON. `Simulator::start` writes the scenario into a fresh temporary
 * directory, and `launch` forks and execs the program. It then waits for a "ready" line on the
 * child's stdout before opening the control `WireClient`. `WireClient` tags each request with a
 * per-client increasing id and reads lines until the reply with that id arrives; every other line
 * is appended to `events`. `stop` sends SIGTERM and deletes the directory, while `kill` sends
 * SIGKILL and keeps it so `restart` can relaunch with the same scenario and socket path.
 */
#include "ring-ble/tests/virtual_radio_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ring::ble::testing {

using nlohmann::json;
using Ms = std::chrono::milliseconds;

namespace {

// Reads into `buffer` until it holds a line or `limit` passes; the line without its "\n".
std::optional<std::string> read_line(int fd, std::string& buffer, Ms limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or an interrupted poll loops back, so `left` is recomputed and the deadline
    // ends the wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // On end of file or a read error, any partial line stays in `buffer`.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

WireClient::~WireClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool WireClient::open(const std::string& socket_path, const std::string& role, int wire_version) {
  if (fd_ >= 0) ::close(fd_);
  // Bytes left over from an earlier connection are dropped so they are never read as replies on
  // the new one.
  buffer_.clear();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zeroed and the copy stops one byte short, so `sun_path` stays terminated; a longer
  // path is truncated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  json r = request({{"op", "hello"}, {"version", wire_version}, {"role", role}});
  // A timeout reply or a reply without "ok" counts as a failed hello.
  return r.value("ok", false);
}

void WireClient::send_raw(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

json WireClient::next_line(Ms limit) {
  auto line = read_line(fd_, buffer_, limit);
  if (!line) return nullptr;
  // With exceptions off, a malformed line yields a discarded value rather than null, so `request`
  // files it under `events`.
  return json::parse(*line, nullptr, false);
}

json WireClient::request(json body, Ms limit) {
  // Ids start at 1 on each client, so the first request, normally the hello, gets id 1.
  const std::uint64_t id = next_id_++;
  body["id"] = id;
  send_raw(body.dump() + "\n");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return json{{"timeout", true}};
    json line = next_line(left);
    if (line.is_null()) return json{{"timeout", true}};
    if (line.contains("id") && line["id"] == id) return line;
    // Events, and replies to earlier requests that timed out, are kept in arrival order.
    events.push_back(line);
  }
}

json WireClient::must(json body, Ms limit) {
  json r = request(body, limit);
  if (!r.value("ok", false)) {
    throw std::runtime_error("control request " + body.dump() + " failed: " + r.dump());
  }
  return r;
}

bool Simulator::start(const json& scenario, int wire_version) {
  char tmpl[] = "/tmp/vradio-test-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  socket_path_ = dir_ + "/radio.sock";
  const std::string scenario_path = dir_ + "/scenario.json";
  std::ofstream(scenario_path) << scenario.dump();
  wire_version_ = wire_version;
  return launch();
}

bool Simulator::restart() {
  // `stop` clears `dir_`, so only a child ended by `kill` can be restarted.
  if (pid_ > 0 || dir_.empty()) {
    error = "restart needs a simulator that was started and has ended";
    return false;
  }
  return launch();
}

bool Simulator::launch() {
  const std::string scenario_path = dir_ + "/scenario.json";
  const int wire_version = wire_version_;
  int out[2];
  // `dup2` in the child clears close-on-exec on stdout, so the child keeps only that copy of the
  // write end across exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  const std::string version = std::to_string(wire_version);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test process that dies takes its simulator with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], STDOUT_FILENO);
    const char* program = RING_VIRTUAL_RADIO_PROGRAM;
    ::execl(program, program, "--socket", socket_path_.c_str(), "--scenario", scenario_path.c_str(),
            "--wire-version", version.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is already closed, so a child that exits early gives end of file here
  // instead of a 10 s wait.
  std::string buffer;
  auto line = read_line(out[0], buffer, std::chrono::seconds(10));
  ::close(out[0]);
  // On failure `pid_` stays set, so a later `stop` still terminates the child.
  if (!line || line->find("\"ready\":true") == std::string::npos) {
    error = "the simulator did not get ready";
    return false;
  }
  if (!control_.open(socket_path_, "control", wire_version)) {
    error = "the control client could not say hello";
    return false;
  }
  return true;
}

int Simulator::stop() {
  int status = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int raw = 0;
    // A child ended by a signal leaves `status` at -1.
    if (::waitpid(pid_, &raw, 0) == pid_ && WIFEXITED(raw)) status = WEXITSTATUS(raw);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
  return status;
}

void Simulator::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // `dir_` is kept so `restart` can reuse the scenario file and socket path.
  pid_ = -1;
}

}  // namespace ring::ble::testing
