// BleTransport over the virtual-radio backend and the spawned simulator: real sockets, real
// threads, the steady clock with short limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/virtual_radio/socket_central.h"
#include "ring-ble/tests/sim_fixture.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"
#include "ring-core/src/client/client_core.h"

namespace ring::ble::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Simulator peripheral ids; a scan reports each device under its id, which is also the key of
// Recorded::seen.
const std::string kCharger = "11111111-2222-3333-4444-555555555555";
const std::string kNameless = "22222222-3333-4444-5555-666666666666";

// One ring peripheral for a scenario: its responder model answers a write whose hex starts with
// "50" with "4e00", and with echo the reply carries a byte of the write, so 50 09 01 is answered
// with 4E 09.
json ring_entry(json extra = json::object()) {
  json r = {{"id", kRing},       {"kind", "ring"}, {"name", "RING-A1B2"}, {"mac", "11:22:33:44:55:66"},
            {"status", 0x10},    {"battery", 80},  {"rssi", -58},        {"intervalMs", 50},
            {"model", {{"kind", "responder"}, {"rules", json::array({{{"prefix", "50"}, {"reply", "4e00"}, {"echo", true}}})}}}};
  // update replaces whole top-level keys, so an extra "model" swaps out the default responder
  // rather than merging into it, and an extra "gatt" is simply added.
  r.update(extra);
  return r;
}

// With no arguments: the one default ring, one adapter that is on, and no fault rules; the same
// object goes to start and to the control "load" op.
json scenario(json peripherals = json::array({ring_entry()}), json adapters = json::array({{{"state", "on"}}}),
              json faults = json::array()) {
  return {{"adapters", adapters}, {"peripherals", peripherals}, {"faults", faults}};
}

class VirtualRadioTest : public SimulatorTest {
 protected:
  // The body runs before SimulatorTest's members are destroyed, so each close still has the
  // runtime and simulator it works with.
  ~VirtualRadioTest() override { close_all(); }

  // Closes every transport (close waits for their tasks) and drops them.
  void close_all() {
    // Each close is awaited in turn and its result is dropped; teardown goes on whatever a close
    // reports.
    for (auto& t : transports_) (void)run(t->close());
    // The transports are destroyed only after all of them are closed.
    transports_.clear();
  }

  // sim_.error carries the reason into the failure; wire_version lets a test start a simulator
  // that speaks another version, as the unreachable-socket test does with 2.
  void start(const json& s, int wire_version = 1) { ASSERT_TRUE(sim_.start(s, wire_version)) << sim_.error; }

  // What a transport's listeners were called with; `changed` is notified after each call.
  struct Recorded {
    // Guards every field below: the listeners write from the transport's threads while the test
    // thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    // Each notification payload, in arrival order.
    std::vector<std::vector<std::uint8_t>> notified;
    // The token of each disconnect report, in order; tests compare it with the tokens they passed
    // to connect.
    std::vector<std::optional<std::uint64_t>> lost;
    // Last advert per id: a repeat replaces its entry, so size() counts distinct devices.
    std::map<std::string, ScanDevice> seen;
    // Every advert, repeats included, so a test can tell whether more keep coming.
    std::size_t adverts = 0;

    // Waits until `pred(*this)` holds (under the lock); false when it does not within `limit`.
    template <class P>
    bool until(P pred, std::chrono::milliseconds limit = 10s) {
      // Held while pred runs, so pred reads the fields directly and must not lock the mutex
      // itself.
      std::unique_lock lock(mutex);
      // wait_for with a predicate checks it before sleeping and after each wake, so a condition
      // already met returns true at once and a spurious wake only re-checks.
      return changed.wait_for(lock, limit, [&] { return pred(*this); });
    }
  };

  // Runs create_on to completion on the runtime's executor with the steady clock; the manager
  // passed in decides whether the transport talks to the virtual radio socket or the platform.
  Result<std::unique_ptr<BleTransport>, TransportError> create(BleTransportConfig config, ManagerHandle manager) {
    return run(BleTransport::create_on(config, rt_.executor(), &async::steady_clock(), std::move(manager)));
  }

