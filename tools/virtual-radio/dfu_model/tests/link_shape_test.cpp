// The bootloader peripheral under a shaped link: writes arrive after their air time, in order,
// and answers a round trip after the write that caused them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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

// The deadlines the model asks for are exact: a 20-byte packet at 50000 bytes/s arrives 400 us
// after the link is free, and its receipt is due a round trip after that arrival (never rounded
// to a millisecond by the model itself).
TEST(DfuModelLinkShape, DeadlinesAreNotRoundedToMilliseconds) {
  struct RecordingHost : FakeHost {
    std::vector<std::chrono::steady_clock::time_point> deadlines;
    void schedule_at(std::chrono::steady_clock::time_point due, std::function<void()> fn) override {
      deadlines.push_back(due);
      FakeHost::schedule_at(due, std::move(fn));
    }
  };
  using std::chrono::microseconds;
  RecordingHost host;
  auto boot = make_bootloader_model(json{{"link", {{"bytesPerSecond", 50000}, {"rttMs", 2}}}});
  boot->attach(host);
  boot->on_links_changed(1);
  const auto t0 = host.time_now();
  boot->on_write(kControl, Bytes{0x01, 0x01, 0x03, 0x00, 0x00, 0x00}, true);  // Create command, 6 bytes: 120 us
  boot->on_write(kControl, Bytes{0x02, 0x01, 0x00}, true);                    // a receipt after every packet, 3 bytes: 60 us
  boot->on_write(kPacket, Bytes{0xAA, 0xBB, 0xCC}, false);                    // 3 bytes: 60 us
  ASSERT_EQ(host.deadlines.size(), 3u);
  EXPECT_EQ(host.deadlines[0] - t0, microseconds(120));
  EXPECT_EQ(host.deadlines[1] - t0, microseconds(180));
  EXPECT_EQ(host.deadlines[2] - t0, microseconds(240));
  host.run_until(10);
  // Each answer a round trip after its own write arrived: Create, Set PRN, then the receipt.
  ASSERT_EQ(host.deadlines.size(), 6u);
  EXPECT_EQ(host.deadlines[3] - t0, microseconds(2120));
  EXPECT_EQ(host.deadlines[4] - t0, microseconds(2180));
  EXPECT_EQ(host.deadlines[5] - t0, microseconds(2240));
  ASSERT_EQ(host.notes.size(), 3u);
  EXPECT_EQ(host.notes[2].value, (Bytes{0x60, 0x03, 0x01, 3, 0, 0, 0, 0x4C, 0xF8, 0x4D, 0xBE}));
}

// A simulator thread that gets to an arrived write late does not delay its answer by as much
// again: the answer is due a round trip after the arrival.
TEST(DfuModelLinkShape, AnswerCountsFromTheArrivalNotFromALateWakeUp) {
  FakeHost host;
  auto boot = make_bootloader_model(json{{"link", {{"bytesPerSecond", 1000}, {"rttMs", 50}}}});
  boot->attach(host);
  boot->on_links_changed(1);
  boot->on_write(kControl, Bytes{0x06, 0x01}, true);  // arrives at 2 ms
  host.now = 30;                                      // the thread wakes up 28 ms late
  host.run_until(30);
  EXPECT_EQ(boot->control({{"op", "state"}})["requests"], 1);
  host.run_until(60);
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_EQ(host.notes[0].at, 52);
}

TEST(DfuModelLinkShape, BadShapesNameTheKey) {
  EXPECT_THROW(make_bootloader_model(json{{"link", {{"bytesPerSecond", 0}}}}), std::invalid_argument);
  EXPECT_THROW(make_bootloader_model(json{{"link", {{"bytesPerSecond", 100}, {"rttMs", -1}}}}), std::invalid_argument);
  EXPECT_THROW(make_bootloader_model(json{{"link", 5}}), std::invalid_argument);
}

}  // namespace
}  // namespace vradio::dfu_model
