// DfuTransport over the fake central and the manual clock: step limits and their texts, the
// bootloader scans, connecting and sorting, the buttonless jump, disconnecting, the link's reads
// and writes, and a whole update run over the bootloader model.
#include <gtest/gtest.h>

#include <cctype>

#include "ring-ble/tests/dfu_fixture.h"
#include "ring-core/src/dfu/backend.h"
#include "ring-core/tests/support/zip_writer.h"

// The option structs are written with designated initializers naming only what a case sets; the
// other options stay unset on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ring::ble::testing {
namespace {

using DfuTransportTest = DfuTest;

// ---- step limits ----

TEST(DfuStepTimeoutText, EveryKindNamesItsStepLimitAndIdentifier) {
  // With the same 15000 ms and "dev-1" for every kind, only Connect and CancelConnect put the
  // identifier into their text.
  const struct {
    DfuStepTimeout kind;
    std::string text;
  } cases[] = {
      {DfuStepTimeout::Connect, "timed out connecting to the DFU device (15000ms, id=dev-1)"},
      {DfuStepTimeout::CancelConnect, "timed out cancelling in-flight DFU connect (15000ms, id=dev-1)"},
      {DfuStepTimeout::Discover, "timed out discovering DFU characteristics (15000ms)"},
      {DfuStepTimeout::SubscribeControlPoint, "timed out subscribing to the DFU control point (15000ms)"},
      {DfuStepTimeout::StartScan, "timed out starting DFU scan (15000ms)"},
      {DfuStepTimeout::StopScan, "timed out stopping DFU scan (15000ms)"},
      {DfuStepTimeout::Disconnect, "timed out disconnecting DFU connection (15000ms)"},
      {DfuStepTimeout::SubscribeButtonless, "timed out subscribing to buttonless DFU (15000ms)"},
      {DfuStepTimeout::ControlWrite, "DFU control point write timed out (15000ms)"},
      {DfuStepTimeout::DataWrite, "DFU data write timed out (15000ms)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dfu_step_timeout_text(c.kind, 15000, "dev-1"), c.text);
}

// A step that answers `value` only after `ms` on the given clock. It lets the manual clock decide
// whether a limit fires first.
asio::awaitable<Result<int, std::string>> answer_after(async::Clock& clock, std::uint64_t ms, int value) {
  co_await async::sleep_ms(clock, ms);
  co_return value;
}

// The fast step answers at 10 ms, well under its 100 ms limit. The slow step would answer at 200
// ms, so it ends at exactly 100 ms with the Connect text and identifier "x".
TEST_F(DfuTransportTest, LimitedStepGivesTheResultOrTheKindsText) {
  auto fast = begin(run_limited_step(DfuStepTimeout::Discover, answer_after(clock_, 10, 7), 100, clock_));
  advance_ms(10);
  ASSERT_TRUE(fast.done());
  EXPECT_EQ(fast.get().value(), 7);

  auto slow = begin(run_limited_step(DfuStepTimeout::Connect, answer_after(clock_, 200, 7), 100, clock_, "x"));
  advance_ms(99);
  EXPECT_FALSE(slow.done());
  advance_ms(1);
  ASSERT_TRUE(slow.done());
  EXPECT_EQ(text(slow.get()), "timed out connecting to the DFU device (100ms, id=x)");
  // The step's unfinished 200 ms sleep does not stay queued on the clock.
  EXPECT_EQ(clock_.pending_finite(), 0u);  // the abandoned operation's sleep is gone
}

// ---- candidates ----

TEST(DfuCandidate, ServiceNameExclusionAndEmptyIdentifier) {
  // The DFU service in each text form a bootloader may advertise it in.
  const std::string short_form(dfu_gatt::kServiceShortUuid);
  // These are three spellings of one service: short, full with dashes, and bare hex. The capitals
  // lambda turns each into upper case. Every spelling must match.
  const std::string full(dfu_gatt::kServiceUuid);
  const std::string bare = dfu_service_uuid().to_hex();
  const auto capitals = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // Each row is a device with an identifier, its advertised services and an optional name, plus
  // scan options and the expected decision. A set `bootloaderName` replaces the service and
  // default-name rules, so only that exact name counts.
  const struct {
    const char* what;
    DfuDiscoveredDevice device;
    DfuScanOptions options;
    bool candidate;
  } cases[] = {
      {"short form", {"a", {short_form}, std::nullopt}, {}, true},
      {"short form, capitals", {"a", {capitals(short_form)}, std::nullopt}, {}, true},
      {"full form with dashes", {"a", {full}, std::nullopt}, {}, true},
      {"full form, capitals", {"a", {capitals(full)}, std::nullopt}, {}, true},
      {"full form without dashes", {"a", {bare}, std::nullopt}, {}, true},
      {"among others", {"a", {"180a", capitals(bare)}, std::nullopt}, {}, true},
      {"another service", {"a", {"fd7f", "1800"}, std::nullopt}, {}, false},
      {"default name only", {"a", {}, std::string("RingDFU")}, {}, true},
      {"another name only", {"a", {}, std::string("RingDFX")}, {}, false},
      {"nothing", {"a", {}, std::nullopt}, {}, false},
      {"empty identifier", {"", {short_form}, std::string("RingDFU")}, {}, false},
      {"excluded", {"a", {short_form}, std::string("RingDFU")}, {.excludeId = "a"}, false},
      {"name option matches", {"a", {}, std::string("BootX01")}, {.bootloaderName = "BootX01"}, true},
      {"name option, service but another name", {"a", {short_form}, std::string("RingDFU")}, {.bootloaderName = "BootX01"},
       false},
      {"name option, no name", {"a", {short_form}, std::nullopt}, {.bootloaderName = "BootX01"}, false},
  };
  // `what` names the row that fails.
  for (const auto& c : cases) EXPECT_EQ(is_bootloader_candidate(c.device, c.options), c.candidate) << c.what;
}

// With two candidates, the text lists them sorted: "b", "a" in, "a, b" out.
TEST(DfuCandidate, DecisionTexts) {
  EXPECT_EQ(choose_bootloader_candidate({}).error(), "DFU bootloader not found (confirm the device is in upgrade mode)");
  EXPECT_EQ(choose_bootloader_candidate({"b"}).value(), "b");
  EXPECT_EQ(choose_bootloader_candidate({"b", "a"}).error(),
            "multiple DFU bootloader candidates found: a, b; set bootloader_device_id to the confirmed target");
}

// ---- scans ----

class DfuScanTest : public DfuTest {
 protected:
  // The scan is stopped on every road that started it.
  void expect_scan_stopped() {
    // Every start of a scan is paired with a stop, whatever ended the scan.
    EXPECT_FALSE(central_->scanning());
    EXPECT_FALSE(dfu_->scanning());
    EXPECT_FALSE(dfu_->has_scan_task());
    EXPECT_EQ(central_->count(op::kStartScan), central_->count(op::kStopScan));
  }
};

// With default options, one candidate seen repeatedly does not end the scan early. The scan is
// still running at 29999 ms and has ended with that candidate by 30001 ms.
TEST_F(DfuScanTest, OneCandidateWithDefaultsLastsTheWholeScanTimeout) {
  auto scan = begin(scan_for_bootloader({}, dfu_));
  for (int i = 0; i < 5; ++i) {
    central_->advertise(kBootId);
    drain();
    advance_ms(1000);
  }
  advance_ms(24999);  // 29999 ms since the start
  EXPECT_FALSE(scan.done());
  advance_ms(2);
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(text(scan.get()), "ok");
  EXPECT_EQ(scan.get().value(), kBootText);
  expect_scan_stopped();
}

// The first candidate appears at 500 ms, so a 2000 ms window ends the scan at 2500 ms. The
// stranger advertises nothing and never counts.
TEST_F(DfuScanTest, AWindowEndsTheScanThatLongAfterTheFirstCandidate) {
  auto scan = begin(scan_for_bootloader({.scanStabilityWindowMs = 2000}, dfu_));
  advance_ms(500);
  central_->advertise(kStrangerId);
  central_->advertise(kBootId);  // first candidate at 500 ms
  drain();
  advance_ms(1999);
  EXPECT_FALSE(scan.done());
  advance_ms(1);
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(scan.get().value(), kBootText);
  expect_scan_stopped();
}

// The scan ends on the second distinct candidate, without waiting for a timeout or window.
// kBootText sorts before kBoot2Text.
TEST_F(DfuScanTest, ASecondCandidateEndsTheScanAtOnceNamingBoth) {
  auto scan = begin(scan_for_bootloader({}, dfu_));
  central_->advertise(kBoot2Id);
  drain();
  EXPECT_FALSE(scan.done());
  central_->advertise(kBootId);
  drain();
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(text(scan.get()), "multiple DFU bootloader candidates found: " + kBootText + ", " + kBoot2Text +
                                  "; set bootloader_device_id to the confirmed target");
  expect_scan_stopped();
}

// The excluded case only sees kBootId, so after 3000 ms no candidate remains.
TEST_F(DfuScanTest, ExcludedNamedAndMissingBootloaders) {
  // The excluded identifier never counts; nothing else seen.
  auto excluded = begin(scan_for_bootloader({.scanTimeoutMs = 3000, .excludeId = kBootText}, dfu_));
  central_->advertise(kBootId);
  drain();
  advance_ms(3000);
  ASSERT_TRUE(excluded.done());
  EXPECT_EQ(text(excluded.get()), "DFU bootloader not found (confirm the device is in upgrade mode)");
  expect_scan_stopped();

  // With a name option, only that name counts.
  central_->set_properties(kBoot2Id, bootloader_adv(std::string("BootX01"), false));
  auto named = begin(scan_for_bootloader({.scanTimeoutMs = 3000, .bootloaderName = "BootX01"}, dfu_));
  central_->advertise(kBootId);
  central_->advertise(kBoot2Id);
  drain();
  advance_ms(3000);
  ASSERT_TRUE(named.done());
  EXPECT_EQ(named.get().value(), kBoot2Text);
  expect_scan_stopped();
}

// With a confirmed identifier, other bootloaders are ignored, and the scan ends as soon as that
// identifier is seen.
TEST_F(DfuScanTest, ConfirmedScanIgnoresOthersAndTimesOut) {
  auto found = begin(scan_for_bootloader({.scanTimeoutMs = 5000, .bootloaderDeviceId = kBoot2Text}, dfu_));
  central_->advertise(kBootId);
  drain();
  EXPECT_FALSE(found.done());
  central_->advertise(kBoot2Id);
  drain();
  ASSERT_TRUE(found.done());
  EXPECT_EQ(found.get().value(), kBoot2Text);
  expect_scan_stopped();

  // Without the confirmed device, the scan runs to its 5000 ms limit and names the missing
  // identifier.
  auto missing = begin(scan_for_bootloader({.scanTimeoutMs = 5000, .bootloaderDeviceId = kBoot2Text}, dfu_));
  central_->advertise(kBootId);
  drain();
  advance_ms(4999);
  EXPECT_FALSE(missing.done());
  advance_ms(1);
  ASSERT_TRUE(missing.done());
  EXPECT_EQ(text(missing.get()), "confirmed DFU bootloader not found (id=" + kBoot2Text + ")");
  expect_scan_stopped();
}

// 300 discoveries queued in one drain overflow the scan's event backlog. The text then counts the
// dropped events.
TEST_F(DfuScanTest, BacklogEndsTheScanWithItsText) {
  auto scan = begin(scan_for_bootloader({}, dfu_));
  for (int i = 0; i < 300; ++i) central_->advertise(kStrangerId);
  drain();
  ASSERT_TRUE(scan.done());
  EXPECT_TRUE(text(scan.get()).starts_with("DFU discover events backlogged, dropped ")) << text(scan.get());
  expect_scan_stopped();
}

// A stability window of 0 is rejected before any scan starts.
TEST_F(DfuScanTest, OptionsAdapterAndScanStartFailures) {
  EXPECT_EQ(text(run(scan_for_bootloader({.scanStabilityWindowMs = 0}, dfu_))),
            "DFU scan stabilityWindowMs must be greater than 0");

  central_->set_state(AdapterState::PoweredOff);
  drain();
  // With the adapter off, the radio-off text comes back. The adapter is then turned back on for
  // the rest of the test.
  EXPECT_EQ(text(run(scan_for_bootloader({}, dfu_))), "RadioOff: Bluetooth is off (state=poweredOff); turn it on in system settings");
  central_->set_state(AdapterState::PoweredOn);
  drain();

  central_->script(op::kStartScan, Outcome::fail(CentralErrorKind::Other, "busy"));
  central_->script(op::kStopScan, Outcome::fail(CentralErrorKind::Other, "stuck"));
  // The start fails and the cleanup stop fails too. Both texts are joined with "; ", and the
  // central is not left marked as scanning.
  EXPECT_EQ(text(run(scan_for_bootloader({}, dfu_))), "busy; DFU scan cleanup failed: stuck");
  EXPECT_FALSE(dfu_->scanning());

  // A stop that fails after a found bootloader.
  central_->script(op::kStopScan, Outcome::fail(CentralErrorKind::Other, "stuck"));
  // With a 10 ms window, the candidate would be found at 10 ms. The failed stop then turns that
  // result into the cleanup error.
  auto scan = begin(scan_for_bootloader({.scanStabilityWindowMs = 10}, dfu_));
  central_->advertise(kBootId);
  drain();
  advance_ms(10);
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(text(scan.get()), "DFU scan cleanup failed: stuck");
}

// A start that never answers is cut off at 10000 ms, and the scanning flag is not left set.
TEST_F(DfuScanTest, ScanStartAndStopLimits) {
  central_->script(op::kStartScan, Outcome::never());
  auto scan = begin(scan_for_bootloader({}, dfu_));
  advance_ms(10000);
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(text(scan.get()), "timed out starting DFU scan (10000ms)");
  EXPECT_FALSE(dfu_->scanning());
}

// Aborting the pending scan stops the central's scan and leaves no scan task behind.
TEST_F(DfuScanTest, CancelledScanLeavesNoScanOrTask) {
  auto scan = begin(scan_for_bootloader({}, dfu_));
  EXPECT_TRUE(central_->scanning());
  scan.probe->abort();
  drain();
  EXPECT_TRUE(scan.probe->done);
  EXPECT_FALSE(central_->scanning());
  EXPECT_FALSE(dfu_->scanning());
  EXPECT_FALSE(dfu_->has_scan_task());
}

// ---- connect ----

TEST_F(DfuTransportTest, ConnectSortsTheDeviceByItsCharacteristics) {
  auto boot = transport_connect(kBootId);
  ASSERT_TRUE(boot.ok()) << text(boot);
  EXPECT_EQ((*boot)->mode(), DfuConnectionMode::Bootloader);
  EXPECT_EQ(central_->subscriptions(kBootId), std::vector<Uuid>{dfu_control_point_uuid()});
  EXPECT_FALSE((*boot)->is_closed());
  EXPECT_EQ((*boot)->gatt_timeout_ms(), 10000u);
  EXPECT_EQ((*boot)->buttonless_timeout_ms(), 120000u);

  // The buttonless characteristic alone sorts the device as an application. Nothing is subscribed
  // at connect; the subscription comes with enter_bootloader.
  auto app = transport_connect(kAppId);
  ASSERT_TRUE(app.ok()) << text(app);
  EXPECT_EQ((*app)->mode(), DfuConnectionMode::AppButtonless);
  EXPECT_TRUE(central_->subscriptions(kAppId).empty());

  // All three: a bootloader.
  central_->set_characteristics(kBoot2Id, {control_point_char(), packet_char(), buttonless_char()});
  auto both = transport_connect(kBoot2Id);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ((*both)->mode(), DfuConnectionMode::Bootloader);
}

// A packet characteristic alone is not the DFU service. The connection is closed with exactly one
// disconnect.
TEST_F(DfuTransportTest, ConnectWithoutTheDfuServiceClosesTheConnection) {
  central_->set_characteristics(kBootId, {packet_char()});
  auto r = transport_connect(kBootId);
  EXPECT_EQ(text(r), "device does not expose the Nordic DFU service");
  EXPECT_FALSE(central_->connected(kBootId));
  EXPECT_EQ(central_->count(op::kDisconnect), 1u);

  // A failing disconnect during that cleanup is appended to the error.
  central_->script(op::kDisconnect, Outcome::fail(CentralErrorKind::Other, "stuck"));
  auto again = transport_connect(kBootId);
  EXPECT_EQ(text(again), "device does not expose the Nordic DFU service; DFU connection cleanup failed: stuck");
}

// A zero limit is rejected before any scan or connect.
TEST_F(DfuTransportTest, ConnectOptionsAndTargetScan) {
  EXPECT_EQ(text(run(dfu_transport_connect({.buttonlessTimeoutMs = 0}, dfu_, kBootText))),
            "DFU buttonlessTimeoutMs must be greater than 0");
  EXPECT_EQ(text(run(dfu_transport_connect({.gattOperationTimeoutMs = 0}, dfu_, kBootText))),
            "DFU gattOperationTimeoutMs must be greater than 0");

  // Only another device advertises, so the target scan runs to its 15000 ms default and reports
  // the missing identifier.
  auto missing = begin(dfu_transport_connect({}, dfu_, kBootText));
  central_->advertise(kBoot2Id);
  drain();
  advance_ms(14999);
  EXPECT_FALSE(missing.done());
  advance_ms(1);
  ASSERT_TRUE(missing.done());
  EXPECT_EQ(text(missing.get()), "target DFU device not found (id=" + kBootText + "), scan timed out (15000ms)");
  EXPECT_FALSE(central_->scanning());
}

// A connect that never answers hits the 15000 ms limit. It is then cancelled, and the attempt is
// dropped.
TEST_F(DfuTransportTest, ConnectTimeoutIsCancelledAndAFailingCancelIsAppended) {
  central_->script(op::kConnect, Outcome::never());
  auto cancelled = begin(dfu_transport_connect({}, dfu_, kBootText));
  central_->advertise(kBootId);
  drain();
  advance_ms(15000);
  ASSERT_TRUE(cancelled.done());
  EXPECT_EQ(text(cancelled.get()), "timed out connecting to the DFU device (15000ms, id=" + kBootText + ")");
  EXPECT_EQ(dfu_->connect_attempts(), 0u);

  // When the cancel itself fails, its text is appended, and the attempt stays recorded.
  central_->script(op::kConnect, Outcome::never());
  central_->script(op::kDisconnect, Outcome::fail(CentralErrorKind::Other, "peripheral busy"));
  auto failing = begin(dfu_transport_connect({}, dfu_, kBootText));
  central_->advertise(kBootId);
  drain();
  advance_ms(15000);
  ASSERT_TRUE(failing.done());
  EXPECT_EQ(text(failing.get()), "timed out connecting to the DFU device (15000ms, id=" + kBootText +
                                     "); DFU connect cleanup failed: peripheral busy");
  EXPECT_EQ(dfu_->connect_attempts(), 1u);

  // That leftover attempt makes the next connect fail at once as "already in progress". Cancelling
  // after that failure clears the attempt.
  central_->script(op::kConnect, Outcome::fail(CentralErrorKind::Other, "refused"));
  auto refused = begin(dfu_transport_connect({}, dfu_, kBootText));
  central_->advertise(kBootId);
  drain();
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(text(refused.get()), "DFU connect already in progress: " + kBootText);
  EXPECT_EQ(dfu_->connect_attempts(), 0u);  // the cancel of that failure removed the old entry
}

// Discovery waits out the 500 ms delay. It then gets 700 ms of its own, so it fails at 1200 ms in
// all and the link is closed.
TEST_F(DfuTransportTest, DiscoverDelayAndDiscoverLimit) {
  central_->script(op::kDiscoverServices, Outcome::never());
  auto p = begin(dfu_transport_connect({.discoverDelayMs = 500, .gattOperationTimeoutMs = 700}, dfu_, kBootText));
  central_->advertise(kBootId);
  drain();
  EXPECT_EQ(central_->count(op::kDiscoverServices), 0u);
  advance_ms(500);
  EXPECT_EQ(central_->count(op::kDiscoverServices), 1u);
  advance_ms(700);
  ASSERT_TRUE(p.done());
  EXPECT_EQ(text(p.get()), "timed out discovering DFU characteristics (700ms)");
  EXPECT_FALSE(central_->connected(kBootId));
}

// Aborting during a pending connect removes the attempt and stops the target scan.
TEST_F(DfuTransportTest, CancelledConnectLeavesNoLinkOrAttempt) {
  central_->script(op::kConnect, Outcome::never());
  auto p = begin(dfu_transport_connect({}, dfu_, kBootText));
  central_->advertise(kBootId);
  drain();
  EXPECT_EQ(dfu_->connect_attempts(), 1u);
  p.probe->abort();
  drain();
  EXPECT_TRUE(p.probe->done);
  EXPECT_EQ(dfu_->connect_attempts(), 0u);
  EXPECT_FALSE(central_->scanning());

  // Cancelled while discovering: the connection is released and disconnected.
  auto q = begin(dfu_transport_connect({}, dfu_, kBootText));
  central_->advertise(kBootId);
  drain();
  advance_ms(1000);
  ASSERT_TRUE(central_->connected(kBootId));
  q.probe->abort();
  drain();
  EXPECT_FALSE(central_->connected(kBootId));
}

// ---- buttonless jump ----

class DfuButtonlessTest : public DfuTest {
 protected:
  // Connects to the application ring. It returns null, after a failed expectation, when the
  // connect does not succeed.
  std::unique_ptr<BleDfuConnection> app(DfuConnectOptions options = {}) {
    auto r = transport_connect(kAppId, options);
    EXPECT_TRUE(r.ok()) << text(r);
    return r ? std::move(*r) : nullptr;
  }
};

// Success answer, then the link drops: the jump completes, and the connection is already marked
// closed.
TEST_F(DfuButtonlessTest, AnswerThenLossCompletesTheJump) {
  auto c = app();
  ASSERT_TRUE(c);
  play_buttonless({0x20, 0x01, 0x01}, true);
  central_->clear_calls();
  auto r = run(enter_bootloader(*c));
  EXPECT_EQ(text(r), "ok");
  EXPECT_TRUE(c->is_closed());
  const std::string b(dfu_gatt::kButtonlessUuid);
  // The buttonless characteristic is subscribed first, then 0x01 is written with response. Without
  // the subscription, the answer could not arrive.
  EXPECT_EQ(central_->calls(), (std::vector<std::string>{"subscribe " + b, "write " + b + " 01 with-response"}));
  // The link is gone: disconnect asks nothing.
  EXPECT_TRUE(run(dfu_transport_disconnect(*c)).ok());
  EXPECT_EQ(central_->count(op::kDisconnect), 0u);
}

// The answer must start 0x20 0x01 to be taken as the answer to the 0x01 request. Its third byte is
// the result: 1 succeeds, any other value rejects, and a missing byte reads as -1. Extra bytes are
// allowed. An answer for another opcode is ignored, so only the loss is seen.
TEST_F(DfuButtonlessTest, AnswerTable) {
  const struct {
    Bytes answer;
    bool drop;
    std::string result;
  } cases[] = {
      {{0x20, 0x01, 0x02}, true, "buttonless request rejected (result=2)"},
      {{0x20, 0x01}, true, "buttonless request rejected (result=-1)"},
      {{}, true, "DFU device disconnected before buttonless success indication"},
      {{0x20, 0x02, 0x01}, true, "DFU device disconnected before buttonless success indication"},  // ignored
      {{0x20, 0x01, 0x01, 0x00}, true, "ok"},
  };
  for (const auto& c : cases) {
    auto conn = app();
    ASSERT_TRUE(conn);
    play_buttonless(c.answer, c.drop);
    EXPECT_EQ(text(run(enter_bootloader(*conn))), c.result) << int(c.answer.size());
  }
}

// The first block: the link is lost while the jump write is unconfirmed.
TEST_F(DfuButtonlessTest, LossWhileWritingAndBothDeadlines) {
  {
    auto c = app();
    central_->script(op::kWrite, Outcome::never());
    auto p = begin(enter_bootloader(*c));
    central_->drop_link(kAppId);
    drain();
    ASSERT_TRUE(p.done());
    EXPECT_EQ(text(p.get()), "DFU device disconnected before buttonless write completed");
    EXPECT_TRUE(c->is_closed());
  }
  {
    // The write never confirms, so the 5000 ms buttonless limit fires during the write.
    auto c = app({.buttonlessTimeoutMs = 5000});
    central_->script(op::kWrite, Outcome::never());
    auto p = begin(enter_bootloader(*c));
    advance_ms(4999);
    EXPECT_FALSE(p.done());
    advance_ms(1);
    ASSERT_TRUE(p.done());
    EXPECT_EQ(text(p.get()), "buttonless DFU deadline exceeded (5000ms) while writing jump request");
  }
  {
    // One deadline covers the write and the wait.
    auto c = app({.buttonlessTimeoutMs = 5000});
    central_->script(op::kWrite, Outcome::delayed(std::chrono::milliseconds(3000)));
    play_buttonless({0x20, 0x01, 0x01}, false);  // success, but the ring never restarts
    auto p = begin(enter_bootloader(*c));
    advance_ms(4999);
    EXPECT_FALSE(p.done());
    advance_ms(1);
    ASSERT_TRUE(p.done());
    EXPECT_EQ(text(p.get()), "timed out waiting for device disconnect (5000ms, buttonless jump did not complete)");
  }
}

// The ring answers and restarts before the confirmation of the jump request's write reaches us:
// the answer queued before the loss decides the jump, as it does once the write has completed.
TEST_F(DfuButtonlessTest, LossWhileWritingReadsTheAnswerQueuedBeforeIt) {
  // Each answer is notified after the unconfirmed write and just before the loss. It is judged by
  // the same rules as a completed write's answer. Without a matching answer, the text reports a
  // loss during the write.
  const struct {
    Bytes answer;  // queued on the buttonless characteristic just before the loss; none when empty
    std::string result;
  } cases[] = {
      {{0x20, 0x01, 0x01}, "ok"},
      {{0x20, 0x01, 0x02}, "buttonless request rejected (result=2)"},
      {{0x20, 0x01}, "buttonless request rejected (result=-1)"},
      {{0x20, 0x02, 0x01}, "DFU device disconnected before buttonless write completed"},  // not its answer
      {{}, "DFU device disconnected before buttonless write completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    auto conn = app();
    ASSERT_TRUE(conn);
    central_->script(op::kWrite, Outcome::never());  // the write's confirmation never comes
    auto p = begin(enter_bootloader(*conn));
    ASSERT_EQ(central_->count(op::kWrite), 1u);  // the jump request is out, unconfirmed
    ASSERT_FALSE(p.done());
    if (!c.answer.empty()) central_->notify(kAppId, dfu_buttonless_uuid(), c.answer);
    central_->drop_link(kAppId);
    drain();
    ASSERT_TRUE(p.done());
    EXPECT_EQ(text(p.get()), c.result);
    EXPECT_TRUE(conn->is_closed());
    // Calls are cleared so the next case starts from a clean record on the same central.
    central_->clear_calls();
  }
}

// A bootloader connection has nothing to jump from, so the request is refused before anything is
// written.
TEST_F(DfuButtonlessTest, WrongModeLostLinkAndFailedSteps) {
  auto boot = transport_connect(kBootId);
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(text(run(enter_bootloader(**boot))), "already in bootloader mode, jumpToBootloader is not needed");

  auto c = app({.gattOperationTimeoutMs = 300});
  // The subscription never answers and is cut off by the 300 ms GATT limit.
  central_->script(op::kSubscribe, Outcome::never());
  auto p = begin(enter_bootloader(*c));
  advance_ms(300);
  ASSERT_TRUE(p.done());
  EXPECT_EQ(text(p.get()), "timed out subscribing to buttonless DFU (300ms)");

  // A failed write's text is returned as it stands.
  central_->script(op::kWrite, Outcome::fail(CentralErrorKind::Other, "write refused"));
  EXPECT_EQ(text(run(enter_bootloader(*c))), "write refused");

  // Once the link is gone, enter_bootloader fails with the connection-lost text.
  central_->drop_link(kAppId);
  drain();
  EXPECT_EQ(text(run(enter_bootloader(*c))), "DFU connection lost");
}

// ---- disconnect ----

TEST_F(DfuTransportTest, DisconnectCases) {
  auto r = transport_connect(kBootId);
  ASSERT_TRUE(r.ok());
  BleDfuConnection& c = **r;
  central_->script(op::kDisconnect, Outcome::fail(CentralErrorKind::Other, "refused"));
  EXPECT_EQ(text(run(dfu_transport_disconnect(c))), "refused");
  EXPECT_TRUE(c.disconnect_failed().load());
  EXPECT_FALSE(c.is_closed());

  // A later successful disconnect closes the connection and clears the failure flag. A third call
  // returns at once without asking the central.
  EXPECT_TRUE(run(dfu_transport_disconnect(c)).ok());
  EXPECT_TRUE(c.is_closed());
  EXPECT_FALSE(c.disconnect_failed().load());
  central_->clear_calls();
  EXPECT_TRUE(run(dfu_transport_disconnect(c)).ok());  // twice: at once
  EXPECT_EQ(central_->count(op::kDisconnect), 0u);

  // This connection gets a 400 ms limit, so a disconnect that never answers ends at 400 ms.
  auto r2 = transport_connect(kBoot2Id, {.gattOperationTimeoutMs = 400});
  ASSERT_TRUE(r2.ok());
  central_->script(op::kDisconnect, Outcome::never());
  auto slow = begin(dfu_transport_disconnect(**r2));
  advance_ms(400);
  ASSERT_TRUE(slow.done());
  EXPECT_EQ(text(slow.get()), "timed out disconnecting DFU connection (400ms)");

  // A link lost on its own: marked closed without asking the device.
  central_->drop_link(kBoot2Id);
  drain();
  central_->clear_calls();
  auto waited = ring::test::start(ctx_, wait_link_lost(**r2));
  drain();
  EXPECT_TRUE(waited->succeeded());
  EXPECT_TRUE((*r2)->is_closed());
  EXPECT_TRUE(run(dfu_transport_disconnect(**r2)).ok());
  EXPECT_EQ(central_->count(op::kDisconnect), 0u);
}

// ---- the link ----

TEST_F(DfuTransportTest, LinkReadsWritesAndLoss) {
  // A 250 ms GATT limit bounds each write below.
  auto r = transport_connect(kBootId, {.gattOperationTimeoutMs = 250});
  ASSERT_TRUE(r.ok());
  DfuTransport transport(dfu_);
  std::unique_ptr<DfuLink> link = transport.make_link(**r);

  central_->clear_calls();
  // Control writes go with response and data writes without, each to its own characteristic.
  EXPECT_TRUE(run(link->write_control({0x06, 0x01})).ok());
  EXPECT_TRUE(run(link->write_data({0xAA, 0xBB})).ok());
  const std::string cp(dfu_gatt::kControlPointUuid), pk(dfu_gatt::kPacketUuid);
  EXPECT_EQ(central_->calls(),
            (std::vector<std::string>{"write " + cp + " 0601 with-response", "write " + pk + " aabb without-response"}));

  central_->script(op::kWrite, Outcome::never());
  auto w = begin(link->write_control({0x03}));
  advance_ms(250);
  ASSERT_TRUE(w.done());
  EXPECT_EQ(text(w.get()), "DFU control point write timed out (250ms)");
  central_->script(op::kWrite, Outcome::never());
  auto d = begin(link->write_data({0x03}));
  advance_ms(250);
  ASSERT_TRUE(d.done());
  EXPECT_EQ(text(d.get()), "DFU data write timed out (250ms)");

  // A read with no response pending times out at its own 1000 ms, not at the 250 ms GATT limit.
  auto read = begin(link->read_response(1000));
  advance_ms(999);
  EXPECT_FALSE(read.done());
  advance_ms(1);
  ASSERT_TRUE(read.done());
  EXPECT_EQ(text(read.get()), "DFU control point response timed out (1000ms)");

  auto answered = begin(link->read_response(1000));
  central_->notify(kBootId, dfu_control_point_uuid(), {0x60, 0x06, 0x01});
  drain();
  ASSERT_TRUE(answered.done());
  EXPECT_EQ(answered.get().value(), (Bytes{0x60, 0x06, 0x01}));

  // A stale 0x01 queued earlier is dropped by clear_responses. The next read sees only what
  // arrives after it.
  central_->notify(kBootId, dfu_control_point_uuid(), {0x01});
  drain();
  link->clear_responses();
  central_->notify(kBootId, dfu_control_point_uuid(), {0x60, 0x03, 0x01});
  central_->drop_link(kBootId);  // the response came before the loss
  drain();
  // A response queued before the loss is still returned. Only after it does every read and write
  // fail with the connection-lost text.
  EXPECT_EQ(run(link->read_response(1000)).value(), (Bytes{0x60, 0x03, 0x01}));
  EXPECT_EQ(text(run(link->read_response(1000))), "DFU connection lost");
  EXPECT_EQ(text(run(link->write_control({0x04}))), "DFU connection lost");
  EXPECT_EQ(text(run(link->write_data({0x04}))), "DFU connection lost");
}

// A read already waiting ends with the loss instead of at its 20000 ms limit, and the connection
// is marked closed.
TEST_F(DfuTransportTest, WaitingReadSeesTheLoss) {
  auto r = transport_connect(kBootId);
  ASSERT_TRUE(r.ok());
  DfuTransport transport(dfu_);
  auto link = transport.make_link(**r);
  auto read = begin(link->read_response(20000));
  central_->drop_link(kBootId);
  drain();
  ASSERT_TRUE(read.done());
  EXPECT_EQ(text(read.get()), "DFU connection lost");
  EXPECT_TRUE((*r)->is_closed());
}

// The bootloader answers its last Execute and drops the link as it restarts: the loss counts
// only once that answer has been read, so a finished transfer is not reported as interrupted.
TEST_F(DfuTransportTest, LossAfterAnUnreadAnswerCountsOnceTheAnswerIsRead) {
  // The answer arrived before the drop and is unread, so waiting for the loss does not finish yet.
  // It finishes only once read_response has taken that answer.
  auto r = transport_connect(kBootId);
  ASSERT_TRUE(r.ok());
  DfuTransport transport(dfu_);
  auto link = transport.make_link(**r);
  central_->notify(kBootId, dfu_control_point_uuid(), {0x60, 0x04, 0x01});
  central_->drop_link(kBootId);
  drain();
  auto lost = ring::test::start(ctx_, transport.wait_link_lost(**r));
  drain();
  EXPECT_FALSE(lost->done);
  EXPECT_EQ(run(link->read_response(1000)).value(), (Bytes{0x60, 0x04, 0x01}));
  drain();
  EXPECT_TRUE(lost->succeeded());
  EXPECT_TRUE((*r)->is_closed());

  // Stale values cleared by the transfer count as read too.
  auto r2 = transport_connect(kBoot2Id);
  ASSERT_TRUE(r2.ok());
  auto link2 = transport.make_link(**r2);
  central_->notify(kBoot2Id, dfu_control_point_uuid(), {0x60, 0x03, 0x01});
  central_->drop_link(kBoot2Id);
  drain();
  auto lost2 = ring::test::start(ctx_, transport.wait_link_lost(**r2));
  drain();
  EXPECT_FALSE(lost2->done);
  link2->clear_responses();
  drain();
  EXPECT_TRUE(lost2->succeeded());
}

// ---- a whole run over the bootloader model ----

TEST_F(DfuTransportTest, RunThroughTheButtonlessJumpToTheBootloaderModel) {
  // A 9000-byte image and a 140-byte init packet, packed into one application package.
  const Bytes firmware = firmware_bytes(9000, 3);
  const Bytes init = firmware_bytes(140, 9);
  const Bytes package = ring::test::write_zip(ring::test::application_package(firmware, init));

  // The ring jumps, and its bootloader appears under another identifier.
  jump_to_bootloader_on_entry(central_);
  BootloaderPeer peer(central_, kBootId, {{"imageLength", firmware.size()}});

  NordicDfuConfig config;
  config.deviceId = kAppText;
  // A 100 ms window ends the bootloader scan soon after the first time it sees kBootId.
  config.scanStabilityWindowMs = 100;
  auto transport = std::make_shared<DfuTransport>(dfu_);
  std::vector<std::string> phases;
  auto p = begin(NordicDfuBackend::run(config, *transport, package, [&](const OtaProgress& pr) {
    if (phases.empty() || phases.back() != pr.phase) phases.push_back(pr.phase);
  }));
  central_->advertise(kAppId);
  drain();
  // Up to 400 steps of 50 ms, 20000 ms in all. kBootId is advertised at every step, so each scan
  // in the run sees it whenever that scan starts.
  for (int i = 0; i < 400 && !p.done(); ++i) {
    central_->advertise(kBootId);
    advance_ms(50);
  }
  ASSERT_TRUE(p.done());
  EXPECT_EQ(text(p.get()), "ok");
  // The model received exactly the package's image and init packet, and the run left no scan or
  // scan task running.
  EXPECT_EQ(peer.model().image(), firmware);
  EXPECT_EQ(peer.model().init_packet(), init);
  EXPECT_EQ(phases, (std::vector<std::string>{"zip-parse", "connect", "enter-bootloader", "scan-bootloader",
                                              "init-packet", "firmware", "reboot"}));
  EXPECT_FALSE(central_->scanning());
  EXPECT_FALSE(dfu_->has_scan_task());
}

}  // namespace
}  // namespace ring::ble::testing
