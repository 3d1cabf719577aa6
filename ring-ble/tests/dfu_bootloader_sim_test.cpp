// The firmware-update peer in the spawned simulator: the scripted ring's buttonless jump, the
// bootloaders that appear under their own ids, a whole object transfer by the tests' own client
// over a central's wire link, and the ring coming back with the new version.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ring-ble/src/dfu_uuids.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/util/hex.h"
#include "tools/virtual-radio/dfu_model/tests/dfu_client.h"

namespace ring::ble::testing {
namespace {

using nlohmann::json;
using vradio::Bytes;
using namespace std::chrono_literals;

// The DFU service, control-point, packet and buttonless UUIDs as strings, for building wire JSON
// and comparing with it.
const std::string kService(dfu_gatt::kServiceUuid);
const std::string kControl(dfu_gatt::kControlPointUuid);
const std::string kPacket(dfu_gatt::kPacketUuid);
const std::string kButtonless(dfu_gatt::kButtonlessUuid);

// Builds a scenario with one ring peripheral under kRing whose model carries the given dfu
// section; the tests vary only that section.
json bootloader_scenario(json dfu) {
  return {{"peripherals", json::array({{{"id", kRing},
                                        {"kind", "ring"},
                                        {"name", "RING-A1B2"},
                                        {"mac", "11:22:33:44:55:66"},
                                        {"intervalMs", 20},
                                        {"model", {{"kind", "ring"}, {"dfu", dfu}}}}})}};
}

// Malformed hex yields an empty byte string, not an error.
Bytes unhex(const std::string& text) { return ring::parse_hex(text).value_or(Bytes{}); }

// A central on the simulator's wire, blocking; the events it has not handled yet in order.
class Central {
 public:
  // The result of opening is kept for opened(), since the constructor cannot report failure.
  explicit Central(const std::string& socket) { opened_ = wire_.open(socket, "central"); }
  bool opened() const { return opened_; }

  // After each request, the events the wire collected while waiting are moved into pending_, so
  // none are lost between requests.
  json op(json body, std::chrono::milliseconds limit = 20s) {
    json r = wire_.request(std::move(body), limit);
    take_events();
    return r;
  }
  bool ok(json body) { return op(std::move(body)).value("ok", false); }

  // The next event satisfying `pred`, waiting at most `limit`; null when none came.
  template <class P>
  json next_event(P pred, std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once, so all reads in the loop share one limit. Pending events are
    // searched before the wire is read. Lines that do not match stay queued in order, so a search
    // for one kind never discards another.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (pred(*it)) {
          json e = *it;
          pending_.erase(it);
          return e;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      json line = wire_.next_line(left);
      if (line.is_null()) return nullptr;
      pending_.push_back(std::move(line));
    }
  }
  json notification(const std::string& peripheral, const std::string& ch, std::chrono::milliseconds limit = 20s) {
    return next_event([&](const json& e) {
      return e.value("event", "") == "notification" && e["peripheral"] == peripheral && e["char"] == ch;
    }, limit);
  }
  json event(const std::string& kind, const std::string& peripheral, std::chrono::milliseconds limit = 20s) {
    return next_event([&](const json& e) { return e.value("event", "") == kind && e["peripheral"] == peripheral; },
                      limit);
  }
  // Drops every pending event of a kind, so a later search cannot match a stale one.
  void forget(const std::string& kind) {
    std::erase_if(pending_, [&](const json& e) { return e.value("event", "") == kind; });
  }
  void send_raw(const std::string& line) { wire_.send_raw(line); }

 private:
  void take_events() {
    // The wire's array is reset after moving, so each event is queued only once.
    for (auto& e : wire_.events) pending_.push_back(std::move(e));
    wire_.events = json::array();
  }
  WireClient wire_;
  bool opened_ = false;
  std::vector<json> pending_;
};

// The transfer client's link: control-point writes with response, packet writes without, and
// control-point notifications as responses.
class WireDfuLink {
 public:
  // Holds the Central by reference, so the Central must outlive this link.
  WireDfuLink(Central& central, std::string peripheral) : c_(central), id_(std::move(peripheral)) {}