  // A transport on the simulator with recording listeners.
  BleTransport& transport(BleTransportConfig config = fast()) {
    // gtest's ASSERT macros can only be used in functions returning void, so a failed create
    // throws with the error's text instead.
    auto r = create(config, virtual_radio::open_manager(sim_.socket_path()));
    if (!r) throw std::runtime_error(r.error().to_string());
    // Shared between the two listeners and records_, so it stays alive as long as any of them
    // holds it.
    auto rec = std::make_shared<Recorded>();
    (*r)->set_notify_listener([rec](std::vector<std::uint8_t> b) {
      std::lock_guard lock(rec->mutex);
      rec->notified.push_back(std::move(b));
      // notify_all after the push, under the lock, wakes any until() so it re-checks its
      // predicate.
      rec->changed.notify_all();
    });
    (*r)->set_disconnect_listener([rec](std::optional<std::uint64_t> t) {
      std::lock_guard lock(rec->mutex);
      rec->lost.push_back(t);
      rec->changed.notify_all();
    });
    // records_ grows with each call and is never cleared, so rec(i) is the record of the i-th
    // transport() call.
    records_.push_back(rec);
    transports_.push_back(std::move(*r));
    // The reference stays valid as transports_ grows, since it points at the heap object, but not
    // after close_all.
    return *transports_.back();
  }
  // at() throws for an index with no record.
  Recorded& rec(std::size_t i = 0) { return *records_.at(i); }

  // Feeds the adverts into the same Recorded as the i-th transport, so transport() must have been
  // called for i first.
  ScanListener scan_listener(std::size_t i) {
    auto rec = records_.at(i);
    return std::make_shared<const std::function<void(ScanDevice)>>([rec](ScanDevice d) {
      std::lock_guard lock(rec->mutex);
      ++rec->adverts;
      // Keyed by id: a repeated advert of one device replaces its entry.
      rec->seen[d.id] = std::move(d);
      rec->changed.notify_all();
    });
  }

  // The fault table shows the second field as the adapter-ready limit (200 gives "(200ms)") and
  // the third as the connect limit (300 gives "(300ms)"); a third field of 0 means no connect
  // limit.
  static BleTransportConfig fast() { return {0, 2000, 3000}; }

  std::vector<std::shared_ptr<Recorded>> records_;
  std::vector<std::unique_ptr<BleTransport>> transports_;
};

