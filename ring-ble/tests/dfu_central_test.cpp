// DfuBleCentral and DfuBleConnection over the fake central: scanning and its signals, the connect
// bookkeeping, the notification task and its queues, writes, subscriptions, close and release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ring-ble/tests/dfu_fixture.h"

namespace ring::ble::testing {
namespace {

using DfuCentralTest = DfuTest;

// Returns the discovered device a scan signal carries, or null when there is no signal or the
// signal is a text message. The text form is the `std::string` alternative that later tests read.
const DfuDiscoveredDevice* device_of(const std::optional<DfuScanSignal>& s) {
  return s ? std::get_if<DfuDiscoveredDevice>(&*s) : nullptr;
}

// A failed adapter listing reads as the central's message or, when the caller asks, classified;
// a manager without adapters and a failure to open the adapter's events read alike either way.
TEST_F(DfuCentralTest, CreateFailuresReadAsTheCallerAsks) {
  using Form = DfuBleCentral::ListingErrorText;
  // One scripted failure: the central operation that fails, the error kind reported, the requested
  // error-text form, and the exact text `create` must produce.
  struct Case {
    const char* operation;
    CentralErrorKind kind;
    Form form;
    std::string expected;
  };
  // An adapter-listing failure reads as the bare message only in Message form. A state failure
  // reads classified even in Message form. A `TimedOut` on the events operation reads as
  // `GattTransient`.
  const std::vector<Case> cases = {
      {op::kAdapters, CentralErrorKind::PermissionDenied, Form::Message, "Bluetooth access refused"},
      {op::kAdapters, CentralErrorKind::PermissionDenied, Form::Classified,
       "PermissionDenied: Bluetooth access refused"},
      {op::kState, CentralErrorKind::PermissionDenied, Form::Message, "PermissionDenied: Bluetooth access refused"},
      {op::kEvents, CentralErrorKind::TimedOut, Form::Message, "GattTransient: Bluetooth access refused"},
  };
  for (const auto& c : cases) {
    // Scripts one failure for this case's operation only, so each case sees just its own error.
    central_->script(c.operation, Outcome::fail(c.kind, "Bluetooth access refused"));
    auto r = run(DfuBleCentral::create(BleEnvironment{ctx_.get_executor(), &clock_, central_->manager()}, c.form));
    EXPECT_EQ(text(r), c.expected) << c.operation;
  }
  // A fake central created with zero as its second argument, giving the manager the adapter-less
  // case from the comment above. Both forms must yield the same fixed text.
  auto none = FakeCentral::create(ctx_.get_executor(), 0);
  for (Form form : {Form::Message, Form::Classified}) {
    auto r = run(DfuBleCentral::create(BleEnvironment{ctx_.get_executor(), &clock_, none->manager()}, form));
    EXPECT_EQ(text(r), "no usable Bluetooth adapter found");
  }
}

TEST_F(DfuCentralTest, ScanForwardsDiscoveriesAndASecondStartIsRefused) {
  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  EXPECT_TRUE(central_->scanning());
  // A second start while scanning fails with this text. The scan that is already running keeps its
  // flag and its forwarding task.
  EXPECT_EQ(text(run(dfu_->dfu_start_scan())), "scan already started; call stopScan() first");
  EXPECT_TRUE(dfu_->scanning());
  EXPECT_TRUE(dfu_->has_scan_task());

  central_->advertise(kBootId);
  // Draining runs the forwarder, so the advertisement is turned into a device signal before it is
  // read.
  drain();
  auto s = dfu_->signals()->try_pop();
  const DfuDiscoveredDevice* d = device_of(s);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->identifier, kBootText);
  EXPECT_EQ(d->local_name, std::optional<std::string>("RingDFU"));
  ASSERT_EQ(d->services.size(), 1u);
  // The advertised service is reported as its hex text, not as a `Uuid`.
  EXPECT_EQ(d->services[0], dfu_service_uuid().to_hex());

  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
  EXPECT_FALSE(dfu_->scanning());
  EXPECT_FALSE(dfu_->has_scan_task());
  EXPECT_FALSE(central_->scanning());
}

// Stopping an idle scan is not an error. A new start empties the signal queue, while a stop leaves
// it alone.
TEST_F(DfuCentralTest, StopWithoutScanSucceedsAndAStartForgetsEarlierSignals) {
  EXPECT_TRUE(run(dfu_->dfu_stop_scan()).ok());
  EXPECT_FALSE(dfu_->scanning());

  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  central_->advertise(kBootId);
  drain();
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
  EXPECT_EQ(dfu_->signals()->size(), 1u);  // kept after the stop

  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  EXPECT_EQ(dfu_->signals()->size(), 0u);
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
}

TEST_F(DfuCentralTest, RefusedScanStartClearsTheFlagAndTheForwarder) {
  // After a refused start, both the scanning flag and the task must be cleared. If either stayed
  // set, the retry below would fail with "already started".
  central_->script(op::kStartScan, Outcome::fail(CentralErrorKind::RuntimeError, "radio busy"));
  EXPECT_EQ(text(run(dfu_->dfu_start_scan())), "radio busy");
  EXPECT_FALSE(dfu_->scanning());
  EXPECT_FALSE(dfu_->has_scan_task());
  EXPECT_TRUE(run(dfu_->dfu_start_scan()).ok());
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
}

TEST_F(DfuCentralTest, ForwarderReportsBacklogAndClosedStream) {
  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  // Far more advertisements than the discovery broadcast keeps, before the forwarder runs.
  for (int i = 0; i < 300; ++i) central_->advertise(kBootId);
  drain();
  bool backlog = false;
  // Drains every queued signal and checks that at least one text signal reports the backlog. The
  // dropped count sits between the fixed prefix and suffix.
  while (auto s = dfu_->signals()->try_pop()) {
    if (auto* t = std::get_if<std::string>(&*s)) {
      EXPECT_TRUE(t->starts_with("DFU discover events backlogged, dropped ")) << *t;
      EXPECT_TRUE(t->ends_with(" advertisements")) << *t;
      backlog = true;
    }
  }
  EXPECT_TRUE(backlog);
  EXPECT_TRUE(dfu_->has_scan_task());  // scanning goes on

  // Closing the central's event streams makes the forwarder post the closed-stream text as its
  // final signal and then end its task.
  central_->close_event_streams();
  drain();
  std::optional<DfuScanSignal> last;
  while (auto s = dfu_->signals()->try_pop()) last = std::move(s);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<std::string>(*last), "BLE discover event stream is closed");
  EXPECT_FALSE(dfu_->has_scan_task());
}

