// The simulator's fault rules and injections, seen by a bare central on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ring-ble/tests/virtual_radio_harness.h"

namespace ring::ble::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json ring_scenario() {
  json ring = json::object();
  ring["id"] = kRing;
  ring["kind"] = "ring";
  ring["name"] = "RING-A1B2";
  ring["mac"] = "11:22:33:44:55:66";
  ring["intervalMs"] = 1000;
  json s = json::object();
  s["peripherals"] = json::array({ring});
  return s;
}

// Builds a central request addressed to adapter 0 and the ring; fields in `extra` are merged last,
// so they override these defaults.
json op(const std::string& name, json extra = json::object()) {
  json o = json::object();
  o["op"] = name;
  o["adapter"] = 0;
  o["peripheral"] = kRing;
  o.update(extra);
  return o;
}

// Builds a control-side request that makes the simulator act on its own, for example notify, drop
// or advertise.
json inject(const std::string& event, json extra = json::object()) {
  json o = json::object();
  o["op"] = "inject";
  o["event"] = event;
  o["peripheral"] = kRing;
  o.update(extra);
  return o;
}

// Each test gets a fresh simulator holding the one ring, with a central client connected to it.
// TearDown expects stop to return 0.
class SimulatorFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start(ring_scenario())) << sim_.error;
    ASSERT_TRUE(central_.open(sim_.socket_path(), "central"));
  }
  void TearDown() override { EXPECT_EQ(sim_.stop(), 0); }

  // Subscribing to kRingRx is needed before any injected notification reaches the central.
  void link() {
    ASSERT_EQ(central_.must(op("connect"))["ok"], true);
    json sub = op("subscribe");
    sub["char"] = kRingRx;
    central_.must(sub);
  }

  void notify(const std::string& hex) {
    json n = inject("notify");
    n["char"] = kRingRx;
    n["value"] = hex;
    sim_.control().must(n);
  }

  void fault(json rule) {
    json f = json::object();
    f["op"] = "fault";
    f["rule"] = rule;
    sim_.control().must(f);
  }

  // Events of the central within `limit` (those collected during requests first).
  std::vector<json> events(std::chrono::milliseconds limit) {
    // must() keeps the events that arrive while it waits for a reply, so these come first, in the
    // order they arrived.
    std::vector<json> out(central_.events.begin(), central_.events.end());
    central_.events = json::array();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      json line = central_.next_line(left);
      // A null line means nothing arrived in the time left, so collection stops early.
      if (line.is_null()) return out;
      out.push_back(line);
    }
  }

  // Reduces events to notification hex values plus a "disconnected" marker, and ignores every
  // other event kind.
  static std::vector<std::string> values(const std::vector<json>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (e.value("event", "") == "notification") out.push_back(e["value"]);
      if (e.value("event", "") == "disconnected") out.push_back("disconnected");
    }
    return out;
  }

  Simulator sim_;
  WireClient central_;
};

struct NotificationRow {
  const char* name;
  json rule;
  std::vector<std::string> expected;  // after two notifications 0102030405 and 0a0b
};

