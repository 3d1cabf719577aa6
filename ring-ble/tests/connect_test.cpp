// The connect procedure: steps, limits, discovery, cancellation and characteristics.
#include "ring-ble/tests/link_fixture.h"

namespace ring::ble::testing {
namespace {

// The ring is already cached, so no scan runs: the steps are connect, service discovery,
// notification stream and RX subscribe. The 2000 ms pause sits between connect and discovery, so
// the result lands at 2000 ms, not at 1999.
TEST_F(LinkTest, ConnectToACachedRingRunsEveryStepInOrder) {
  create();
  central_->advertise(kRingId);
  drain();
  central_->clear_calls();
  auto r = begin(transport_->connect(kRingIdText, 7));
  EXPECT_FALSE(r.done());  // the pause before service discovery
  advance_ms(1999);
  EXPECT_FALSE(r.done());
  advance_ms(1);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "ok");
  const std::vector<std::string> expected = {
      "connect " + kRingIdText,
      "discover_services " + kRingIdText,
      "notifications " + kRingIdText,
      "subscribe " + ring_rx_uuid().to_string(),
  };
  EXPECT_EQ(central_->calls(), expected);  // no scan: the cache held the ring
  EXPECT_TRUE(central_->connected(kRingId));
  // The session is read under its mutex. The link token given to connect (7) is stored next to the
  // device id.
  std::lock_guard lock(transport_->session()->mutex);
  EXPECT_EQ(transport_->session()->connected_device_id, kRingIdText);
  EXPECT_EQ(transport_->session()->link_token, 7u);
}

TEST_F(LinkTest, EveryConnectStepHasItsLimitAndText) {
  struct Case {
    const char* name;
    const char* never_op;    // the operation that never completes
    bool cached;             // the ring is in the cache before connecting
    std::uint64_t wait_ms;   // time to reach the step, then its limit runs
    const char* expected;
    bool cleanup;            // the clean-up disconnect runs
  };
  // Discovery and GATT connect start at once, so their 10000 ms limit ends at 10000. Service
  // discovery and subscribe start only after the 2000 ms pause, so they end at 2000 + 10000. Only
  // rows that reached a connection run the clean-up disconnect.
  const Case cases[] = {
      {"discovery", nullptr, false, 0, "timed out discovering target BLE device (10000ms): " "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false},
      {"gatt connect", op::kConnect, true, 0, "timed out connecting to BLE device (10000ms): " "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
      {"services", op::kDiscoverServices, true, 2000, "timed out discovering GATT services (10000ms): " "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
      {"subscribe", op::kSubscribe, true, 2000, "timed out subscribing to the RX characteristic (10000ms): " "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create();
    if (c.cached) {
      central_->advertise(kRingId);
      drain();
    }
    if (c.never_op) central_->script(c.never_op, Outcome::never());
    central_->clear_calls();
    auto r = begin(transport_->connect(kRingIdText, 1));
    if (c.wait_ms) advance_ms(c.wait_ms);
    advance_ms(9999);
    EXPECT_FALSE(r.done());
    advance_ms(1);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(text(r.get()), c.expected);
    EXPECT_EQ(central_->count(op::kDisconnect), c.cleanup ? 1u : 0u);
    // Whichever step timed out, the peripheral record and the session's device id are cleared.
    EXPECT_FALSE(transport_->has_peripheral());
    std::lock_guard lock(transport_->session()->mutex);
    EXPECT_FALSE(transport_->session()->connected_device_id.has_value());
  }
  // The adapter-ready wait has its own limit and text.
  create();
  // An Unknown adapter makes connect wait for readiness first, which has its own 8000 ms limit.
  central_->set_state(AdapterState::Unknown);
  drain();
  auto r = begin(transport_->connect(kRingIdText, 1));
  advance_ms(8000);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "timed out waiting for Bluetooth adapter to become ready (8000ms)");
}

TEST_F(LinkTest, ZeroLimitsMeanNoLimitAndNoPause) {
  // The pause and the step limit are both zero here; readiness keeps 8000 ms.
  create({0, 8000, 0});
  central_->advertise(kRingId);
  drain();
  // A one-hour connect would pass any step limit. Here it completes at 3 600 000 ms, and the
  // result follows at the same instant because there is no pause.
  central_->script(op::kConnect, Outcome::delayed(std::chrono::milliseconds(3'600'000)));
  auto r = begin(transport_->connect(kRingIdText, 1));
  advance_ms(3'599'999);
  EXPECT_FALSE(r.done());
  advance_ms(1);  // the connect completes; discovery follows without a pause
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "ok");
}

// An uncached target makes connect run its own scan. Other ids are ignored, and the scan stops as
// soon as the target appears, so there is exactly one start and one stop.
TEST_F(LinkTest, DiscoveryScansForAnUncachedTargetAndStopsItsOwnScan) {
  create();
  auto r = begin(transport_->connect(kRingIdText, 3));
  EXPECT_TRUE(central_->scanning());
  central_->advertise(kOtherId);  // someone else: ignored
  central_->advertise(kRingId);
  drain();
  EXPECT_FALSE(central_->scanning());  // stopped as soon as the target was found
  advance_ms(2000);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "ok");
  EXPECT_EQ(central_->count(op::kStartScan), 1u);
  EXPECT_EQ(central_->count(op::kStopScan), 1u);
}

// A scan started through start_scan is reused: discovery issues no start or stop of its own. The
// target never advertises, so the attempt times out and the holder's scan stays on.
TEST_F(LinkTest, DiscoveryDuringAHolderScanLeavesThatScanAlone) {
  create();
  ASSERT_EQ(text(run(transport_->start_scan(nullptr))), "ok");
  central_->clear_calls();
  auto r = begin(transport_->connect(kRingIdText, 3));
  advance_ms(10000);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "timed out discovering target BLE device (10000ms): " + kRingIdText);
  EXPECT_EQ(central_->count(op::kStartScan), 0u);
  EXPECT_EQ(central_->count(op::kStopScan), 0u);
  EXPECT_TRUE(central_->scanning());
}

TEST_F(LinkTest, DiscoveryFailures) {
  create();
  // The target is found but the connect's own scan does not stop in time.
  central_->script(op::kStopScan, Outcome::never());
  auto r = begin(transport_->connect(kRingIdText, 1));
  central_->advertise(kRingId);
  drain();
  advance_ms(10000);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "timed out stopping owned BLE scan");

