// An established link: writes, notifications, losses, disconnect and close.
#include "ring-ble/tests/link_fixture.h"

namespace ring::ble::testing {
namespace {

std::string rssi_text(const RssiResult& r) { return r.ok() ? "reading" : r.error().to_string(); }

TEST_F(LinkTest, WritesAndRssiOnEachLinkState) {
  create();
  const std::vector<std::uint8_t> frame = {0xA1, 0x02, 0x03};
  EXPECT_EQ(text(run(transport_->write_command(frame))),
            "not connected or TX characteristic not found, cannot write command");
  EXPECT_EQ(rssi_text(run(transport_->read_rssi())), "not connected, cannot read RSSI");

  connect_ring();
  central_->clear_calls();
  EXPECT_EQ(text(run(transport_->write_command(frame))), "ok");
  EXPECT_EQ(central_->calls(),
            std::vector<std::string>{"write " + ring_tx_uuid().to_string() + " a10203 without-response"});
  auto rssi = run(transport_->read_rssi());
  ASSERT_FALSE(rssi.ok());
  EXPECT_EQ(rssi.error().kind, TransportErrorKind::Unsupported);
  EXPECT_EQ(rssi.error().message.rfind("underlying transport does not support live RSSI", 0), 0u);

  central_->script(op::kWrite, Outcome::fail(CentralErrorKind::NotConnected, "gone"));
  EXPECT_EQ(text(run(transport_->write_command(frame))), "SessionInvalid: gone");

  // Lost: the connected id is cleared, the link fields stay until the next teardown.
  central_->drop_link(kRingId);
  drain();
  EXPECT_TRUE(transport_->has_peripheral());
  EXPECT_EQ(text(run(transport_->write_command(frame))),
            "not connected or TX characteristic not found, cannot write command");
}

TEST_F(LinkTest, NotificationsReachTheListenerOnlyFromRxOfTheCurrentLink) {
  create();
  connect_ring(4);
  central_->notify(kRingId, ring_rx_uuid(), {0x01, 0x02});
  central_->notify(kRingId, ring_tx_uuid(), {0xEE});           // another characteristic
  central_->notify(kRingId, uuid("2a19"), {0xEF});             // another service's
  central_->notify(kRingId, ring_rx_uuid(), {0x03});
  drain();
  EXPECT_EQ(notified_, (std::vector<std::vector<std::uint8_t>>{{0x01, 0x02}, {0x03}}));

  // A second listener replaces the first.
  std::vector<std::vector<std::uint8_t>> second;
  transport_->set_notify_listener([&](std::vector<std::uint8_t> b) { second.push_back(std::move(b)); });
  central_->notify(kRingId, ring_rx_uuid(), {0x04});
  drain();
  EXPECT_EQ(notified_.size(), 2u);
  EXPECT_EQ(second.size(), 1u);

  // No listener: dropped, and the link stays up.
  transport_->set_notify_listener(nullptr);
  central_->notify(kRingId, ring_rx_uuid(), {0x05});
  drain();
  EXPECT_EQ(text(run(transport_->write_command(std::vector<std::uint8_t>{0x01}))), "ok");

  // After a loss, whatever the stale link still delivers is dropped.
  transport_->set_notify_listener([&](std::vector<std::uint8_t> b) { second.push_back(std::move(b)); });
  central_->drop_link(kRingId);
  drain();
  central_->notify(kRingId, ring_rx_uuid(), {0x06});
  drain();
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(LinkTest, NotificationsOfAnOvertakenAttemptAreDropped) {
  create();
  connect_ring(1);
  // A new connect starts (raising the attempt counter) and waits for the adapter while the first
  // link's forwarder still runs.
  central_->set_state(AdapterState::Unknown);
  drain();
  auto r = begin(transport_->connect(kRingIdText, 2));
  central_->notify(kRingId, ring_rx_uuid(), {0x07});
  drain();
  EXPECT_TRUE(notified_.empty());
  central_->set_state(AdapterState::PoweredOn);
  drain();
  advance_ms(2000);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(text(r.get()), "ok");
  central_->notify(kRingId, ring_rx_uuid(), {0x08});
  drain();
  EXPECT_EQ(notified_, (std::vector<std::vector<std::uint8_t>>{{0x08}}));
}

TEST_F(LinkTest, OwnDisconnectIsSwallowedAndALossIsReportedOnceWithItsToken) {
  create();
  connect_ring(41);
  central_->clear_calls();
  auto gate = std::make_shared<Gate>(ctx_.get_executor());
  central_->script(op::kDisconnect, Outcome::held(gate));
  auto own = begin(transport_->disconnect());
  {
    // The release is registered before the central is asked for it.
    std::lock_guard lock(transport_->session()->mutex);
    auto& expected = transport_->session()->expected_disconnects;
    ASSERT_EQ(expected.count(kRingIdText), 1u);
    EXPECT_EQ(expected.at(kRingIdText), 1u);
  }
  gate->open();
  drain();  // the central releases the ring and reports the device as disconnected
  ASSERT_TRUE(own.done());
  EXPECT_EQ(text(own.get()), "ok");
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(central_->calls(), (std::vector<std::string>{"unsubscribe " + ring_rx_uuid().to_string(),
                                                         "disconnect " + kRingIdText}));
  EXPECT_FALSE(transport_->has_peripheral());
  {
    std::lock_guard lock(transport_->session()->mutex);
    EXPECT_TRUE(transport_->session()->expected_disconnects.empty());
  }

  connect_ring(42);
  // A disconnect of another device changes nothing.
  AdapterEvent other;
  other.kind = AdapterEvent::Kind::DeviceDisconnected;
  other.id = kOtherId;
  central_->emit(other);
  drain();
  EXPECT_TRUE(lost_.empty());

  central_->drop_link(kRingId);
  central_->drop_link(kRingId);  // a repeated report of the same loss
  drain();
  EXPECT_EQ(lost_, (std::vector<std::optional<std::uint64_t>>{42}));

  // The loss was seen: the teardown does not ask the central to release the peripheral again.
  central_->clear_calls();
  EXPECT_EQ(text(run(transport_->disconnect())), "ok");
  EXPECT_TRUE(central_->calls().empty());
  EXPECT_FALSE(transport_->has_peripheral());
}

TEST_F(LinkTest, AReleaseConfirmedAfterTheNextConnectToTheSameRingIsNoLoss) {
  create();
  connect_ring(50);
  // The second connect releases the first link; the central confirms that release only once the
  // new link is up.
  central_->hold_release_events(true);
  connect_ring(51);
  central_->hold_release_events(false);
  central_->emit_held_releases();
  drain();
  EXPECT_TRUE(lost_.empty());
  {
    std::lock_guard lock(transport_->session()->mutex);
    EXPECT_TRUE(transport_->session()->expected_disconnects.empty());
  }
  // A real loss of the new link is still reported, with its token.
  central_->drop_link(kRingId);
  drain();
  EXPECT_EQ(lost_, (std::vector<std::optional<std::uint64_t>>{51}));
}

TEST_F(LinkTest, DisconnectWithoutALinkReleasesNothing) {
  create();
  central_->clear_calls();
  EXPECT_EQ(text(run(transport_->disconnect())), "ok");
  EXPECT_TRUE(central_->calls().empty());
  EXPECT_TRUE(lost_.empty());
}

TEST_F(LinkTest, TeardownLimitsAndFailures) {
  struct Case {
    const char* name;
    const char* op;
    Outcome outcome;
    const char* expected;
    bool link_kept;
  };
  const Case cases[] = {
      {"unsubscribe never ends", op::kUnsubscribe, Outcome::never(),
       "timed out unsubscribing from GATT notification (10000ms)", false},
      {"unsubscribe refused", op::kUnsubscribe, Outcome::fail(CentralErrorKind::Other, "busy"), "busy", false},
      {"disconnect never ends", op::kDisconnect, Outcome::never(), "timed out disconnecting the GATT link (10000ms)",
       true},
      {"device already gone", op::kDisconnect, Outcome::fail(CentralErrorKind::DeviceNotFound, "gone"), "ok", false},
      {"disconnect refused", op::kDisconnect, Outcome::fail(CentralErrorKind::PermissionDenied, "no"),
       "PermissionDenied: no", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create();
    connect_ring();
    central_->clear_calls();
    central_->script(c.op, c.outcome);
    auto r = begin(transport_->disconnect());
    advance_ms(10000);
    advance_ms(10000);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(text(r.get()), c.expected);
    EXPECT_EQ(central_->count(op::kDisconnect), 1u);  // every step runs regardless
    EXPECT_EQ(transport_->has_peripheral(), c.link_kept);
    EXPECT_TRUE(lost_.empty());
  }
}

TEST_F(LinkTest, CloseRunsEveryStepAndReportsTheFirstFailure) {
  create();
  transport_->set_scan_error_listener(nullptr);
  std::vector<ScanDevice> seen;
  ASSERT_EQ(text(run(transport_->start_scan(nullptr))), "ok");
  for (int i = 0; i < 131; ++i) central_->advertise(kOtherId);
  drain();  // a pending scan error: 3 lost
  connect_ring(5);
  central_->clear_calls();

  auto r = run(transport_->close());
  EXPECT_EQ(text(r), "BLE scan events backlogged, dropped 3 advertisements");
  EXPECT_EQ(central_->calls(), (std::vector<std::string>{"stop_scan", "unsubscribe " + ring_rx_uuid().to_string(),
                                                         "disconnect " + kRingIdText}));
  EXPECT_EQ(central_->event_stream_count(), 0u);  // the adapter event task has ended
  EXPECT_EQ(transport_->adapter_events().cache->size(), 0u);
  EXPECT_FALSE(transport_->has_peripheral());

  // Afterwards no listener is called: the slots are empty and the tasks are gone.
  central_->advertise(kRingId);
  central_->drop_link(kRingId);
  drain();
  EXPECT_TRUE(lost_.empty());

  // A second close asks the adapter to stop once more, finds nothing else, and succeeds.
  central_->clear_calls();
  EXPECT_EQ(text(run(transport_->close())), "ok");
  EXPECT_EQ(central_->calls(), std::vector<std::string>{"stop_scan"});
}

TEST_F(LinkTest, CloseReleasesTheListeners) {
  create();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  transport_->set_notify_listener([token](std::vector<std::uint8_t>) {});
  transport_->set_disconnect_listener([token](std::optional<std::uint64_t>) {});
  transport_->set_scan_error_listener(std::make_shared<std::function<void(std::string)>>([token](std::string) {}));
  token.reset();
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(text(run(transport_->close())), "ok");
  EXPECT_TRUE(alive.expired());
}

// The adapter going away as a whole, whether or not its central reports the link's own
// disconnect: the link is lost once, with its token, and nothing is left to release or stop.
TEST_F(LinkTest, TheAdapterGoingAwayLosesTheLinkAndTheLinkComesBackWithIt) {
  struct Case {
    const char* name;
    bool stream_ends;  // else the adapter is powered off and on again
    bool device_event;  // the central also reports the ring as disconnected
  };
  const Case cases[] = {
      {"powered off", false, false},
      {"powered off, ring reported", false, true},
      {"event stream ended", true, false},
      {"event stream ended, ring reported", true, true},
  };
  const std::vector<std::uint8_t> frame = {0xA1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost_.clear();
    create();
    connect_ring(61);
    central_->clear_calls();
    central_->set_state(AdapterState::PoweredOff, !c.stream_ends);
    if (c.device_event) central_->drop_link(kRingId);
    if (c.stream_ends) central_->close_event_streams();
    drain();
    EXPECT_EQ(lost_, (std::vector<std::optional<std::uint64_t>>{61}));
    EXPECT_EQ(text(run(transport_->write_command(frame))),
              "not connected or TX characteristic not found, cannot write command");
    // Neither the link nor a scan outlives the adapter: the central is asked for nothing.
    central_->clear_calls();
    EXPECT_EQ(text(run(transport_->disconnect())), "ok");
    EXPECT_EQ(text(run(transport_->stop_scan())), "ok");
    EXPECT_EQ(central_->count(op::kDisconnect) + central_->count(op::kUnsubscribe) + central_->count(op::kStopScan),
              0u)
        << ::testing::PrintToString(central_->calls());
    EXPECT_FALSE(transport_->has_peripheral());

    // The adapter is back: the same transport links again (on an ended stream, with a new one).
    central_->set_state(AdapterState::PoweredOn, !c.stream_ends);
    drain();
    auto again = begin(transport_->connect(kRingIdText, 62));
    central_->advertise(kRingId);
    drain();
    advance_ms(2000);
    ASSERT_TRUE(again.done());
    EXPECT_EQ(text(again.get()), "ok");
    EXPECT_EQ(central_->count(op::kEvents), c.stream_ends ? 1u : 0u);
    central_->drop_link(kRingId);
    drain();
    EXPECT_EQ(lost_, (std::vector<std::optional<std::uint64_t>>{61, 62}));
    EXPECT_EQ(text(run(transport_->close())), "ok");
  }
}

TEST_F(LinkTest, TheAdapterGoingAwayWithoutALinkReportsNothing) {
  create();
  central_->set_state(AdapterState::PoweredOff);
  central_->close_event_streams();
  drain();
  EXPECT_TRUE(lost_.empty());
  // Closed, the transport builds nothing afresh: a connect finds no adapter events.
  EXPECT_EQ(text(run(transport_->close())), "ok");
  central_->clear_calls();
  EXPECT_FALSE(run(transport_->connect(kRingIdText, 3)).ok());
  EXPECT_EQ(central_->count(op::kEvents), 0u);
}

TEST_F(LinkTest, DroppingTheTransportReleasesTheLinkInTheBackground) {
  create();
  connect_ring();
  central_->clear_calls();
  transport_.reset();
  drain();
  EXPECT_FALSE(central_->connected(kRingId));
  EXPECT_GE(central_->count(op::kStopScan), 1u);
  EXPECT_EQ(central_->count(op::kDisconnect), 1u);
  EXPECT_EQ(central_->event_stream_count(), 0u);
  EXPECT_TRUE(lost_.empty());
}

}  // namespace
}  // namespace ring::ble::testing
