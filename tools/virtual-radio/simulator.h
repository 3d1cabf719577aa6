// The virtual-radio simulator: adapters, peripherals from a scenario, several central clients and
// control clients on one Unix-domain socket, fault rules. Single-threaded: everything runs on the
// io_context given to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

namespace vradio {

inline constexpr int kDefaultWireVersion = 1;

// How deep the arrays and objects of a JSON text from outside (a request line, a scenario) may
// nest: the simulator copies, compares and prints what it reads, recursively.
inline constexpr int kMaxJsonDepth = 64;

// Parses a JSON text from outside: discarded when it is not JSON. Arrays and objects nested
// deeper than kMaxJsonDepth are left out of the value, and `too_deep` (when given) is set.
nlohmann::json parse_bounded(std::string_view text, bool* too_deep = nullptr);

class Simulator {
 public:
  Simulator(asio::io_context& io, std::string socket_path, nlohmann::json scenario, int wire_version);
  ~Simulator();
  // Validates the scenario, binds and listens. An error text on failure. With an empty socket
  // path nothing listens: clients come only through `adopt`.
  std::string start();
  void stop();
  // Serves an already connected socket as a client, as if it had been accepted.
  void adopt(asio::local::stream_protocol::socket socket);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vradio