TEST_F(SimulatorFaultTest, NotificationFaultTable) {
  auto rule = [](const char* action, json extra = json::object()) {
    json r = json::object();
    r["op"] = "notification";
    r["action"] = action;
    r.update(extra);
    return r;
  };
  // Each rule changes only the first notification. For example, byte 0 with mask 0xFF turns 01
  // into fe, mask 0x01 on every byte turns 0102030405 into 0003020504, and length 2 keeps 0102.
  const std::vector<NotificationRow> rows = {
      {"corrupt one byte", rule("corrupt", {{"index", 0}, {"mask", 0xFF}}), {"fe02030405", "0a0b"}},
      {"corrupt every byte", rule("corrupt", {{"mask", 0x01}}), {"0003020504", "0a0b"}},
      {"truncate", rule("truncate", {{"length", 2}}), {"0102", "0a0b"}},
      {"repeat", rule("repeat", {{"count", 3}}), {"0102030405", "0102030405", "0102030405", "0a0b"}},
      {"lose one", rule("never"), {"0a0b"}},
      {"drop after one", rule("drop", {{"skip", 1}}), {"0102030405", "disconnected"}},
      {"deliver then drop", rule("dropAfter"), {"0102030405", "disconnected"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reset and the 20 ms drain keep links, rules and leftover events of the previous row out
    // of this one.
    json reset = json::object();
    reset["op"] = "reset";
    sim_.control().must(reset);
    (void)events(20ms);
    link();
    fault(row.rule);
    notify("0102030405");
    notify("0a0b");
    EXPECT_EQ(values(events(300ms)), row.expected);
  }
}

TEST_F(SimulatorFaultTest, RateLimitPacesNotificationsInOrder) {
  link();
  json set = inject("set");
  set["rate"] = {{"packets", 2}, {"intervalMs", 2000}};
  sim_.control().must(set);
  for (const char* v : {"01", "02", "03", "04", "05"}) notify(v);
  // Two packets per 2000 ms lets only the first two through at once, and the remaining three
  // arrive later, still in order.
  EXPECT_EQ(values(events(100ms)).size(), 2u);
  EXPECT_EQ(values(events(5000ms)), (std::vector<std::string>{"03", "04", "05"}));
}

TEST_F(SimulatorFaultTest, DropFailsPendingOperationsAfterTheDisconnectEvent) {
  link();
  (void)events(20ms);
  json never = json::object();
  never["op"] = "discover";
  never["action"] = "never";
  fault(never);
  json discover = op("discover");
  discover["id"] = 900;
  // Sent raw so that the test does not wait for a reply, which the never rule holds back.
  central_.send_raw(discover.dump() + "\n");
  // The drop must come after the simulator has logged the discover; otherwise there would be no
  // pending request for it to fail.
  json seen = json::object();
  seen["op"] = "wait";
  seen["until"] = {{"log", {{"op", "discover"}}}};
  sim_.control().must(seen);
  sim_.control().must(inject("drop"));
  auto evs = events(300ms);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["event"], "disconnected");
  EXPECT_EQ(evs[1]["id"], 900);
  EXPECT_EQ(evs[1]["error"]["kind"], "NotConnected");
}

TEST_F(SimulatorFaultTest, AdvertisementBurstAndDisconnectEventForAnyId) {
  json scan = json::object();
  scan["op"] = "startScan";
  scan["adapter"] = 0;
  central_.must(scan);
  (void)events(50ms);
  json burst = inject("advertise");
  burst["count"] = 10;
  sim_.control().must(burst);
  std::size_t updated = 0;
  for (const auto& e : events(200ms)) updated += e.value("event", "") == "updated";
  // At least, because the ring's own 1000 ms advertising can add updates on top of the burst of
  // 10.
  EXPECT_GE(updated, 10u);

  link();
  json any = inject("disconnected");
  // This id belongs to no peripheral in the scenario, yet the event is still forwarded to the
  // central with that id.
  any["peripheral"] = "99999999-8888-7777-6666-555555555555";
  sim_.control().must(any);
  auto evs = events(100ms);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["event"], "disconnected");
  EXPECT_EQ(evs.back()["peripheral"], "99999999-8888-7777-6666-555555555555");
  // The real link is untouched.
  json clients = sim_.control().must({{"op", "clients"}})["clients"];
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["links"], json::array({kRing}));
}

TEST_F(SimulatorFaultTest, MalformedClientLineEndsOnlyThatClient) {
  WireClient other;
  ASSERT_TRUE(other.open(sim_.socket_path(), "central"));
  other.send_raw("{not json\n");
  // Null within 1 s shows that the bad line got no reply.
  EXPECT_TRUE(other.next_line(1000ms).is_null());
  link();  // the simulator and other clients go on
  json clients = sim_.control().must({{"op", "clients"}})["clients"];
  // Only the first central is still listed, so the malformed line ended just the client that sent
  // it.
  EXPECT_EQ(clients.size(), 1u);
}

}  // namespace
}  // namespace ring::ble::testing