TEST_F(DfuCentralTest, ConnectNeedsAPeripheralSeenSinceTheLastScanStart) {
  // With no scan yet, the identifier is not in the discovery cache, so connect fails before it
  // reaches the central.
  EXPECT_EQ(text(run(dfu_->dfu_connect(kBootText))), "target BLE device not found: " + kBootText);
  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  central_->advertise(kBootId);
  drain();
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());  // the cache starts empty again
  EXPECT_EQ(text(run(dfu_->dfu_connect(kBootText))), "target BLE device not found: " + kBootText);
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
}

TEST_F(DfuCentralTest, ConcurrentConnectsForOneIdentifierAndForTwo) {
  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  central_->advertise(kBootId);
  central_->advertise(kBoot2Id);
  drain();
  // One shared gate holds both scripted connects until it is opened. Only two are scripted because
  // the duplicate connect never reaches the central.
  auto gate = std::make_shared<Gate>(ctx_.get_executor());
  central_->script(op::kConnect, Outcome::held(gate));
  central_->script(op::kConnect, Outcome::held(gate));
  auto first = begin(dfu_->dfu_connect(kBootText));
  auto second = begin(dfu_->dfu_connect(kBootText));
  auto other = begin(dfu_->dfu_connect(kBoot2Text));
  // The duplicate for the same identifier is refused at once, while the first attempt is still
  // held at the gate.
  ASSERT_TRUE(second.done());
  EXPECT_EQ(text(second.get()), "DFU connect already in progress: " + kBootText);
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(other.done());
  // Counts the attempts in progress: one per identifier, here `kBootText` and `kBoot2Text`. The
  // refused duplicate adds no entry.
  EXPECT_EQ(dfu_->connect_attempts(), 2u);
  gate->open();
  drain();
  ASSERT_TRUE(first.done() && other.done());
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(other.get().ok());
  // Both attempts completed, so both entries are gone.
  EXPECT_EQ(dfu_->connect_attempts(), 0u);
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
}

