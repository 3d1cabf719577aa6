// Scenarios are outside input, read two ways: as the file the simulator starts with (parsed as
// the program parses it), and as the scenario of a control client's `load` request (the bytes
// embedded in the request line, line breaks made blanks). Whatever the simulator takes, a scanning central
// then sees it and works on each of its peripherals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/virtual-radio/fuzz/sim_driver.h"

namespace {

// A central that scans, and connects to, discovers and writes to every peripheral named.
void use_peripherals(vradio::fuzz::SimDriver& sim, std::size_t central, const nlohmann::json& scenario) {
  sim.send(central, R"({"id":2,"op":"startScan","adapter":0,"services":[]})" "\n");
  sim.settle();
  if (!scenario.is_object() || !scenario.contains("peripherals") || !scenario["peripherals"].is_array()) return;
  for (const auto& p : scenario["peripherals"]) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) continue;
    const std::string id = p["id"].get<std::string>();
    for (const char* op : {"properties", "connect", "discover"}) {
      nlohmann::json request = {{"id", 3}, {"op", op}, {"peripheral", id}};
      if (p.contains("adapter")) request["adapter"] = p["adapter"];
      sim.send(central, request.dump() + "\n");
    }
    sim.send(central, nlohmann::json{{"id", 4}, {"op", "write"}, {"peripheral", id},
                                     {"char", "7a1e0002-5c3b-4d2f-9e61-2b8f4c0d9a17"}, {"value", "5001"}, {"response", true}}
                          .dump() + "\n");
    sim.settle();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The starting scenario, as the program reads its file.
  bool too_deep = false;
  const nlohmann::json scenario = vradio::parse_bounded(text, &too_deep);
  if (!scenario.is_discarded() && !too_deep) {
    vradio::fuzz::SimDriver sim(scenario);
    if (sim.started()) {
      const std::size_t central = sim.connect();
      sim.send(central, R"({"id":1,"op":"hello","version":1,"role":"central"})" "\n");
      use_peripherals(sim, central, scenario);
    }
  }

  // The same bytes in a load request, with a central that scans before and uses it after.
  vradio::fuzz::SimDriver sim(nlohmann::json::object());
  const std::size_t central = sim.connect();
  const std::size_t control = sim.connect();
  sim.send(central, R"({"id":1,"op":"hello","version":1,"role":"central"})" "\n");
  sim.send(control, R"({"id":1,"op":"hello","version":1,"role":"control"})" "\n");
  sim.send(central, R"({"id":2,"op":"startScan","adapter":0,"services":[]})" "\n");
  std::string load = R"({"id":2,"op":"load","scenario":)";
  for (char c : text) load.push_back(c == '\n' ? ' ' : c);
  load += "}\n";
  sim.send(control, load);
  sim.settle();
  if (!scenario.is_discarded() && !too_deep) use_peripherals(sim, central, scenario);
  sim.send(control, R"({"id":3,"op":"reset"})" "\n");
  sim.settle();
  return 0;
}
