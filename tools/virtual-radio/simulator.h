// The virtual-radio simulator: adapters, peripherals from a scenario, several central clients and
// control clients on one Unix-domain socket, fault rules. Single-threaded: everything runs on the
// io_context given to it.
#pragma once

#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace vradio {

inline constexpr int kDefaultWireVersion = 1;

class Simulator {
 public:
  Simulator(asio::io_context& io, std::string socket_path, nlohmann::json scenario, int wire_version);
  ~Simulator();
  // Validates the scenario, binds and listens. An error text on failure.
  std::string start();
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vradio