// Three peripherals of different kinds in one scenario; each must come back with its exact advert
// contents.
TEST_F(VirtualRadioTest, ScanGivesRingChargerAndNamelessRingWithExactFields) {
  json charger = {{"id", kCharger},   {"kind", "charger"},         {"name", "CHG_01"}, {"mac", "AA:BB:CC:DD:EE:01"},
                  {"battery", 90},    {"charging", 1},             {"ringSeated", true},
                  {"ringMac", "11:22:33:44:55:66"}, {"ringBattery", 55}, {"rssi", -70}, {"intervalMs", 50}};
  json nameless = {{"id", kNameless}, {"kind", "ring"}, {"mac", "01:02:03:04:05:06"}, {"status", 0x25},
                   {"rssi", -80},     {"intervalMs", 50}};
  start(scenario(json::array({ring_entry(), charger, nameless})));
  auto& t = transport();
  ASSERT_TRUE(run(t.start_scan(scan_listener(0))).ok());
  // Three distinct ids means each of the three peripherals advertised at least once.
  ASSERT_TRUE(rec().until([&](Recorded& got) { return got.seen.size() == 3; }));
  ASSERT_TRUE(run(t.stop_scan()).ok());

  // Held for the rest of the test so that seen is read while no listener writes to it.
  std::lock_guard lock(rec().mutex);
  const ScanDevice& ring = rec().seen.at(kRing);
  EXPECT_EQ(ring.name, "RING-A1B2");
  EXPECT_EQ(ring.rssi, -58);
  EXPECT_EQ(ring.manufacturer_data, (Bytes{0x10, 0xFF, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 80}));
  EXPECT_TRUE(ring.is_ring);
  EXPECT_FALSE(ring.is_charger);
  EXPECT_EQ(ring.ring_fields, (RingAdvFields{2, 0, 1, false}));

  const ScanDevice& ch = rec().seen.at(kCharger);
  EXPECT_EQ(ch.name, "CHG_01");
  EXPECT_EQ(ch.rssi, -70);
  EXPECT_EQ(ch.manufacturer_data, (Bytes{0x31, 0xFF, 0x01, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 90, 0x1D, 55, 0, 0x66,
                                         0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_TRUE(ch.is_charger);
  EXPECT_FALSE(ch.is_ring);
  EXPECT_FALSE(ch.ring_fields.has_value());

  const ScanDevice& nameless_ring = rec().seen.at(kNameless);
  EXPECT_EQ(nameless_ring.name, "");
  EXPECT_EQ(nameless_ring.rssi, -80);
  // A ring entry without a name is flagged as neither ring nor charger, yet its advert fields
  // still come out of its status byte.
  EXPECT_FALSE(nameless_ring.is_ring);
  EXPECT_FALSE(nameless_ring.is_charger);
  EXPECT_EQ(nameless_ring.ring_fields, (RingAdvFields{1, 1, 3, true}));
}

TEST_F(VirtualRadioTest, ConnectWriteNotificationDisconnect) {
  start(scenario());
  auto& t = transport();
  auto connected = run(t.connect(kRing, 7));
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  // Connect returning ok is not taken as proof of the simulator's side; the wait makes the write
  // and log checks below start from a link the simulator holds.
  sim_.control().must({{"op", "wait"}, {"until", {{"linked", kRing}}}});

  ASSERT_TRUE(run(t.write_command(std::vector<std::uint8_t>{0x50, 0x09, 0x01})).ok());
  // The first notification is the responder's answer to this write.
  ASSERT_TRUE(rec().until([&](Recorded& got) { return !got.notified.empty(); }));
  {
    std::lock_guard lock(rec().mutex);
    EXPECT_EQ(rec().notified.front(), (std::vector<std::uint8_t>{0x4E, 0x09}));
  }
  // One transport means one simulator client, whose log is the first entry.
  json log = sim_.control().must({{"op", "log"}})["clients"][0]["log"];
  json writes = json::array();
  for (const auto& e : log) {
    if (e["op"] == "write") writes.push_back(e);
  }
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["value"], "500901");
  // The command goes out as a write without response to the TX characteristic.
  EXPECT_EQ(writes[0]["response"], false);
  EXPECT_EQ(writes[0]["char"], kRingTx);

  // A notification the ring sends on its own.
  sim_.control().must({{"op", "inject"}, {"event", "notify"}, {"peripheral", kRing},
                       {"char", kRingRx}, {"value", "0102"}});
  // Two entries: the responder's reply and the injected notification.
  ASSERT_TRUE(rec().until([&](Recorded& got) { return got.notified.size() == 2; }));

  auto r = run(t.disconnect());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The simulator has released the link before the reconnect, so the release and the later drop
  // are separate events.
  sim_.control().must({{"op", "wait"}, {"until", {{"unlinked", kRing}}}});
  // The event of that release reaches the disconnect watcher before the one of a later drop,
  // which is reported: the later report is the only one.
  ASSERT_TRUE(run(t.connect(kRing, 8)).ok());
  sim_.control().must({{"op", "inject"}, {"event", "drop"}, {"peripheral", kRing}});
  ASSERT_TRUE(rec().until([&](Recorded& got) { return !got.lost.empty(); }));
  std::lock_guard lock(rec().mutex);
  // Only token 8 appears: the disconnect asked for on link 7 gives no report.
  EXPECT_EQ(rec().lost, (std::vector<std::optional<std::uint64_t>>{8})) << "a disconnect of our own is not a loss";
}

// A characteristic value holds at most 512 bytes: a longer write is refused before anything goes
// to the simulator, and the link (with every other link of the process) stays up.
TEST_F(VirtualRadioTest, AWriteOverTheAttributeValueLimitIsRefusedAndTheLinkStays) {
  start(scenario());
  auto& t = transport();
  ASSERT_TRUE(run(t.connect(kRing, 7)).ok());
  sim_.control().must({{"op", "wait"}, {"until", {{"linked", kRing}}}});
  struct Case {
    std::size_t bytes;
    bool written;
  };
  // 512 is the largest accepted size, 513 the first refused, 600 and 16 MiB (16,777,216 bytes) far
  // over it.
  const Case cases[] = {{512, true}, {513, false}, {600, false}, {16u << 20, false}};
  std::size_t replies = 0;
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::uint8_t> frame(c.bytes, 0x00);
    // A 0x50 first byte makes the responder answer the one oversized write that is accepted.
    frame[0] = 0x50;
    auto r = run(t.write_command(frame));
    if (c.written) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      ++written;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "GATT write of " + std::to_string(c.bytes) +
                                           " bytes refused: a characteristic value holds at most 512 bytes");
    }
    // The link is up: a short write is answered.
    ASSERT_TRUE(run(t.write_command(std::vector<std::uint8_t>{0x50, 0x09})).ok());
    // The short write is counted, since it always reaches the simulator.
    ++written;
    // An accepted large write and the short one give two replies, a refused one gives only the
    // short one's: over the four cases 2 + 1 + 1 + 1 = 5.
    replies += c.written ? 2 : 1;
    ASSERT_TRUE(rec().until([&](Recorded& got) { return got.notified.size() == replies; }));
  }
  const json log = sim_.control().must({{"op", "log"}})["clients"][0]["log"];
  std::size_t writes = 0;
  for (const auto& e : log) writes += e["op"] == "write" ? 1 : 0;
  // With the four cases, 1 accepted large write plus 4 short ones make 5 writes in the simulator's
  // log.
  EXPECT_EQ(writes, written) << "a refused write reaches the simulator";
  std::lock_guard lock(rec().mutex);
  EXPECT_TRUE(rec().lost.empty());
}

