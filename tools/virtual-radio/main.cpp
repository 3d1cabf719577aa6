// virtual-radio: the Bluetooth LE simulator that the virtual-radio central backend talks to.
//
//   virtual-radio --socket <path> [--scenario <file>] [--wire-version <n>]
//
// Listens on the Unix-domain socket, prints one line {"ready":true,"socket":"<path>"} on standard
// output once it accepts clients, and runs until SIGTERM or SIGINT (exit code 0). A bad argument
// or scenario exits with code 2 and a line on standard error. Nothing a client sends ends it.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "tools/virtual-radio/simulator.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string socket_path;
  std::string scenario_path;
  int wire_version = vradio::kDefaultWireVersion;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "virtual-radio: " << arg << " needs a value\n";
      return 2;
    }
    if (arg == "--socket") {
      socket_path = argv[++i];
    } else if (arg == "--scenario") {
      scenario_path = argv[++i];
    } else if (arg == "--wire-version") {
      wire_version = std::atoi(argv[++i]);
    } else {
      std::cerr << "virtual-radio: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (socket_path.empty()) {
    std::cerr << "virtual-radio: --socket <path> is required\n";
    return 2;
  }
  nlohmann::json scenario = nlohmann::json::object();
  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    if (!in) {
      std::cerr << "virtual-radio: cannot read scenario " << scenario_path << "\n";
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    bool too_deep = false;
    scenario = vradio::parse_bounded(text.str(), &too_deep);
    if (scenario.is_discarded()) {
      std::cerr << "virtual-radio: scenario " << scenario_path << " is not JSON\n";
      return 2;
    }
    if (too_deep) {
      std::cerr << "virtual-radio: scenario " << scenario_path << " is nested deeper than " << vradio::kMaxJsonDepth
                << " levels\n";
      return 2;
    }
  }

  asio::io_context io;
  vradio::Simulator sim(io, socket_path, scenario, wire_version);
  if (std::string error = sim.start(); !error.empty()) {
    std::cerr << "virtual-radio: " << error << "\n";
    return 2;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](std::error_code, int) {
    sim.stop();
    io.stop();
  });
  std::cout << nlohmann::json{{"ready", true}, {"socket", socket_path}}.dump() << std::endl;
  // The simulator serves every client until it is told to stop: a failure that escapes one
  // handler is reported and the loop goes on.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      std::cerr << "virtual-radio: " << e.what() << "\n";
    }
  }
  return 0;
}