  // Waits for the wire's reply. On failure, the whole reply is put into the error text.
  std::optional<std::string> write_control(const Bytes& frame) {
    json r = c_.op({{"op", "write"}, {"peripheral", id_}, {"char", kControl},
                    {"value", vradio::dfu_model::test::hex_of(frame)}, {"response", true}});
    if (r.value("ok", false)) return std::nullopt;
    return "DFU write failed: " + r.dump();
  }
  // The write is sent as a raw line and no reply is awaited, so this always returns no error.
  std::optional<std::string> write_data(const Bytes& bytes) {
    json w = {{"op", "write"}, {"peripheral", id_}, {"char", kPacket},
              {"value", vradio::dfu_model::test::hex_of(bytes)}, {"response", false}};
    c_.send_raw(w.dump() + "\n");
    return std::nullopt;
  }
  // Takes the next control-point notification for this peripheral. If none arrives within
  // limit_ms, it fills error with the limit and returns empty.
  std::optional<Bytes> read_response(std::uint64_t limit_ms, std::string& error) {
    json n = c_.notification(id_, kControl, std::chrono::milliseconds(limit_ms));
    if (n.is_null()) {
      error = "DFU control point response timed out (" + std::to_string(limit_ms) + "ms)";
      return std::nullopt;
    }
    return unhex(n["value"].get<std::string>());
  }
  void clear_responses() {}

 private:
  Central& c_;
  std::string id_;
};

class DfuBootloaderSimTest : public ::testing::Test {
 protected:
  // If a test left the simulator running, it is stopped here and must exit with status 0.
  ~DfuBootloaderSimTest() override {
    if (sim_.running()) {
      EXPECT_EQ(sim_.stop(), 0);
    }
  }

  // Connects to the ring, asks for the buttonless jump and waits for the ring to drop the link.
  void jump(Central& c) {
    // The order the jump needs: connect, then a discover that must list the buttonless
    // characteristic, then subscribe, then write 01 with response.
    ASSERT_TRUE(c.ok({{"op", "connect"}, {"peripheral", kRing}}));
    json d = c.op({{"op", "discover"}, {"peripheral", kRing}});
    ASSERT_TRUE(d.value("ok", false)) << d.dump();
    bool has_buttonless = false;
    for (const auto& ch : d["characteristics"]) has_buttonless |= ch["uuid"] == kButtonless;
    ASSERT_TRUE(has_buttonless) << d.dump();
    ASSERT_TRUE(c.ok({{"op", "subscribe"}, {"peripheral", kRing}, {"char", kButtonless}}));
    ASSERT_TRUE(c.ok({{"op", "write"}, {"peripheral", kRing}, {"char", kButtonless}, {"value", "01"}, {"response", true}}));
    json n = c.notification(kRing, kButtonless);
    ASSERT_FALSE(n.is_null());
    EXPECT_EQ(n["value"], "200101");
    ASSERT_FALSE(c.event("disconnected", kRing).is_null()) << "the ring drops the link after the jump";
  }

  // Scans (every device) until `count` peripherals other than the ring were discovered; their ids.
  std::vector<std::string> bootloaders(Central& c, std::size_t count) {
    // If a 20 s wait finds no further discovered event, the loop ends early. The scan is stopped
    // either way, and fewer ids than asked may be returned.
    std::vector<std::string> ids;
    EXPECT_TRUE(c.ok({{"op", "startScan"}, {"services", json::array()}}));
    while (ids.size() < count) {
      json e = c.next_event([&](const json& e) { return e.value("event", "") == "discovered"; });
      if (e.is_null()) break;
      const std::string id = e["peripheral"];
      EXPECT_NE(id, kRing) << "the ring is absent while in its bootloader";
      if (id != kRing) ids.push_back(id);
    }
    EXPECT_TRUE(c.ok({{"op", "stopScan"}}));
    return ids;
  }