TEST_F(VirtualRadioTest, WithoutTheVariableThereIsNoAdapter) {
  // The test covers only the case where the variable is unset.
  if (std::getenv(virtual_radio::kSocketVariable) != nullptr) GTEST_SKIP() << "RING_VIRTUAL_RADIO is set";
  auto manager = platform_manager();
  ASSERT_TRUE(manager.ok());
  // The platform manager itself is obtained; the failure is expected at create.
  auto r = create(fast(), *manager);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "no usable Bluetooth adapter found");
}

TEST_F(VirtualRadioTest, UnreachableSocketOrOtherVersionFailsNamingThePath) {
  // A directory that does not exist gives a socket path that cannot be reached; find allows more
  // text after the path.
  auto r = create(fast(), virtual_radio::open_manager("/nonexistent-dir/radio.sock"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("virtual radio unreachable at /nonexistent-dir/radio.sock"), std::string::npos)
      << r.error().to_string();

  // A simulator speaking wire version 2 is reachable, yet create fails with an error naming both
  // the socket path and the version.
  start(scenario(), /*wire_version=*/2);
  r = create(fast(), virtual_radio::open_manager(sim_.socket_path()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find(sim_.socket_path()), std::string::npos) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("wire version"), std::string::npos) << r.error().to_string();
}

// One row: a scenario change (peripheral fields, adapters, fault rules), the limits, and the
// TransportError display that connect must give.
struct FaultRow {
  const char* name;
  // Merged over ring_entry's defaults with update.
  json ring_extra;
  json adapters;
  json faults;
  BleTransportConfig config;
  std::string expected;  // exact display; a trailing "*" matches a prefix
};

TEST_F(VirtualRadioTest, ConnectFaultTable) {
  const json on = json::array({{{"state", "on"}}});
  // A ring service whose only characteristic is RX with notify, so connect finds no TX
  // characteristic to write to.
  const json rx_only = json::array({{{"service", kRingService},
                                     {"characteristics", json::array({{{"uuid", kRingRx},
                                                                       {"properties", json::array({"notify"})}}})}}});
  // A fault rule that makes connect fail with the given error kind and the text "refused"; the
  // rows show how each kind maps to a display, with NotConnected and DeviceNotFound both giving
  // SessionInvalid and RuntimeError giving the bare text.
  auto refuse = [](const char* kind) {
    return json::array({{{"op", "connect"}, {"action", "fail"}, {"error", {{"kind", kind}, {"text", "refused"}}}}});
  };
  const std::vector<FaultRow> rows = {
      {"adapter off", json::object(), json::array({{{"state", "off"}}}), json::array(), fast(),
       "RadioOff: Bluetooth is off (state=poweredOff); turn it on in system settings"},
      {"adapter state unknown", json::object(), json::array({{{"state", "unknown"}}}), json::array(), {0, 200, 3000},
       "timed out waiting for Bluetooth adapter to become ready (200ms)"},
      {"refused: PermissionDenied", json::object(), on, refuse("PermissionDenied"), fast(), "PermissionDenied: refused"},
      {"refused: NotConnected", json::object(), on, refuse("NotConnected"), fast(), "SessionInvalid: refused"},
      {"refused: DeviceNotFound", json::object(), on, refuse("DeviceNotFound"), fast(), "SessionInvalid: refused"},
      {"refused: NotSupported", json::object(), on, refuse("NotSupported"), fast(), "Unsupported: refused"},
      {"refused: TimedOut", json::object(), on, refuse("TimedOut"), fast(), "GattTransient: refused"},
      {"refused: RuntimeError", json::object(), on, refuse("RuntimeError"), fast(), "refused"},
      {"connect never completes", json::object(), on,
       json::array({{{"op", "connect"}, {"action", "never"}}}), {0, 2000, 300},
       "timed out connecting to BLE device (300ms): " + kRing},
      {"drop right after discovery", json::object(), on,
       json::array({{{"op", "discover"}, {"action", "dropAfter"}, {"ms", 150}}}), fast(),
       "GATT connection attempt was cancelled"},
      {"drop while subscribing", json::object(), on, json::array({{{"op", "subscribe"}, {"action", "drop"}}}), fast(),
       "SessionInvalid: peripheral dropped the link"},
      {"ring without TX", {{"gatt", rx_only}}, on, json::array(), fast(), "TX write characteristic not found"},
  };
  // One simulator serves every row; each row replaces its scenario with the control "load" op.
  start(scenario());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_.control().must({{"op", "load"}, {"scenario", scenario(json::array({ring_entry(row.ring_extra)}), row.adapters, row.faults)}});
    // A new transport per row, so no state from an earlier row's failure carries over.
    auto& t = transport(row.config);
    auto r = run(t.connect(kRing, 3));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), row.expected);
    // Whatever the failure, the simulator holds no link for the transport afterwards.
    sim_.control().must({{"op", "wait"}, {"until", {{"unlinked", kRing}}}, {"timeoutMs", 2000}});
    // Closes this row's transport before the next row loads its scenario.
    close_all();
  }
}