  // The adapter refuses the scan.
  transport_->adapter_events().cache->clear();
  // A TimedOut refusal surfaces through classification as GattTransient.
  central_->script(op::kStartScan, Outcome::fail(CentralErrorKind::TimedOut, "busy"));
  EXPECT_EQ(text(run(transport_->connect(kRingIdText, 1))), "GattTransient: busy");

  // The discovery reader falls behind: the attempt fails with the count it lost.
  auto lagging = begin(transport_->connect(kRingIdText, 1));
  // 140 advertisements in one drain overrun the discovery reader. The reported 12 is 140 − 128,
  // which fits a backlog of 128 events, and the lagging attempt also stops its scan.
  for (int i = 0; i < 140; ++i) central_->advertise(kOtherId);
  drain();
  ASSERT_TRUE(lagging.done());
  EXPECT_EQ(text(lagging.get()), "BLE discover events backlogged, dropped 12 advertisements");
  EXPECT_FALSE(central_->scanning());
}

TEST_F(LinkTest, PendingScanErrorIsReturnedOnlyForAnUncachedTarget) {
  create();
  transport_->set_scan_error_listener(nullptr);
  ASSERT_EQ(text(run(transport_->start_scan(nullptr))), "ok");
  // With no scan-error listener, the lagging holder scan keeps its error pending. 129
  // advertisements lag by one, so the error reports 1 dropped.
  for (int i = 0; i < 129; ++i) central_->advertise(kOtherId);
  drain();  // the scan lagged by one and ended itself
  // Although the scan has ended, the advertisement still reaches the event hub and caches the
  // ring.
  central_->advertise(kRingId);
  drain();
  // Cached target: connects, and the error stays pending.
  auto cached = begin(transport_->connect(kRingIdText, 1));
  advance_ms(2000);
  ASSERT_TRUE(cached.done());
  EXPECT_EQ(text(cached.get()), "ok");
  EXPECT_EQ(text(run(transport_->disconnect())), "ok");
  // Uncached target: the error comes back at once, once.
  transport_->adapter_events().cache->clear();
  // Only a connect that must scan returns the pending error. Returning it consumes it, so the next
  // uncached connect scans normally.
  EXPECT_EQ(text(run(transport_->connect(kRingIdText, 2))), "BLE scan events backlogged, dropped 1 advertisements");
  auto next = begin(transport_->connect(kRingIdText, 3));
  central_->advertise(kRingId);
  drain();
  advance_ms(2000);
  ASSERT_TRUE(next.done());
  EXPECT_EQ(text(next.get()), "ok");
}