  Simulator sim_;
};

TEST_F(DfuBootloaderSimTest, ButtonlessJumpTransferAndTheRingReturnsWithTheNewVersion) {
  // Both buffers are filled with fixed patterns so their bytes vary along their length. The
  // scenario gets image.size() as imageLength and 3.1.0 as the firmware reported afterwards.
  Bytes init(141);
  for (std::size_t i = 0; i < init.size(); ++i) init[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Bytes image(10000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 8));
  ASSERT_TRUE(sim_.start(bootloader_scenario({{"bootloader", {{"imageLength", image.size()}, {"firmware", "3.1.0"}}},
                                   {"jump", {{"appearAfterMs", 50}}}})))
      << sim_.error;
  Central c(sim_.socket_path());
  ASSERT_TRUE(c.opened());
  jump(c);
  std::vector<std::string> found = bootloaders(c, 1);
  ASSERT_EQ(found.size(), 1u);
  const std::string boot = found[0];
  json props = c.op({{"op", "properties"}, {"peripheral", boot}})["properties"];
  EXPECT_EQ(props["name"], "RingDFU");
  EXPECT_EQ(props["services"], json::array({kService}));
  // The ring cannot be reached while its bootloader runs.
  EXPECT_FALSE(c.ok({{"op", "connect"}, {"peripheral", kRing}}));

  ASSERT_TRUE(c.ok({{"op", "connect"}, {"peripheral", boot}}));
  json d = c.op({{"op", "discover"}, {"peripheral", boot}});
  std::set<std::string> chars;
  for (const auto& ch : d["characteristics"]) chars.insert(ch["uuid"]);
  EXPECT_EQ(chars, (std::set<std::string>{kControl, kPacket}));
  ASSERT_TRUE(c.ok({{"op", "subscribe"}, {"peripheral", boot}, {"char", kControl}}));

  // The test's own transfer client drives the whole object transfer through WireDfuLink; an empty
  // string from transfer means success.
  WireDfuLink link(c, boot);
  vradio::dfu_model::test::ClientOptions options;
  options.request_timeout_ms = 20000;
  vradio::dfu_model::test::Client<WireDfuLink> client(link, options);
  EXPECT_EQ(client.transfer(init, image), "");

  // The bootloader drops the link after the last Execute and goes; the ring comes back.
  ASSERT_FALSE(c.event("disconnected", boot).is_null());
  // Events left from the earlier scan are dropped, so the search below can match only the ring's
  // return.
  c.forget("discovered");
  c.forget("updated");
  ASSERT_TRUE(c.ok({{"op", "startScan"}, {"services", json::array()}}));
  ASSERT_FALSE(c.next_event([](const json& e) {
                  return e["peripheral"] == kRing && (e["event"] == "discovered" || e["event"] == "updated");
                }).is_null())
      << "the ring advertises again";
  ASSERT_TRUE(c.ok({{"op", "stopScan"}}));
  // Read through the control channel, the model shows the jump flag cleared once the ring is back,
  // and the central no longer knows the bootloader's id.
  json state = sim_.control().must({{"op", "model"}, {"peripheral", kRing}, {"request", {{"op", "state"}}}})["reply"];
  EXPECT_EQ(state["dfu"]["jumped"], false) << state.dump();
  EXPECT_EQ(c.op({{"op", "peripheral"}, {"peripheral", boot}})["error"]["kind"], "DeviceNotFound");

  // The ring answers its firmware version query with the new version.
  ASSERT_TRUE(c.ok({{"op", "connect"}, {"peripheral", kRing}}));
  ASSERT_TRUE(c.ok({{"op", "discover"}, {"peripheral", kRing}}));
  const std::string& tx = kRingTx;
  const std::string& rx = kRingRx;
  ASSERT_TRUE(c.ok({{"op", "subscribe"}, {"peripheral", kRing}, {"char", rx}}));
  // The version query goes to TX. The RX notification must contain the hex of the ASCII text 3.1.0
  // somewhere in its payload.
  ASSERT_TRUE(c.ok({{"op", "write"}, {"peripheral", kRing}, {"char", tx}, {"value", "00091100"}, {"response", true}}));
  json version = c.notification(kRing, rx);
  ASSERT_FALSE(version.is_null());
  const std::string text = "3.1.0";
  EXPECT_NE(version["value"].get<std::string>().find(vradio::dfu_model::test::hex_of(Bytes(text.begin(), text.end()))),
            std::string::npos)
      << version.dump();
}

// The bootloader advertisements behind each scan case of the update's bootloader search.
struct ScanCase {
  const char* label;
  // One JSON object per bootloader. An empty object takes the defaults, and the service or name
  // keys override them; a null name means no name.
  json bootloaders;
  std::vector<std::optional<std::string>> names;  // per bootloader
  // Whether the bootloaders advertise the DFU service, checked both in their properties and in the
  // filtered scan.
  bool service;
};

TEST_F(DfuBootloaderSimTest, BootloaderAdvertisementsForEachScanCase) {
  const std::vector<ScanCase> cases = {
      {"one candidate", json::array({json::object()}), {"RingDFU"}, true},
      {"two candidates", json::array({json::object(), json::object()}), {"RingDFU", "RingDFU"}, true},
      {"by name only", json::array({{{"service", false}}}), {"RingDFU"}, false},
      {"service only", json::array({{{"name", nullptr}}}), {std::nullopt}, true},
      {"another name", json::array({{{"name", "BootX01"}}}), {"BootX01"}, true},
  };
  for (const ScanCase& sc : cases) {
    SCOPED_TRACE(sc.label);
    // Each case starts its own simulator and stops it at the end of the loop body. The Central
    // lives in an inner block, so its wire is closed before the stop.
    ASSERT_TRUE(sim_.start(bootloader_scenario({{"bootloaders", sc.bootloaders}, {"jump", {{"appearAfterMs", 20}}}}))) << sim_.error;
    {
      Central c(sim_.socket_path());
      ASSERT_TRUE(c.opened());
      jump(c);
      std::vector<std::string> ids = bootloaders(c, sc.names.size());
      ASSERT_EQ(ids.size(), sc.names.size());
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "each bootloader has its own id";
      std::multiset<std::string> names, expected;
      for (const auto& id : ids) {
        json p = c.op({{"op", "properties"}, {"peripheral", id}})["properties"];
        names.insert(p["name"].is_null() ? "<none>" : p["name"].get<std::string>());
        EXPECT_EQ(p["services"], sc.service ? json::array({kService}) : json::array()) << id;
        EXPECT_TRUE(p["manufacturerData"].empty()) << id;
      }
      for (const auto& n : sc.names) expected.insert(n ? *n : "<none>");
      EXPECT_EQ(names, expected);
      // A scan for the DFU service finds exactly the bootloaders that advertise it, never the ring.
      c.forget("discovered");
      c.forget("updated");
      // The filtered scan uses the short DFU service id. When the service is advertised, one
      // discovered or updated event per bootloader must arrive, none of them from the ring;
      // otherwise no event is awaited.
      ASSERT_TRUE(c.ok({{"op", "startScan"}, {"services", json::array({dfu_gatt::kServiceShortUuid})}}));
      if (sc.service) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          json e = c.next_event([](const json& e) {
            const std::string kind = e.value("event", "");
            return kind == "discovered" || kind == "updated";
          });
          ASSERT_FALSE(e.is_null());
          EXPECT_NE(e["peripheral"], kRing);
        }
      }
      ASSERT_TRUE(c.ok({{"op", "stopScan"}}));
    }
    EXPECT_EQ(sim_.stop(), 0);
  }
}