TEST_F(DfuCentralTest, AbandonedConnectIsRemovedByCancelConnect) {
  EXPECT_TRUE(run(dfu_->dfu_cancel_connect(kBootText)).ok());  // no entry: at once
  EXPECT_EQ(central_->count(op::kDisconnect), 0u);

  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  central_->advertise(kBootId);
  drain();
  // The connect never completes. Aborting its probe abandons the coroutine, but its attempt entry
  // stays behind.
  central_->script(op::kConnect, Outcome::never());
  auto abandoned = begin(dfu_->dfu_connect(kBootText));
  abandoned.probe->abort();
  drain();
  EXPECT_TRUE(abandoned.probe->done);
  EXPECT_EQ(dfu_->connect_attempts(), 1u);
  // The leftover entry blocks any new connect to the same identifier until it is cancelled.
  EXPECT_EQ(text(run(dfu_->dfu_connect(kBootText))), "DFU connect already in progress: " + kBootText);

  // A failed disconnect during cancel returns the client's text and keeps the entry.
  central_->script(op::kDisconnect, Outcome::fail(CentralErrorKind::Other, "busy"));
  EXPECT_EQ(text(run(dfu_->dfu_cancel_connect(kBootText))), "busy");
  EXPECT_EQ(dfu_->connect_attempts(), 1u);  // kept for a later cancel

  central_->script(op::kDisconnect, Outcome::ok());
  // A successful cancel removes the entry, so the next connect goes through.
  EXPECT_TRUE(run(dfu_->dfu_cancel_connect(kBootText)).ok());
  EXPECT_EQ(dfu_->connect_attempts(), 0u);
  auto later = run(dfu_->dfu_connect(kBootText));
  EXPECT_TRUE(later.ok()) << text(later);
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
}

TEST_F(DfuCentralTest, ConnectFailuresEndOrKeepTheAttempt) {
  ASSERT_TRUE(run(dfu_->dfu_start_scan()).ok());
  central_->advertise(kBootId);
  drain();
  // A connect the client refuses ends the attempt and leaves no entry.
  central_->script(op::kConnect, Outcome::fail(CentralErrorKind::Other, "connection refused"));
  EXPECT_EQ(text(run(dfu_->dfu_connect(kBootText))), "connection refused");
  EXPECT_EQ(dfu_->connect_attempts(), 0u);

  // The link came up, but opening notifications failed. Connect disconnects the peripheral and
  // removes the entry.
  central_->script(op::kNotifications, Outcome::fail(CentralErrorKind::Other, "no stream"));
  EXPECT_EQ(text(run(dfu_->dfu_connect(kBootText))), "no stream");
  EXPECT_FALSE(central_->connected(kBootId));
  EXPECT_EQ(dfu_->connect_attempts(), 0u);

  central_->advertise(kBootId);  // the disconnect took it out of the cache
  drain();
  central_->script(op::kNotifications, Outcome::fail(CentralErrorKind::Other, "no stream"));
  // When the clean-up disconnect also fails, both texts are joined and the entry is kept. The
  // cancel below can then release the link.
  central_->script(op::kDisconnect, Outcome::fail(CentralErrorKind::Other, "stuck"));
  EXPECT_EQ(text(run(dfu_->dfu_connect(kBootText))), "no stream; DFU connect cleanup failed: stuck");
  EXPECT_EQ(dfu_->connect_attempts(), 1u);
  EXPECT_TRUE(run(dfu_->dfu_cancel_connect(kBootText)).ok());
  EXPECT_EQ(dfu_->connect_attempts(), 0u);
  ASSERT_TRUE(run(dfu_->dfu_stop_scan()).ok());
}

TEST_F(DfuCentralTest, FindCharacteristicsSubscribeAndWrites) {
  // This peripheral offers only the buttonless characteristic of the three, so the lookup finds
  // just that one.
  auto conn = connect_direct(kAppId);
  ASSERT_TRUE(conn);
  const std::vector<std::string> all = {std::string(dfu_gatt::kControlPointUuid), std::string(dfu_gatt::kPacketUuid),
                                        std::string(dfu_gatt::kButtonlessUuid)};
  EXPECT_TRUE(run(conn->find_characteristics("180a", all)).value().empty());  // a service it lacks
  // An identifier that does not parse as a UUID is an error, unlike a valid UUID of an absent
  // service.
  EXPECT_EQ(text(run(conn->find_characteristics("xyz", all))), "invalid BLE UUID: xyz");

  auto found = run(conn->find_characteristics(std::string(dfu_gatt::kServiceShortUuid), all));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), std::vector<DfuCharacteristic>{DfuCharacteristic::Buttonless});
  // Subscribing needs a characteristic found by an earlier lookup. Control point was not found
  // here.
  EXPECT_EQ(text(run(conn->subscribe(DfuCharacteristic::ControlPoint))),
            "DFU characteristic not found: " + std::string(dfu_gatt::kControlPointUuid));
  EXPECT_TRUE(run(conn->subscribe(DfuCharacteristic::Buttonless)).ok());
  EXPECT_EQ(central_->subscriptions(kAppId), std::vector<Uuid>{dfu_buttonless_uuid()});

  // Clears the call log so only the two writes below are compared.
  central_->clear_calls();
  EXPECT_TRUE(run(conn->write(DfuCharacteristic::Buttonless, {0x01}, WriteType::WithResponse)).ok());
  EXPECT_TRUE(run(conn->write(DfuCharacteristic::Buttonless, {0x02, 0x03}, WriteType::WithoutResponse)).ok());
  const std::string b(dfu_gatt::kButtonlessUuid);
  // Each write is logged with the characteristic, its bytes in hex, and the write type; for
  // example {0x02, 0x03} becomes "0203".
  EXPECT_EQ(central_->calls(), (std::vector<std::string>{"write " + b + " 01 with-response",
                                                         "write " + b + " 0203 without-response"}));
  // The scripted failure's text comes back unchanged from write.
  central_->script(op::kWrite, Outcome::fail(CentralErrorKind::Other, "write refused"));
  EXPECT_EQ(text(run(conn->write(DfuCharacteristic::Buttonless, {0x01}, WriteType::WithResponse))), "write refused");
  EXPECT_EQ(text(run(conn->write(DfuCharacteristic::Packet, {0x01}, WriteType::WithoutResponse))),
            "DFU characteristic not found: " + std::string(dfu_gatt::kPacketUuid));
}

