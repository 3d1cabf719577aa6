// Buttonless entry of the simulated ring and the bootloader behind a peripheral: the jump and its
// failures, what appears after it, and a whole update from the application-mode ring through its
// bootloader back to the ring with its new version.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ring-ble/src/dfu_uuids.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "tools/virtual-radio/dfu_model/swap_host.h"
#include "tools/virtual-radio/dfu_model/tests/dfu_client.h"
#include "tools/virtual-radio/ring_model/tests/fake_host.h"

namespace vradio::dfu_model::test {
namespace {

using nlohmann::json;
using ring_model::test::FakeHost;

// The three DFU characteristic UUIDs as text, the form that on_write takes and that the host's
// notes carry, so notes can be picked out by characteristic.
const std::string kButtonless{ring::ble::dfu_gatt::kButtonlessUuid};
const std::string kControlPoint{ring::ble::dfu_gatt::kControlPointUuid};
const std::string kPacket{ring::ble::dfu_gatt::kPacketUuid};

// A fake host that also swaps peripherals: it records what the models ask for.
class SwapFakeHost : public FakeHost, public SwapHost {
 public:
  // Only records the request; nothing swaps here, so tests read jumps and reboots to see what the
  // models asked the simulator to do.
  void enter_bootloader(const JumpRequest& request) override { jumps.push_back(request); }
  void reboot_to_application(const RebootRequest& request) override { reboots.push_back(request); }
  std::vector<JumpRequest> jumps;
  std::vector<RebootRequest> reboots;
};

// An application-mode ring on a recording host, with one link already up so writes reach a
// connected peripheral.
struct AppRing {
  // make_ring_model throws std::invalid_argument on a bad scenario (see BadDfuSectionsNameTheKey);
  // the model is attached before the link count is reported, which the first test relies on to see
  // advertising start once.
  explicit AppRing(const json& scenario) : model(make_ring_model(scenario)) {
    model->attach(host);
    model->on_links_changed(1);
  }
  // Writes to the buttonless characteristic with the same true flag the control-point writes use
  // below; the result is the write's error text, or nullopt when it was accepted.
  std::optional<std::string> jump(const Bytes& request = {0x01}) { return model->on_write(kButtonless, request, true); }
  // Returns only the buttonless notifications as hex, but clears every note, so each call sees
  // only what arrived since the last call.
  std::vector<std::string> notified() {
    std::vector<std::string> out;
    for (const FakeHost::Note& n : host.notes) {
      if (n.uuid == kButtonless) out.push_back(hex_of(n.value));
    }
    host.notes.clear();
    return out;
  }
  SwapFakeHost host;
  std::unique_ptr<PeripheralModel> model;
};

// The answers read 20, then the request byte, then a result byte, as the failure cases below show
// ("200102" rejected with 2, "200202" for request 02).
TEST(DfuModelJump, ButtonlessJumpAcknowledgesNotifiesDropsAndAsksForTheBootloader) {
  AppRing ring(json::object());
  // Attaching and connecting started advertising exactly once.
  ASSERT_EQ(ring.host.advertising, std::vector<bool>{true});
  EXPECT_EQ(ring.jump(), std::nullopt);
  EXPECT_TRUE(ring.notified().empty()) << "the answer follows the write's acknowledgement";
  // advance(0) runs only what is due now; the answer was scheduled, not sent inside on_write.
  ring.host.advance(0);
  EXPECT_EQ(ring.notified(), std::vector<std::string>{"200101"});
  // The drop is not immediate: it needs 20 ms, and the jump request is recorded with it.
  EXPECT_EQ(ring.host.drops, 0);
  ring.host.advance(20);
  EXPECT_EQ(ring.host.drops, 1);
  EXPECT_EQ(ring.host.advertising.back(), false);
  ASSERT_EQ(ring.host.jumps.size(), 1u);
  const JumpRequest& jump = ring.host.jumps[0];
  // With an empty scenario the request describes one bootloader with the seven-character default
  // name, its service advertised and an empty id.
  EXPECT_EQ(jump.delay_ms, 100);
  ASSERT_EQ(jump.bootloaders.size(), 1u);
  EXPECT_EQ(jump.bootloaders[0].name, std::string("RingDFU"));
  EXPECT_TRUE(jump.bootloaders[0].advertise_service);
  EXPECT_EQ(jump.bootloaders[0].id, "");
  // Gone: a second request does nothing.
  EXPECT_EQ(ring.jump(), std::nullopt);
  ring.host.advance(1000);
  EXPECT_TRUE(ring.notified().empty());
  EXPECT_EQ(ring.host.jumps.size(), 1u);
  // The state query reports the jump, which is why the second write above had no effect.
  EXPECT_EQ(ring.model->control({{"op", "state"}})["dfu"]["jumped"], true);
}

// Each failure of the jump and what the client sees: the write's result, the notifications, the
// link drop, the bootloader appearing.
TEST(DfuModelJump, ButtonlessFailures) {
  // One buttonless failure: the fault to inject, the write's bytes, and what the write, the
  // notifications, the drop count and the jump count must then be.
  struct Case {
    const char* what;
    json fault;  // null: none
    Bytes request;
    std::optional<std::string> write_error;
    std::vector<std::string> notified;
    int drops;
    std::size_t jumps;
  };
  // Every case except the last leaves the ring in application mode; only dropFirst both drops the
  // link and still asks for the bootloader.
  const std::vector<Case> cases{
      {"rejected", {{"kind", "reject"}, {"result", 2}}, {0x01}, std::nullopt, {"200102"}, 0, 0},
      {"answered without a result byte", {{"kind", "noResult"}}, {0x01}, std::nullopt, {"2001"}, 0, 0},
      {"success indicated, no drop", {{"kind", "noDrop"}}, {0x01}, std::nullopt, {"200101"}, 0, 0},
      {"dropped before the indication", {{"kind", "dropFirst"}}, {0x01}, std::nullopt, {}, 1, 1},
      {"write refused", {{"kind", "writeError"}, {"text", "write not permitted"}}, {0x01}, "write not permitted", {}, 0, 0},
      {"acknowledged, nothing more", {{"kind", "silent"}}, {0x01}, std::nullopt, {}, 0, 0},
      {"another request", nullptr, {0x02}, std::nullopt, {"200202"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppRing ring(json::object());
    // Faults are added through the model's control channel, after construction and before the
    // write.
    if (!c.fault.is_null()) ring.model->control({{"op", "addButtonlessFault"}, {"fault", c.fault}});
    EXPECT_EQ(ring.jump(c.request), c.write_error);
    // 1000 ms is well past the 20 ms drop, so everything the write scheduled has run.
    ring.host.advance(1000);
    EXPECT_EQ(ring.notified(), c.notified);
    EXPECT_EQ(ring.host.drops, c.drops);
    EXPECT_EQ(ring.host.jumps.size(), c.jumps);
    // Without a jump the ring is still there, and a fault is used once, so a plain request now
    // gives the normal answer and one jump.
    if (c.jumps == 0) {
      // The fault fired once: the next request jumps.
      EXPECT_EQ(ring.jump(), std::nullopt);
      ring.host.advance(1000);
      EXPECT_EQ(ring.notified(), std::vector<std::string>{"200101"});
      EXPECT_EQ(ring.host.jumps.size(), 1u);
    }
  }
}

// The scenario cases of what appears after the jump.
TEST(DfuModelJump, BootloadersThatAppear) {
  // What a single bootloader entry of the jump request must hold.
  struct Seen {
    std::string id;
    std::optional<std::string> name;
    bool service;
  };
  struct Case {
    const char* what;
    json bootloaders;
    std::vector<Seen> seen;
  };
  // Fields left out of an entry take the defaults of the first test (name RingDFU, service
  // advertised, empty id); a null name gives no name, and an empty array still gives a jump
  // request with no bootloaders.
  const std::vector<Case> cases{
      {"name only", json::array({{{"service", false}}}), {{"", "RingDFU", false}}},
      {"service only", json::array({{{"name", nullptr}}}), {{"", std::nullopt, true}}},
      {"another name", json::array({{{"name", "BootX01"}}}), {{"", "BootX01", true}}},
      {"two bootloaders", json::array({json::object(), {{"id", "dfu-b"}}}), {{"", "RingDFU", true}, {"dfu-b", "RingDFU", true}}},
      {"none", json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The entries go under dfu.bootloaders of the ring's scenario.
    AppRing ring(json{{"dfu", {{"bootloaders", c.bootloaders}}}});
    ring.jump();
    // 100 ms covers the 20 ms after which the first test sees the jump recorded.
    ring.host.advance(100);
    ASSERT_EQ(ring.host.jumps.size(), 1u);
    const auto& got = ring.host.jumps[0].bootloaders;
    ASSERT_EQ(got.size(), c.seen.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.seen[i].id);
      EXPECT_EQ(got[i].name, c.seen[i].name);
      EXPECT_EQ(got[i].advertise_service, c.seen[i].service);
    }
  }
}

// A ring that starts in its bootloader asks for the jump as soon as it is built and connected,
// without ever advertising in application mode; the dfu.bootloader section reaches the request as
// its config.
TEST(DfuModelJump, RingThatStartsInItsBootloaderNeverAdvertises) {
  AppRing ring(json{{"dfu", {{"startInBootloader", true}, {"bootloader", {{"maxDataSize", 1024}}}}}});
  EXPECT_TRUE(ring.host.advertising.empty() || ring.host.advertising.back() == false);
  EXPECT_TRUE(ring.host.ads.empty());
  ASSERT_EQ(ring.host.jumps.size(), 1u);
  EXPECT_EQ(ring.host.jumps[0].bootloaders[0].config["maxDataSize"], 1024);
}

// With buttonless off the write still succeeds but nothing is answered or requested.
TEST(DfuModelJump, RingWithoutButtonlessIgnoresTheCharacteristic) {
  AppRing ring(json{{"dfu", {{"buttonless", false}}}});
  EXPECT_EQ(ring.jump(), std::nullopt);
  ring.host.advance(1000);
  EXPECT_TRUE(ring.notified().empty());
  EXPECT_TRUE(ring.host.jumps.empty());
}

// Each bad scenario must be refused with an error message that contains the key path given beside
// it.
TEST(DfuModelJump, BadDfuSectionsNameTheKey) {
  const std::vector<std::pair<json, std::string>> cases{
      {json{{"dfu", {{"bootloaders", "one"}}}}, "dfu.bootloaders"},
      {json{{"dfu", {{"faults", {{{"kind", "explode"}}}}}}}, "dfu.fault.kind"},
      {json{{"dfu", {{"bootloader", {{"maxDataSize", "big"}}}}}}, "maxDataSize"},
      {json{{"dfu", {{"jump", {{"dropAfterMs", -5}}}}}}, "dropAfterMs"},
  };
  // make_ring_model must throw std::invalid_argument; returning at all is a failure.
  for (const auto& [scenario, key] : cases) {
    try {
      make_ring_model(scenario);
      ADD_FAILURE() << "accepted " << scenario.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

// A link to a bootloader peripheral model on a fake host, for the tests' client.
class ModelLink : public ResponseQueue {
 public:
  // drops_seen_ starts at the host's current count, so drops that happened before this link
  // existed do not mark it lost.
  ModelLink(PeripheralModel& model, FakeHost& host) : model_(model), host_(host), drops_seen_(host.drops) {}
  // Once lost, every write fails with the text the client reports, without reaching the model; a
  // write error from the model is passed back unchanged.
  std::optional<std::string> write_control(const Bytes& frame) {
    if (lost) return "DFU connection lost";
    if (auto e = model_.on_write(kControlPoint, frame, true)) return e;
    pull();
    return std::nullopt;
  }
  // Packet writes go without response (false), and their result is ignored.
  std::optional<std::string> write_data(const Bytes& bytes) {
    if (lost) return "DFU connection lost";
    model_.on_write(kPacket, bytes, false);
    pull();
    return std::nullopt;
  }

 private:
  // Runs what is due, moves control-point notifications into the client's queue, and, if the host
  // counted a new drop, marks the link lost and tells the model no link remains so its state
  // matches.
  void pull() {
    host_.advance(0);
    for (FakeHost::Note& n : host_.notes) {
      if (n.uuid == kControlPoint) queue_.push_back(std::move(n.value));
    }
    host_.notes.clear();
    if (host_.drops > drops_seen_) {
      drops_seen_ = host_.drops;
      lost = true;
      model_.on_links_changed(0);
    }
  }
  PeripheralModel& model_;
  FakeHost& host_;
  int drops_seen_ = 0;
};

// The whole update at byte level: the application-mode ring jumps, the bootloader it asks for
// takes the init packet and an image of several objects, reboots, and the ring comes back with
// the new version.
TEST(DfuModelJump, UpdateFromApplicationThroughBootloaderBackToTheRing) {
  // The image is 4396 bytes: with a 2048-byte limit, two whole objects and one of 300.
  const Bytes init = pattern(96, 7);
  const Bytes image = pattern(2 * 2048 + 300, 8);
  // The ring reports 1.0.0; the bootloader section sets the limit, the length that triggers the
  // reboot and the firmware it reboots with.
  AppRing ring(json{{"identity", {{"firmware", "1.0.0"}}},
                    {"dfu", {{"bootloader", {{"maxDataSize", 2048}, {"imageLength", image.size()}, {"firmware", "1.4.2"}}}}}});
  ring.jump();
  ring.host.advance(1000);
  ASSERT_EQ(ring.host.jumps.size(), 1u);

  // What the simulator does with the request: one bootloader peripheral per entry.
  SwapFakeHost boot_host;
  // The entry's config is the bootloader section of the ring's scenario.
  auto boot = make_bootloader_model(ring.host.jumps[0].bootloaders[0].config);
  boot->attach(boot_host);
  EXPECT_EQ(boot_host.advertising, std::vector<bool>{true});
  boot->on_links_changed(1);

  ModelLink link(*boot, boot_host);
  // A default-configured client over the link; "" from transfer means success.
  Client client(link, {});
  EXPECT_EQ(client.transfer(init, image), "");
  EXPECT_TRUE(link.lost) << "the bootloader drops the link as it reboots";
  EXPECT_EQ(boot_host.advertising.back(), false);
  ASSERT_EQ(boot_host.reboots.size(), 1u);
  const RebootRequest& reboot = boot_host.reboots[0];
  EXPECT_EQ(reboot.firmware, "1.4.2");
  EXPECT_EQ(reboot.init_packet, init);
  EXPECT_EQ(reboot.image, image);
  // The bootloader's own state shows the reboot; the reboot request carries the firmware, the init
  // packet and the image exactly as sent.
  EXPECT_EQ(boot->control({{"op", "state"}})["rebooted"], true);

  // The simulator brings the ring back under its application id.
  EXPECT_EQ(ring.model->control({{"op", "returnFromBootloader"}, {"firmware", reboot.firmware}})["firmware"], "1.4.2");
  EXPECT_EQ(ring.host.advertising.back(), true);
  ring.model->on_links_changed(1);
  // A request on the ring's own write characteristic whose reply must carry the new version text.
  ring.model->on_write(ring_model::test::kTx, Bytes{0x00, 0x09, 0x11, 0x00}, false);
  ring.host.advance(0);
  ASSERT_FALSE(ring.host.notes.empty());
  const Bytes& reply = ring.host.notes.back().value;
  EXPECT_NE(std::string(reply.begin(), reply.end()).find("1.4.2"), std::string::npos) << hex_of(reply);
  // And a later update can jump again.
  ring.host.notes.clear();
  // The ring's jumped state was cleared by the return, so this write asks for the bootloader
  // again.
  EXPECT_EQ(ring.jump(), std::nullopt);
  ring.host.advance(1000);
  EXPECT_EQ(ring.host.jumps.size(), 2u);
}

// The drop fault fires partway through the 5000-byte image; the same bootloader object serves both
// links.
TEST(DfuModelJump, BootloaderPeripheralKeepsWhatItHoldsAcrossLinks) {
  SwapFakeHost host;
  auto boot = make_bootloader_model(json{{"imageLength", 5000}, {"faults", {{{"kind", "dropAfterBytes"}, {"bytes", 3000}}}}});
  boot->attach(host);
  boot->on_links_changed(1);
  const Bytes init = pattern(50, 3);
  const Bytes image = pattern(5000, 4);
  ModelLink first(*boot, host);
  Client a(first, {});
  // The first client stops at the drop and no reboot is asked for.
  EXPECT_EQ(a.transfer(init, image), "DFU connection lost");
  EXPECT_TRUE(host.reboots.empty());
  // A new ModelLink is needed: a lost link stays lost.
  boot->on_links_changed(1);
  ModelLink second(*boot, host);
  Client b(second, {});
  EXPECT_EQ(b.transfer(init, image), "");
  // As in the resume case with part of an object held, the held part of the first 4096-byte object
  // is completed by the second client, so its own objects start at 4096.
  EXPECT_EQ(b.start_offset, 4096u);
  ASSERT_EQ(host.reboots.size(), 1u);
  EXPECT_EQ(host.reboots[0].image, image);
  // An unknown control op is refused by throwing.
  EXPECT_THROW(boot->control({{"op", "explode"}}), std::invalid_argument);
}

}  // namespace
}  // namespace vradio::dfu_model::test