TEST_F(DfuBootloaderSimTest, NoBootloaderAppearsWhenTheScenarioNamesNone) {
  // An empty bootloader list and no delay: the jump is still taken, but nothing appears.
  ASSERT_TRUE(sim_.start(bootloader_scenario({{"bootloaders", json::array()}, {"jump", {{"appearAfterMs", 0}}}}))) << sim_.error;
  Central c(sim_.socket_path());
  ASSERT_TRUE(c.opened());
  jump(c);
  // The jump was taken: the ring reports it and is gone.
  json state = sim_.control().must({{"op", "model"}, {"peripheral", kRing}, {"request", {{"op", "state"}}}})["reply"];
  EXPECT_EQ(state["dfu"]["jumped"], true) << state.dump();
  EXPECT_FALSE(c.ok({{"op", "connect"}, {"peripheral", kRing}}));
}

// Each failure of the buttonless jump as the central sees it.
TEST_F(DfuBootloaderSimTest, ButtonlessJumpFailures) {
  struct Case {
    const char* label;
    json fault;
    // Whether the central's write to the buttonless characteristic is reported ok.
    bool write_ok;
    std::optional<std::string> indication;  // what the buttonless characteristic notifies
    bool drops;                              // the ring drops the link
    // The jump flag the model state must report afterwards.
    bool jumped;
  };
  // Each fault object goes into the scenario's faults list. Only the drop-first case takes the
  // jump, and it drops the link without an indication.
  const std::vector<Case> cases = {
      {"rejected", {{"kind", "reject"}, {"result", 4}}, true, "200104", false, false},
      {"no result byte", {{"kind", "noResult"}}, true, "2001", false, false},
      {"indicated without a drop", {{"kind", "noDrop"}}, true, "200101", false, false},
      {"dropped before the indication", {{"kind", "dropFirst"}}, true, std::nullopt, true, true},
      {"write refused", {{"kind", "writeError"}, {"text", "busy"}}, false, std::nullopt, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ASSERT_TRUE(sim_.start(bootloader_scenario({{"faults", json::array({k.fault})}, {"jump", {{"appearAfterMs", 20}}}})))
        << sim_.error;
    {
      Central c(sim_.socket_path());
      ASSERT_TRUE(c.opened());
      ASSERT_TRUE(c.ok({{"op", "connect"}, {"peripheral", kRing}}));
      ASSERT_TRUE(c.ok({{"op", "discover"}, {"peripheral", kRing}}));
      ASSERT_TRUE(c.ok({{"op", "subscribe"}, {"peripheral", kRing}, {"char", kButtonless}}));
      json w = c.op({{"op", "write"}, {"peripheral", kRing}, {"char", kButtonless}, {"value", "01"}, {"response", true}});
      EXPECT_EQ(w.value("ok", false), k.write_ok) << w.dump();
      if (k.indication) {
        json n = c.notification(kRing, kButtonless);
        ASSERT_FALSE(n.is_null());
        EXPECT_EQ(n["value"], *k.indication);
      }
      if (k.drops) {
        EXPECT_FALSE(c.event("disconnected", kRing).is_null());
        // A 1 ms wait is enough because pending events are searched before the wire is read, so
        // any indication sent before the drop would already be queued.
        EXPECT_TRUE(c.next_event([](const json& e) { return e.value("event", "") == "notification"; },
                                 std::chrono::milliseconds(1))
                        .is_null())
            << "no indication before the drop";
      }
      json state = sim_.control().must({{"op", "model"}, {"peripheral", kRing}, {"request", {{"op", "state"}}}})["reply"];
      EXPECT_EQ(state["dfu"]["jumped"], k.jumped) << state.dump();
      if (!k.drops) {
        // Without a drop, some client in the simulator's client list must still hold a link to the
        // ring.
        json clients = sim_.control().must({{"op", "clients"}})["clients"];
        bool linked = false;
        for (const auto& cl : clients) {
          for (const auto& l : cl["links"]) linked |= l == kRing;
        }
        EXPECT_TRUE(linked) << "the ring keeps the link";
      }
    }
    EXPECT_EQ(sim_.stop(), 0);
  }
}

}  // namespace
}  // namespace ring::ble::testing