TEST_F(DfuCentralTest, SubscribeNeedsNotifyOrIndicate) {
  // A control point with only the write property: the lookup finds it, but subscribing must be
  // refused.
  central_->set_characteristics(kBootId, {control_point_char(char_props::kWrite), packet_char()});
  auto conn = connect_direct(kBootId);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->find_characteristics(std::string(dfu_gatt::kServiceShortUuid), {std::string(dfu_gatt::kControlPointUuid)})).ok());
  EXPECT_EQ(text(run(conn->subscribe(DfuCharacteristic::ControlPoint))),
            "characteristic does not support notify/indicate: " + std::string(dfu_gatt::kControlPointUuid));
}

TEST_F(DfuCentralTest, NotificationsReachTheirQueuesAndAValueBeforeTheLossStaysReadable) {
  auto conn = connect_direct(kBootId);
  ASSERT_TRUE(conn);
  central_->notify(kBootId, dfu_packet_uuid(), {0x09});
  // No characteristic matches this UUID, so the value reaches no queue.
  central_->notify(kBootId, dfu_uuid("2a19"), {0x55});  // no selector: dropped
  drain();
  EXPECT_EQ(conn->notifications(DfuCharacteristic::Packet)->size(), 1u);
  // Clearing empties only the Packet queue.
  conn->clear_notifications(DfuCharacteristic::Packet);
  EXPECT_EQ(conn->notifications(DfuCharacteristic::Packet)->size(), 0u);

  // Another peripheral's disconnect leaves this connection up.
  central_->drop_link(kStrangerId);
  drain();
  EXPECT_FALSE(conn->is_disconnected());

  // The disconnect waiter and a pending control-point read start before anything arrives. Both
  // must still be waiting after the drain.
  auto waiter = ring::test::start(ctx_, conn->wait_disconnected());
  auto next = begin(conn->next_notification(DfuCharacteristic::ControlPoint));
  drain();
  EXPECT_FALSE(waiter->done);
  // The value and the loss arrive together.
  central_->notify(kBootId, dfu_control_point_uuid(), {0x60, 0x01, 0x01});
  central_->notify(kBootId, dfu_control_point_uuid(), {0x60, 0x03, 0x01});
  central_->drop_link(kBootId);
  drain();
  EXPECT_TRUE(waiter->succeeded());
  EXPECT_TRUE(conn->is_disconnected());
  ASSERT_TRUE(next.done());
  // The pending read takes the first value. The second stays queued and can still be popped after
  // the loss.
  EXPECT_EQ(next.get(), (Bytes{0x60, 0x01, 0x01}));
  EXPECT_EQ(conn->notifications(DfuCharacteristic::ControlPoint)->try_pop(), (Bytes{0x60, 0x03, 0x01}));
  // Once the link is lost, writes fail with this text instead of reaching the client.
  EXPECT_EQ(text(run(conn->write(DfuCharacteristic::ControlPoint, {0x01}, WriteType::WithResponse))),
            "DFU connection lost");

  central_->clear_calls();
  EXPECT_TRUE(run(conn->close()).ok());  // already lost: the client is not asked
  EXPECT_EQ(central_->count(op::kDisconnect), 0u);
  // A wait started after the loss completes as soon as it runs.
  auto again = ring::test::start(ctx_, conn->wait_disconnected());
  drain();
  EXPECT_TRUE(again->succeeded());
}