TEST_F(VirtualRadioTest, AbandonedConnectIsCancelledAtTheSimulator) {
  start(scenario(json::array({ring_entry()}), json::array({{{"state", "on"}}}),
                 json::array({{{"op", "connect"}, {"action", "delay"}, {"ms", 400}}})));
  // The connect limit of 150 ms ends before the simulator's 400 ms delay, so the transport gives
  // up while the connect is still pending there.
  auto& t = transport({0, 2000, 150});
  auto r = run(t.connect(kRing, 3));
  ASSERT_FALSE(r.ok());
  // The transport's cancel reaches the simulator's log.
  sim_.control().must({{"op", "wait"}, {"until", {{"log", {{"op", "cancel"}}}}}, {"timeoutMs", 2000}});
  // The delayed connect never takes effect once cancelled: a wait for the link, asked for after
  // the connect with a limit as long as its delay, ends after it without one.
  json waited = sim_.control().request({{"op", "wait"}, {"until", {{"linked", kRing}}}, {"timeoutMs", 400}});
  EXPECT_EQ(waited["error"]["kind"], "TimedOut") << waited.dump();
  json clients = sim_.control().must({{"op", "clients"}})["clients"];
  // Only this transport's client is connected, and it holds no links.
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_TRUE(clients[0]["links"].empty()) << clients.dump();
}

