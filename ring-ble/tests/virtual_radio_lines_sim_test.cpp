// Malformed lines of simulator clients, over the spawned simulator: each is answered with an
// error, dropped (no id a reply could carry) or, when it is not a JSON object at all, ends its
// client; the simulator keeps serving its other clients and a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ring-ble/tests/virtual_radio_harness.h"

namespace ring::ble::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kLinesTx = "7a1e0002-5c3b-4d2f-9e61-2b8f4c0d9a17";

json lines_scenario() {
  return {{"peripherals",
           json::array({{{"id", kRing},
                         {"kind", "ring"},
                         {"mac", "11:22:33:44:55:66"},
                         {"model", {{"kind", "responder"}, {"rules", json::array()}}}}})}};
}

std::string nested_line(std::size_t depth) {
  return R"({"id":40,"op":"teleport","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
}

std::string odd_write_line(const std::string& id_field, const std::string& value) {
  return "{" + id_field + R"("op":"write","peripheral":")" + kRing + R"(","char":")" + kLinesTx + R"(","value":")" + value +
         R"(","response":true})" "\n";
}

// What must follow a line: an error reply with this id whose text contains `text`, or nothing.
struct LineRow {
  const char* name;
  std::string line;
  std::optional<std::uint64_t> error_id;  // none: the line is dropped
  std::string text;
};

// Sends each row's line, then a probe request (operation `probe_op`): an answered line's error
// comes first, then the probe's reply; a dropped line gives only the probe's reply.
void run_line_rows(WireClient& client, const std::vector<LineRow>& rows, const char* probe_op) {
  std::uint64_t probe = 1000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client.send_raw(row.line);
    client.send_raw(json{{"id", ++probe}, {"op", probe_op}}.dump() + "\n");
    json first = client.next_line(10s);
    ASSERT_TRUE(first.is_object()) << "no answer at all";
    if (row.error_id) {
      EXPECT_EQ(first.value("id", json()), *row.error_id) << first.dump();
      ASSERT_TRUE(first.contains("error")) << first.dump();
      EXPECT_NE(first["error"].value("text", "").find(row.text), std::string::npos) << first.dump();
      first = client.next_line(10s);
    }
    EXPECT_EQ(first.value("id", json()), probe) << first.dump();
    EXPECT_TRUE(first.value("ok", false)) << first.dump();
  }
}

class VirtualRadioLinesTest : public ::testing::Test {
 protected:
  ~VirtualRadioLinesTest() override {
    // Whatever the clients sent, the simulator ends cleanly on SIGTERM.
    if (sim_.running()) {
      EXPECT_EQ(sim_.stop(), 0);
    }
  }
  Simulator sim_;
};