TEST_F(LinkTest, MissingOrUnsuitableCharacteristics) {
  struct Case {
    const char* name;
    std::vector<Characteristic> characteristics;
    std::string expected;
  };
  const std::string tx = ring_tx_uuid().to_string();
  const std::string rx = ring_rx_uuid().to_string();
  const Case cases[] = {
      {"no TX", {ring_characteristics()[0], ring_characteristics()[2]}, "TX write characteristic not found"},
      {"no RX", {ring_characteristics()[0], ring_characteristics()[1]}, "RX notify characteristic not found"},
      {"TX in another service",
       {{ring_tx_uuid(), uuid("180d"), char_props::kWriteWithoutResponse, {}}, ring_characteristics()[2]},
       "TX write characteristic not found"},
      {"TX written with response only", ring_characteristics(char_props::kWrite, char_props::kNotify),
       "characteristic does not support write-without-response: " + tx},
      {"RX cannot notify", ring_characteristics(char_props::kWriteWithoutResponse, char_props::kRead),
       "characteristic does not support notify/indicate: " + rx},
      {"RX indicates only", ring_characteristics(char_props::kWriteWithoutResponse, char_props::kIndicate), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create();
    central_->set_characteristics(kRingId, c.characteristics);
    central_->advertise(kRingId);
    drain();
    central_->clear_calls();
    auto r = begin(transport_->connect(kRingIdText, 1));
    advance_ms(2000);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(text(r.get()), c.expected);
    // Each rejection comes after connect and before subscribe, so the clean-up disconnect runs and
    // nothing is subscribed.
    if (c.expected != "ok") {
      EXPECT_EQ(central_->count(op::kDisconnect), 1u);  // the clean-up ran
      EXPECT_EQ(central_->count(op::kSubscribe), 0u);
      EXPECT_FALSE(central_->connected(kRingId));
    }
  }
}

TEST_F(LinkTest, CancelSignalEndsTheProcedureAtItsNextWait) {
  create();
  central_->advertise(kRingId);
  drain();
  central_->script(op::kDiscoverServices, Outcome::never());
  auto [signal, token] = async::cancel_signal();
  // establish_session takes a cancel token. Raising it while service discovery hangs ends the
  // attempt at that wait.
  auto r = begin(transport_->establish_session(kRingIdText, 5, token));
  advance_ms(2000);
  EXPECT_FALSE(r.done());
  signal.raise();
  drain();
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "GATT connection attempt was cancelled");
  // establish_session leaves the clean-up to its caller: the peripheral is still recorded.
  EXPECT_TRUE(transport_->has_peripheral());
  EXPECT_EQ(text(run(transport_->disconnect())), "ok");
  EXPECT_FALSE(central_->connected(kRingId));

  // A signal already raised, or whose sender is gone, counts as raised at once.
  auto [gone, gone_token] = async::cancel_signal();
  // A closed sender counts as raised, so this attempt ends with the same cancelled text.
  gone.close();
  EXPECT_EQ(text(run(transport_->establish_session(kRingIdText, 6, gone_token))),
            "GATT connection attempt was cancelled");
}

