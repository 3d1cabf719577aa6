// Request lines of the simulator's clients are outside input: a central and a control client
// send arbitrary lines to a simulator that plays a ring, a scripted ring and a charger.
//
// Input: the first byte says which clients say hello first (bit 0 the central, bit 1 the
// control client); the rest are lines, each sent by the central, or by the control client when
// it starts with '!' (which is not sent).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/virtual-radio/fuzz/sim_driver.h"

namespace {

const nlohmann::json& scenario() {
  static const nlohmann::json s = nlohmann::json::parse(R"({
    "adapters": [{"state": "on"}, {"state": "off"}],
    "peripherals": [
      {"id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "kind": "ring", "name": "RING-T1", "mac": "11:22:33:44:55:66",
       "battery": 80, "model": {"kind": "responder", "rules": [{"prefix": "50", "reply": "4e00", "echo": true}]}},
      {"id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa", "kind": "ring", "mac": "11:22:33:44:55:67",
       "model": {"kind": "ring", "files": [{"name": "A_8.bin", "hex": "00010203"}]}},
      {"id": "11111111-2222-3333-4444-555555555555", "kind": "charger", "mac": "AA:BB:CC:DD:EE:01",
       "ringSeated": true, "adapter": 1}
    ],
    "faults": [{"op": "write", "action": "delay", "ms": 0, "skip": 2, "times": 0}]
  })");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vradio::fuzz::SimDriver sim(scenario());
  if (!sim.started()) __builtin_trap();  // the fixed scenario is valid
  const std::size_t central = sim.connect();
  const std::size_t control = sim.connect();
  if (data[0] & 1) sim.send(central, R"({"id":1,"op":"hello","version":1,"role":"central"})" "\n");
  if (data[0] & 2) sim.send(control, R"({"id":1,"op":"hello","version":1,"role":"control"})" "\n");
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl == std::string_view::npos ? input.size() : nl + 1);
    input.remove_prefix(line.size());
    if (!line.empty() && line.front() == '!') {
      sim.send(control, line.substr(1));
    } else {
      sim.send(central, line);
    }
    sim.settle();
  }
  return 0;
}
