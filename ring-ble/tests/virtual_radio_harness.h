// The spawned virtual-radio simulator for tests: a scenario in, a socket path and a control
// client out; SIGTERM (or SIGKILL) at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

namespace ring::ble::testing {

// The peripheral id the simulator scenarios of these tests give their ring.
inline const std::string kRing = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(op));
}

// Starts `op` on `ex`; its result arrives in the future (Result has no default value, so
// asio::use_future does not serve).
template <class T>
std::future<T> spawn_future(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(ex, fulfil(std::move(op), promise), asio::detached);
  return future;
}

// A blocking control (or raw wire) client of the simulator.
class WireClient {
 public:
  WireClient() = default;
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  ~WireClient();
  // Connects and says hello with `role` ("control" or "central"); false when that fails. A
  // connection opened before is closed first.
  bool open(const std::string& socket_path, const std::string& role = "control", int wire_version = 1);
  // Sends a request with a fresh id and waits (at most `limit`) for its reply; events that arrive
  // in between are kept in `events`. A reply that does not come gives {"timeout": true}.
  nlohmann::json request(nlohmann::json body, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The request must succeed; its reply.
  nlohmann::json must(nlohmann::json body, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next line (event or reply) within `limit`; null when none came.
  nlohmann::json next_line(std::chrono::milliseconds limit);
  void send_raw(const std::string& bytes);

  nlohmann::json events = nlohmann::json::array();

 private:
  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::string buffer_;
};

class Simulator {
 public:
  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator() { stop(); }

  // Spawns the simulator with `scenario`; false (and a message in `error`) when it does not get
  // ready within 10 s.
  bool start(const nlohmann::json& scenario, int wire_version = 1);
  // SIGTERM and wait; the exit status (or -1).
  int stop();
  // SIGKILL and wait.
  void kill();
  // After `kill`: the simulator again, on the same socket path with the same
  // scenario; false (and `error`) as for `start`.
  bool restart();

  bool running() const { return pid_ > 0; }
  const std::string& socket_path() const { return socket_path_; }
  WireClient& control() { return control_; }
  std::string error;

 private:
  bool launch();

  pid_t pid_ = -1;
  int wire_version_ = 1;
  std::string dir_;
  std::string socket_path_;
  WireClient control_;
};

}  // namespace ring::ble::testing