TEST_F(LinkTest, AbandonedConnectStopsItsOwnScanInTheBackground) {
  create();
  auto r = begin(transport_->connect(kRingIdText, 1));
  EXPECT_TRUE(central_->scanning());
  // Aborting the connect while its scan runs delivers no result, yet the scan it owns is still
  // stopped in the background.
  r.probe->abort();
  drain();
  EXPECT_TRUE(r.probe->done);
  EXPECT_FALSE(r.done());
  EXPECT_FALSE(central_->scanning());
  // The transport stays usable.
  central_->advertise(kRingId);
  drain();
  auto again = begin(transport_->connect(kRingIdText, 2));
  advance_ms(2000);
  ASSERT_TRUE(again.done());
  EXPECT_EQ(text(again.get()), "ok");
}

TEST_F(LinkTest, LinkDroppingMidConnectCancelsTheAttempt) {
  create();
  central_->advertise(kRingId);
  drain();
  auto gate = std::make_shared<Gate>(ctx_.get_executor());
  // The gate holds service discovery open so the link can drop in between. Opening the gate
  // afterwards shows that a late discovery result does not revive the attempt.
  central_->script(op::kDiscoverServices, Outcome::held(gate));
  auto r = begin(transport_->connect(kRingIdText, 9));
  advance_ms(2000);
  central_->drop_link(kRingId);
  drain();
  gate->open();  // discovery completes after the link is gone
  drain();
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "GATT connection attempt was cancelled");
  // The loss listener received this attempt's link token, 9.
  EXPECT_EQ(lost_, (std::vector<std::optional<std::uint64_t>>{9}));
  EXPECT_FALSE(transport_->has_peripheral());
  // The watcher already saw the loss: the clean-up does not ask the central again.
  EXPECT_EQ(central_->count(op::kDisconnect), 0u);
}

TEST_F(LinkTest, CleanupFailureIsAppendedToTheFirstFailure) {
  create();
  central_->advertise(kRingId);
  drain();
  central_->set_characteristics(kRingId, {});
  // Empty characteristics make the TX lookup fail, and then the clean-up disconnect fails too. Its
  // classified text is appended after the first error rather than replacing it.
  central_->script(op::kDisconnect, Outcome::fail(CentralErrorKind::PermissionDenied, "no"));
  auto r = begin(transport_->connect(kRingIdText, 1));
  advance_ms(2000);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "TX write characteristic not found; GATT connect cleanup failed: PermissionDenied: no");
}

TEST_F(LinkTest, SecondConnectEndsTheFirstLinkWithoutReportingIt) {
  create();
  connect_ring(1);
  central_->notify(kRingId, ring_rx_uuid(), {0x01});
  drain();
  ASSERT_EQ(notified_.size(), 1u);
  // Connecting again while linked disconnects the first link itself, so the loss listener is not
  // called for it.
  auto r = begin(transport_->connect(kRingIdText, 2));
  advance_ms(2000);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "ok");
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(central_->count(op::kDisconnect), 1u);
  central_->notify(kRingId, ring_rx_uuid(), {0x02});
  drain();
  // Exactly once: the first link's forwarder is gone, only the new one delivers.
  EXPECT_EQ(notified_, (std::vector<std::vector<std::uint8_t>>{{0x01}, {0x02}}));
  central_->drop_link(kRingId);
  drain();
  // Only the current link's token, 2, is reported when the link drops.
  EXPECT_EQ(lost_, (std::vector<std::optional<std::uint64_t>>{2}));
}

}  // namespace
}  // namespace ring::ble::testing