TEST_F(VirtualRadioLinesTest, MalformedCentralAndControlLinesAreAnsweredOrDroppedAndTheSimulatorServesOn) {
  ASSERT_TRUE(sim_.start(lines_scenario())) << sim_.error;
  WireClient central;
  ASSERT_TRUE(central.open(sim_.socket_path(), "central"));
  ASSERT_TRUE(central.must({{"op", "connect"}, {"peripheral", kRing}}).value("ok", false));

  const std::vector<LineRow> central_rows = {
      {"id a text", R"({"id":"seven","op":"adapters"})" "\n", std::nullopt, ""},
      {"id negative", R"({"id":-1,"op":"adapters"})" "\n", std::nullopt, ""},
      {"id a fraction", R"({"id":1.5,"op":"adapters"})" "\n", std::nullopt, ""},
      {"id out of range", R"({"id":1e300,"op":"adapters"})" "\n", std::nullopt, ""},
      {"id an object", R"({"id":{"n":1},"op":"adapters"})" "\n", std::nullopt, ""},
      {"hello with a text version", R"({"id":2,"op":"hello","version":"1","role":"central"})" "\n", 2,
       "unsupported wire version \"1\""},
      {"hello with a numeric role", R"({"id":3,"op":"hello","version":1,"role":7})" "\n", 3,
       "the role must be \"central\" or \"control\""},
      {"no operation", R"({"id":4})" "\n", 4, "request names no operation"},
      {"operation a number", R"({"id":5,"op":7})" "\n", 5, "request names no operation"},
      {"unknown operation", R"({"id":6,"op":"teleport","peripheral":")" + kRing + R"("})" "\n", 6,
       "unknown operation teleport"},
      {"unknown operation without a peripheral", R"({"id":7,"op":"teleport"})" "\n", 7, "unknown operation teleport"},
      {"unknown operation without an id", R"({"op":"teleport"})" "\n", std::nullopt, ""},
      {"peripheral a number", R"({"id":8,"op":"connect","peripheral":42})" "\n", 8, "request names no peripheral"},
      {"adapter a text", R"({"id":9,"op":"startScan","adapter":"zero"})" "\n", 9, "adapter must be a number"},
      {"adapter out of range", R"({"id":10,"op":"state","adapter":1e300})" "\n", 10, "adapter is not a whole number"},
      {"odd hex", odd_write_line(R"("id":11,)", "abc"), 11, "write value is not hexadecimal"},
      {"not hex", odd_write_line(R"("id":12,)", "zz"), 12, "write value is not hexadecimal"},
      {"odd hex without an id", odd_write_line("", "abc"), std::nullopt, ""},
      {"cancel of a text", R"({"id":13,"op":"cancel","target":"x"})" "\n", 13, "target must be a number"},
      {"nested deeper than the limit", nested_line(100000), 40, "request nested deeper than 64 levels"},
      {"nested to the limit", nested_line(63), 40, "unknown operation teleport"},
  };
  run_line_rows(central, central_rows, "adapters");
  // A large line within the limit is served as any other.
  EXPECT_TRUE(central.must({{"op", "write"}, {"peripheral", kRing}, {"char", kLinesTx},
                            {"value", std::string(800000, 'a')}, {"response", true}})
                  .value("ok", false));

  WireClient& control = sim_.control();
  const std::vector<LineRow> control_rows = {
      {"control id a text", R"({"id":"x","op":"clients"})" "\n", std::nullopt, ""},
      {"unknown control request", R"({"id":20,"op":"frobnicate"})" "\n", 20, "unknown control request frobnicate"},
      {"inject: adapter a text", R"({"id":21,"op":"inject","event":"adapter","adapter":"x","state":"off"})" "\n", 21,
       "adapter must be a number"},
      {"inject: unknown event", R"({"id":22,"op":"inject","event":"quake"})" "\n", 22, "request names no peripheral"},
      {"load: peripheral id a number", R"({"id":23,"op":"load","scenario":{"peripherals":[{"id":5}]}})" "\n", 23,
       "string"},
      {"load: unknown adapter state", R"({"id":24,"op":"load","scenario":{"adapters":[{"state":"sideways"}]}})" "\n",
       24, "unknown adapter state sideways"},
      {"load: scenario a list", R"({"id":25,"op":"load","scenario":[1,2]})" "\n", 25, "a scenario must be an object"},
      {"load: rssi a fraction", R"({"id":26,"op":"load","scenario":{"peripherals":[{"id":")" + kRing +
                                    R"(","rssi":-1.5}]}})" "\n",
       26, "rssi is not a whole number"},
      {"wait: count a text", R"({"id":27,"op":"wait","until":{"clients":"all"},"timeoutMs":10})" "\n", 27,
       "clients must be a number"},
      {"log: client a text", R"({"id":28,"op":"log","client":"me"})" "\n", 28, "client must be a number"},
      {"fault: client a text", R"({"id":29,"op":"fault","rule":{"op":"write","action":"fail","client":"me"}})" "\n",
       29, "client must be a number"},
  };
  run_line_rows(control, control_rows, "clients");

  // The scenario is unchanged by the refused loads: the central's link is still there.
  json clients = control.must({{"op", "clients"}})["clients"];
  ASSERT_EQ(clients.size(), 1u) << clients.dump();
  EXPECT_EQ(clients[0]["links"], json::array({kRing}));

  // Lines that are no JSON object, and a line past 1 MiB, end their client only.
  const std::vector<std::pair<const char*, std::string>> ending = {
      {"not JSON", "{not json\n"},
      {"a list", "[1,2]\n"},
      {"a line past 1 MiB", std::string((1 << 20) + 10, 'x')},
  };
  for (const auto& [name, line] : ending) {
    SCOPED_TRACE(name);
    WireClient doomed;
    ASSERT_TRUE(doomed.open(sim_.socket_path(), "central"));
    doomed.send_raw(line);
    EXPECT_TRUE(doomed.next_line(10s).is_null());
    EXPECT_EQ(control.must({{"op", "clients"}})["clients"].size(), 1u);
  }

  // The simulator serves on: the first central, and a new one.
  EXPECT_TRUE(central.must({{"op", "discover"}, {"peripheral", kRing}}).value("ok", false));
  WireClient second;
  ASSERT_TRUE(second.open(sim_.socket_path(), "central"));
  EXPECT_EQ(second.must({{"op", "adapters"}})["adapters"], 1);
  EXPECT_TRUE(second.must({{"op", "connect"}, {"peripheral", kRing}}).value("ok", false));
}

}  // namespace
}  // namespace ring::ble::testing