TEST_F(VirtualRadioTest, RingDropGivesOneDisconnectReportWithItsToken) {
  start(scenario());
  auto& t = transport();
  ASSERT_TRUE(run(t.connect(kRing, 42)).ok());
  sim_.control().must({{"op", "inject"}, {"event", "drop"}, {"peripheral", kRing}});
  ASSERT_TRUE(rec().until([&](Recorded& got) { return !got.lost.empty(); }));
  // The link is gone: a write fails, a disconnect succeeds without asking the simulator again.
  EXPECT_FALSE(run(t.write_command(std::vector<std::uint8_t>{0x50, 0x01})).ok());
  EXPECT_TRUE(run(t.disconnect()).ok());
  json log = sim_.control().must({{"op", "log"}})["clients"][0]["log"];
  // The disconnect after the drop sent no disconnect op to the simulator.
  for (const auto& e : log) EXPECT_NE(e["op"], "disconnect") << log.dump();
  // A drop of the next link is reported after anything the first drop brought about: one report
  // of each, with its token.
  ASSERT_TRUE(run(t.connect(kRing, 43)).ok());
  sim_.control().must({{"op", "inject"}, {"event", "drop"}, {"peripheral", kRing}});
  ASSERT_TRUE(rec().until([&](Recorded& got) { return got.lost.size() >= 2; }));
  std::lock_guard lock(rec().mutex);
  // One report per drop, in order, each with its own connect's token.
  EXPECT_EQ(rec().lost, (std::vector<std::optional<std::uint64_t>>{42, 43}));
}

TEST_F(VirtualRadioTest, SimulatorKilledMidOperationFailsPromptly) {
  start(scenario(json::array({ring_entry()}), json::array({{{"state", "on"}}}),
                 json::array({{{"op", "connect"}, {"action", "never"}}})));
  // The connect has no limit and the simulator never completes it, so only the lost socket can end
  // it.
  auto& t = transport({0, 2000, 0});  // no limit: only the loss can end the connect
  // The connect runs in the background on strand_, so the test thread can kill the simulator while
  // it is pending.
  auto pending = spawn_future(strand_, t.connect(kRing, 3));
  // The connect has reached the simulator before the kill, so the loss happens mid-operation.
  sim_.control().must({{"op", "wait"}, {"until", {{"log", {{"op", "connect"}}}}}});
  const auto killed_at = std::chrono::steady_clock::now();
  sim_.kill();
  // Bounded at 5 s so a hang fails the test instead of blocking it; the next check requires under
  // 2 s from the kill.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 2s);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("virtual radio connection lost"), std::string::npos) << r.error().to_string();
}

// The simulator's process dies with a link up (the adapter gone as a whole): the loss is
// reported once with its token, the teardown asks for nothing, and once the simulator is back on
// the same socket the same transport links again.
TEST_F(VirtualRadioTest, SimulatorKilledWithALinkUpLosesItAndTheSameTransportLinksAgainAfterARestart) {
  start(scenario());
  auto& t = transport();
  ASSERT_TRUE(run(t.connect(kRing, 8)).ok());
  // Kills the simulator's process with link 8 up, so the loss comes from the socket closing and
  // not from a drop event.
  sim_.kill();
  ASSERT_TRUE(rec().until([&](Recorded& got) { return !got.lost.empty(); }));
  EXPECT_EQ(run(t.write_command(std::vector<std::uint8_t>{0x50, 0x01})).error().to_string(),
            "not connected or TX characteristic not found, cannot write command");
  // With the link already gone, disconnect succeeds without the simulator.
  EXPECT_TRUE(run(t.disconnect()).ok());
  // While the simulator is away, a connect fails at once, naming the socket.
  auto away = run(t.connect(kRing, 9));
  ASSERT_FALSE(away.ok());
  EXPECT_NE(away.error().to_string().find(sim_.socket_path()), std::string::npos) << away.error().to_string();

  // Restarts on the same socket path; the same transport reconnects below without being recreated.
  ASSERT_TRUE(sim_.restart()) << sim_.error;
  auto again = run(t.connect(kRing, 10));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  ASSERT_TRUE(run(t.write_command(std::vector<std::uint8_t>{0x50, 0x07})).ok());
  ASSERT_TRUE(rec().until([&](Recorded& got) { return !got.notified.empty(); }));
  {
    std::lock_guard lock(rec().mutex);
    EXPECT_EQ(rec().notified[0], (std::vector<std::uint8_t>{0x4e, 0x07}));
  }
  sim_.control().must({{"op", "inject"}, {"event", "drop"}, {"peripheral", kRing}});
  ASSERT_TRUE(rec().until([&](Recorded& got) { return got.lost.size() >= 2; }));
  std::lock_guard lock(rec().mutex);
  // Tokens 8 and 10: the failed connect with 9 never held a link, so nothing about it is reported.
  EXPECT_EQ(rec().lost, (std::vector<std::optional<std::uint64_t>>{8, 10}));
}

