// Drives a simulator in-process for the fuzz targets: it loads a scenario without listening,
// serves clients over socket pairs, and runs between writes only what is ready (no timer is
// waited for), discarding what the simulator writes back. A failure that escapes the simulator's
// handlers escapes the driver too, and so reaches the fuzzer.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "tools/virtual-radio/simulator.h"

namespace vradio::fuzz {

class SimDriver {
 public:
  explicit SimDriver(const nlohmann::json& scenario) : sim_(io_, "", scenario, kDefaultWireVersion) {
    std::signal(SIGPIPE, SIG_IGN);
    started_ = sim_.start().empty();
  }
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;
  ~SimDriver() {
    sim_.stop();
    settle();
  }

  // Whether the scenario was taken.
  bool started() const { return started_; }

  // A new client of the simulator; its number.
  std::size_t connect() {
    asio::local::stream_protocol::socket ours(io_);
    asio::local::stream_protocol::socket theirs(io_);
    asio::local::connect_pair(ours, theirs);
    ours.non_blocking(true);
    sim_.adopt(std::move(theirs));
    ends_.push_back(std::move(ours));
    return ends_.size() - 1;
  }

  // Writes `bytes` as client `i`, letting the simulator read as it goes. Stops when the simulator
  // has let the client go.
  void send(std::size_t i, std::string_view bytes) {
    for (int stalled = 0; !bytes.empty() && stalled < 64;) {
      std::error_code ec;
      const std::size_t n = ends_[i].write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return;
      bytes.remove_prefix(n);
      stalled = n > 0 ? 0 : stalled + 1;
      step();
    }
  }

  // Runs what is ready until nothing more is.
  void settle() {
    for (int i = 0; i < 256 && step(); ++i) {
    }
  }

 private:
  // One round: ready handlers, then the clients' side drained. True when anything happened.
  bool step() {
    bool busy = io_.poll() > 0;
    io_.restart();
    char sink[16384];
    for (auto& end : ends_) {
      for (;;) {
        std::error_code ec;
        const std::size_t n = end.read_some(asio::buffer(sink), ec);
        if (ec || n == 0) break;
        busy = true;
      }
    }
    return busy;
  }

  asio::io_context io_;
  Simulator sim_;
  std::vector<asio::local::stream_protocol::socket> ends_;
  bool started_ = false;
};

}  // namespace vradio::fuzz