TEST_F(DfuCentralTest, NotificationQueuesAreBoundedDroppingTheOldest) {
  auto conn = connect_direct(kBootId);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 300; ++i) {
    // Each value holds i as low byte then high byte, so the survivors can be told apart.
    central_->notify(kBootId, dfu_packet_uuid(), {static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)});
  }
  drain();
  const auto& q = conn->notifications(DfuCharacteristic::Packet);
  EXPECT_EQ(q->size(), kDfuNotificationQueueCapacity);
  // For example, with 300 notifications and a capacity of 256, 44 are dropped.
  EXPECT_EQ(q->dropped(), 300u - kDfuNotificationQueueCapacity);
  // The oldest value that survives is i = 44, so the low byte is 44 and the high byte is 0.
  EXPECT_EQ(q->try_pop(), (Bytes{44, 0}));  // 300 - 256
}

TEST_F(DfuCentralTest, CloseDisconnectsAndWaitsForTheTask) {
  auto conn = connect_direct(kBootId);
  ASSERT_TRUE(conn);
  // A refused disconnect returns its text and leaves the connection marked as up. Only one failure
  // is scripted, so the retry's disconnect succeeds.
  central_->script(op::kDisconnect, Outcome::fail(CentralErrorKind::Other, "refused"));
  EXPECT_EQ(text(run(conn->close())), "refused");
  EXPECT_FALSE(conn->is_disconnected());
  EXPECT_TRUE(run(conn->close()).ok());
  EXPECT_TRUE(conn->is_disconnected());
  EXPECT_FALSE(central_->connected(kBootId));
}

// A bootloader that restarts drops the link and leaves; its disconnect event may still be on the
// way when the run closes the connection. The client's "not connected" or "not found" then means
// there is nothing left to release, not a failed clean-up.
TEST_F(DfuCentralTest, CloseOfALinkThePeripheralAlreadyDroppedSucceeds) {
  // Each of these two error kinds from the client's disconnect counts as already released, and
  // close reports success.
  for (const CentralErrorKind kind : {CentralErrorKind::NotConnected, CentralErrorKind::DeviceNotFound}) {
    auto conn = connect_direct(kBootId);
    ASSERT_TRUE(conn);
    central_->script(op::kDisconnect, Outcome::fail(kind, "gone"));
    EXPECT_TRUE(run(conn->close()).ok());
    EXPECT_TRUE(run(conn->close()).ok()) << "a second close finds nothing to release either";
  }
}

TEST_F(DfuCentralTest, ReleaseDisconnectsInTheBackgroundUnlessThePeripheralLeftByItself) {
  auto conn = connect_direct(kBootId);
  ASSERT_TRUE(conn);
  central_->clear_calls();
  // Dropping the last handle starts a disconnect in the background. The drain lets it reach the
  // central.
  conn.reset();
  drain();
  EXPECT_EQ(central_->count(op::kDisconnect), 1u);
  EXPECT_FALSE(central_->connected(kBootId));

  // The peripheral dropped the link itself, then came back under the same identifier and was
  // connected again: releasing the old connection must not cut the new link.
  auto old_conn = connect_direct(kAppId);
  ASSERT_TRUE(old_conn);
  central_->drop_link(kAppId);
  drain();
  ASSERT_TRUE(old_conn->is_disconnected());
  auto new_conn = connect_direct(kAppId);
  ASSERT_TRUE(new_conn);
  central_->clear_calls();
  // The old connection was already marked lost, so releasing it sends no disconnect. That keeps
  // the new link under the same identifier up.
  old_conn.reset();
  drain();
  EXPECT_EQ(central_->count(op::kDisconnect), 0u);
  EXPECT_TRUE(central_->connected(kAppId));
  EXPECT_FALSE(new_conn->is_disconnected());
}

TEST_F(DfuCentralTest, ClassifiesTheThreeCharacteristics) {
  EXPECT_EQ(dfu_classify_characteristic(dfu_control_point_uuid()), DfuCharacteristic::ControlPoint);
  EXPECT_EQ(dfu_classify_characteristic(dfu_packet_uuid()), DfuCharacteristic::Packet);
  EXPECT_EQ(dfu_classify_characteristic(dfu_buttonless_uuid()), DfuCharacteristic::Buttonless);
  // The service UUID is not one of the three characteristics, so it is not classified.
  EXPECT_EQ(dfu_classify_characteristic(dfu_service_uuid()), std::nullopt);
}

}  // namespace
}  // namespace ring::ble::testing
