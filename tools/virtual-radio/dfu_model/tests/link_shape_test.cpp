// The bootloader peripheral under a shaped link: writes arrive after their air time, in order,
// and answers a round trip after the write that caused them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ring-ble/src/dfu_uuids.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "tools/virtual-radio/ring_model/tests/fake_host.h"

namespace vradio::dfu_model {
namespace {

using nlohmann::json;
using ring_model::test::FakeHost;

const std::string kControl(ring::ble::dfu_gatt::kControlPointUuid);
const std::string kPacket(ring::ble::dfu_gatt::kPacketUuid);

TEST(DfuModelLinkShape, AirTimeInOrderAndRoundTripBeforeAnswers) {
  FakeHost host;
  auto boot = make_bootloader_model(json{{"link", {{"bytesPerSecond", 1000}, {"rttMs", 50}}}});
  boot->attach(host);
  boot->on_links_changed(1);

  const Bytes select = {0x06, 0x01};  // 2 bytes: 2 ms of air time
  EXPECT_EQ(boot->on_write(kControl, select, true), std::nullopt);
  const Bytes packet(100, 0xAB);  // 100 ms each; no object open, so the bytes are counted as ignored
  boot->on_write(kPacket, packet, false);
  boot->on_write(kPacket, packet, false);

  host.run_until(1);
  EXPECT_EQ(boot->control({{"op", "state"}})["requests"], 0);
  host.run_until(51);
  EXPECT_EQ(boot->control({{"op", "state"}})["requests"], 1);
  EXPECT_TRUE(host.notes.empty()) << "the answer is still on its way";
  host.run_until(60);
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_GE(host.notes[0].at, 52);
  EXPECT_LE(host.notes[0].at, 54);
  EXPECT_EQ(host.notes[0].value[0], 0x60);
  EXPECT_EQ(boot->control({{"op", "state"}})["ignoredBytes"], 0);
  host.run_until(110);
  EXPECT_EQ(boot->control({{"op", "state"}})["ignoredBytes"], 100);
  host.run_until(210);
  EXPECT_EQ(boot->control({{"op", "state"}})["ignoredBytes"], 200);
}

TEST(DfuModelLinkShape, WritesStillOnTheirWayGoWithADroppedLink) {
  FakeHost host;
  auto boot = make_bootloader_model(json{{"link", {{"bytesPerSecond", 1000}, {"rttMs", 0}}}});
  boot->attach(host);
  boot->on_links_changed(1);
  boot->on_write(kPacket, Bytes(100, 1), false);
  boot->on_links_changed(0);
  boot->on_links_changed(1);
  boot->on_write(kPacket, Bytes(10, 1), false);  // arrives after the dropped one would have
  host.run_until(500);
  EXPECT_EQ(boot->control({{"op", "state"}})["ignoredBytes"], 10);
}

TEST(DfuModelLinkShape, BadShapesNameTheKey) {
  EXPECT_THROW(make_bootloader_model(json{{"link", {{"bytesPerSecond", 0}}}}), std::invalid_argument);
  EXPECT_THROW(make_bootloader_model(json{{"link", {{"bytesPerSecond", 100}, {"rttMs", -1}}}}), std::invalid_argument);
  EXPECT_THROW(make_bootloader_model(json{{"link", 5}}), std::invalid_argument);
}

}  // namespace
}  // namespace vradio::dfu_model