TEST_F(VirtualRadioTest, TwoManagersScanAtOnceAndOneStoppingLeavesTheOther) {
  start(scenario());
  // Each transport opens its own manager, so the simulator sees two clients.
  auto& a = transport();
  auto& b = transport();
  ASSERT_TRUE(run(a.start_scan(scan_listener(0))).ok());
  ASSERT_TRUE(run(b.start_scan(scan_listener(1))).ok());
  ASSERT_TRUE(rec(0).until([&](Recorded& got) { return got.adverts > 0; }));
  ASSERT_TRUE(rec(1).until([&](Recorded& got) { return got.adverts > 0; }));
  ASSERT_TRUE(run(a.stop_scan()).ok());
  // The stop reached the simulator before the counts are taken, so any advert counted after it
  // would be one the stopped scan should not get.
  sim_.control().must({{"op", "wait"}, {"until", {{"log", {{"op", "stopScan"}}}}}});
  std::size_t b_before;
  {
    std::lock_guard lb(rec(1).mutex);
    b_before = rec(1).adverts;
  }
  std::size_t a_after_stop;
  {
    std::lock_guard la(rec(0).mutex);
    a_after_stop = rec(0).adverts;
  }
  // Three more adverts to b show scanning went on while a's count is checked below.
  ASSERT_TRUE(rec(1).until([&](Recorded& got) { return got.adverts >= b_before + 3; }));
  std::lock_guard la(rec(0).mutex);
  EXPECT_EQ(rec(0).adverts, a_after_stop) << "a stopped scan receives nothing more";
  json clients = sim_.control().must({{"op", "clients"}})["clients"];
  ASSERT_EQ(clients.size(), 2u);
  // Exactly one client is still scanning; the sum does not depend on the order the clients are
  // listed in.
  EXPECT_EQ(clients[0]["scanning"].size() + clients[1]["scanning"].size(), 1u);
}

TEST_F(VirtualRadioTest, RingClientCoreRunsOneCommandOverTheVirtualRadio) {
  // The responder plays the two frames the road needs: the APP_CONNECT acknowledgement and a
  // battery reply of 85 %, each with the command's sequence number echoed.
  json rules = json::array({{{"at", 2}, {"prefix", "a0"}, {"reply", "0000a001"}, {"echo", true}},
                            {{"at", 2}, {"prefix", "12"}, {"reply", "0000120055"}, {"echo", true}}});
  json extra = json::object();
  extra["model"] = {{"kind", "responder"}, {"rules", rules}};
  start(scenario(json::array({ring_entry(extra)})));
  auto created = create(fast(), virtual_radio::open_manager(sim_.socket_path()));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // RingClientCore::create takes shared ownership; this transport is not in transports_, so
  // close_all does not touch it, and the disconnect at the end ends its link.
  std::shared_ptr<BleTransport> shared(std::move(*created));
  ClientConfig config;
  config.command_timeout_ms = 3000;
  config.connect_timeout_ms = 5000;
  auto core = RingClientCore::create(shared, config, strand_);
  ASSERT_TRUE(core.ok());
  auto c = *core;
  auto connected = run(c->connect(kRing));
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  // The generation from the handshake is passed to each later command step.
  auto generation = run(c->app_connect_handshake());
  ASSERT_TRUE(generation.ok()) << generation.error().to_string();
  auto reply = run(c->send_command_step(cmd::QueryBattery{0}, "battery", *generation));
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  const auto* battery = reply->get<reply::Battery>();
  // Stops before the dereference below if the reply is not a Battery.
  ASSERT_NE(battery, nullptr);
  EXPECT_EQ(battery->percent, std::optional<std::uint8_t>(85));
  // The battery query went out as a write without response to TX.
  json until = json::object();
  until["log"] = {{"op", "write"}, {"response", false}};
  // Waits until the log holds two writes without response.
  until["count"] = 2;
  json wait = json::object();
  wait["op"] = "wait";
  wait["until"] = until;
  sim_.control().must(wait);
  EXPECT_TRUE(run(c->disconnect()).ok());
}

}  // namespace
}  // namespace ring::ble::testing
