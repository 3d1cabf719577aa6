// Construction, adapter readiness, the adapter event hub and scanning.
#include "ring-ble/tests/link_fixture.h"

namespace ring::ble::testing {
namespace {

using Kind = AdapterEvent::Kind;

TEST_F(LinkTest, NoAdapterIsRefusedWithItsOwnText) {
  auto none = FakeCentral::create(ctx_.get_executor(), 0);
  auto r = run(BleTransport::create({}, {ctx_.get_executor(), &clock_, none->manager()}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::plain("no usable Bluetooth adapter found"));

  // The platform central of this build lists no adapter either.
  auto platform = run(BleTransport::create({}));
  ASSERT_FALSE(platform.ok());
  EXPECT_EQ(platform.error().to_string(), "no usable Bluetooth adapter found");
}

TEST_F(LinkTest, CentralFailuresWhileBuildingAreClassified) {
  struct Case {
    const char* op;
    CentralErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {op::kAdapters, CentralErrorKind::PermissionDenied, "PermissionDenied: not allowed"},
      {op::kState, CentralErrorKind::RuntimeError, "not allowed"},
      {op::kEvents, CentralErrorKind::NotSupported, "Unsupported: not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    central_->script(c.op, Outcome::fail(c.kind, "not allowed"));
    auto r = run(BleTransport::create({}, env()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.display);
  }
}

TEST_F(LinkTest, AdapterReadinessOutcomes) {
  create();
  // Unknown state: the scan waits the whole limit, then fails with the limit in its text.
  central_->set_state(AdapterState::Unknown);
  drain();
  auto unknown = begin(transport_->start_scan(nullptr));
  advance_ms(7999);
  EXPECT_FALSE(unknown.done());
  advance_ms(1);
  ASSERT_TRUE(unknown.done());
  EXPECT_EQ(text(unknown.get()), "timed out waiting for Bluetooth adapter to become ready (8000ms)");

  // The failed start left no scan running: a second start is not refused as already started.
  auto later = begin(transport_->start_scan(nullptr));
  central_->set_state(AdapterState::PoweredOn);
  drain();
  ASSERT_TRUE(later.done());
  EXPECT_EQ(text(later.get()), "ok");
  EXPECT_EQ(text(run(transport_->stop_scan())), "ok");

  // Powered off: at once, classified RadioOff.
  central_->set_state(AdapterState::PoweredOff);
  drain();
  auto off = run(transport_->connect(kRingIdText, 1));
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().classified);
  EXPECT_EQ(off.error().kind, TransportErrorKind::RadioOff);
  EXPECT_EQ(off.error().to_string(),
            "RadioOff: Bluetooth is off (state=poweredOff); turn it on in system settings");
}

TEST_F(LinkTest, ZeroReadyLimitWaitsForTheStateToChange) {
  create({2000, 0, 10000});
  central_->set_state(AdapterState::Unknown);
  drain();
  auto scan = begin(transport_->start_scan(nullptr));
  advance_ms(1'000'000);
  EXPECT_FALSE(scan.done());
  central_->set_state(AdapterState::PoweredOn);
  drain();
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(text(scan.get()), "ok");
}

TEST_F(LinkTest, ReadinessFailsWhenTheStateStreamCloses) {
  create({2000, 0, 10000});
  central_->set_state(AdapterState::Unknown);
  drain();
  auto scan = begin(transport_->start_scan(nullptr));
  central_->close_event_streams();  // the adapter event task ends and drops the state sender
  drain();
  ASSERT_TRUE(scan.done());
  EXPECT_EQ(text(scan.get()), "Bluetooth adapter unavailable: state event stream is closed");
}

TEST_F(LinkTest, AdvertisementsBecomeScanDevicesAndFillTheCache) {
  create();
  std::vector<ScanDevice> seen;
  auto listener = std::make_shared<const std::function<void(ScanDevice)>>([&](ScanDevice d) { seen.push_back(d); });

  // Seen before the scan: cached, but no listener is called, and the scan's start clears the cache.
  central_->advertise(kRingId);
  drain();
  EXPECT_TRUE(transport_->adapter_events().cache->get(kRingIdText).has_value());
  EXPECT_EQ(text(run(transport_->start_scan(listener))), "ok");
  EXPECT_TRUE(central_->scanning());
  EXPECT_FALSE(transport_->adapter_events().cache->get(kRingIdText).has_value());
  EXPECT_TRUE(seen.empty());

  PeripheralProperties two;
  two.manufacturer_data[0x0059] = {0xAA};
  two.manufacturer_data[0x004C] = {0x01, 0x02};
  central_->advertise(kOtherId, two);  // no name, no RSSI
  central_->advertise(kRingId);
  drain();
  // A peripheral without properties and one whose lookup fails are skipped silently.
  central_->set_properties(kOtherId, std::nullopt);
  central_->advertise(kOtherId);
  drain();
  central_->script(op::kPeripheral, Outcome::fail(CentralErrorKind::DeviceNotFound, "gone"));
  central_->advertise(kRingId);
  drain();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(seen[0].name, "");
  EXPECT_EQ(seen[0].rssi, 0);
  EXPECT_EQ(seen[0].manufacturer_data, (Bytes{0x4C, 0x00, 0x01, 0x02}));
  EXPECT_EQ(seen[1].id, kRingIdText);
  EXPECT_EQ(seen[1].name, "RING-A1B2");
  EXPECT_EQ(seen[1].rssi, -58);
  EXPECT_TRUE(seen[1].is_ring);

  // A disconnect event removes a cached device even when this transport never connected it.
  AdapterEvent gone;
  gone.kind = Kind::DeviceDisconnected;
  gone.id = kRingId;
  central_->emit(gone);
  drain();
  EXPECT_FALSE(transport_->adapter_events().cache->get(kRingIdText).has_value());
  EXPECT_TRUE(lost_.empty());

  // After stop_scan the listener hears nothing more.
  EXPECT_EQ(text(run(transport_->stop_scan())), "ok");
  central_->advertise(kRingId);
  drain();
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(LinkTest, ScanStartAndStopRules) {
  create();
  EXPECT_EQ(text(run(transport_->start_scan(nullptr))), "ok");
  EXPECT_EQ(text(run(transport_->start_scan(nullptr))), "scan already started; call stopScan() first");
  EXPECT_TRUE(central_->scanning());
  EXPECT_EQ(text(run(transport_->stop_scan())), "ok");
  // Stopping without a scan still asks the adapter and succeeds.
  central_->clear_calls();
  EXPECT_EQ(text(run(transport_->stop_scan())), "ok");
  EXPECT_EQ(central_->count(op::kStopScan), 1u);

  // The adapter refusing the start: classified, and the scan is not left flagged.
  central_->script(op::kStartScan, Outcome::fail(CentralErrorKind::PermissionDenied, "denied"));
  EXPECT_EQ(text(run(transport_->start_scan(nullptr))), "PermissionDenied: denied");
  EXPECT_EQ(text(run(transport_->start_scan(nullptr))), "ok");

  // A stop the adapter never confirms.
  central_->script(op::kStopScan, Outcome::never());
  auto stop = begin(transport_->stop_scan());
  advance_ms(9999);
  EXPECT_FALSE(stop.done());
  advance_ms(1);
  ASSERT_TRUE(stop.done());
  EXPECT_EQ(text(stop.get()), "timed out stopping BLE scan (10000ms)");
}

// A burst the forwarder cannot keep up with: the adapter task publishes every advertisement of
// the burst before the forwarder runs again.
void burst(FakeCentral& central, int count) {
  for (int i = 0; i < count; ++i) central.advertise(kRingId);
}

TEST_F(LinkTest, LaggingScanWithoutErrorListenerFailsTheNextStartOnce) {
  create();
  transport_->set_scan_error_listener(nullptr);
  int calls = 0;
  auto listener = std::make_shared<const std::function<void(ScanDevice)>>([&](ScanDevice) { ++calls; });
  ASSERT_EQ(text(run(transport_->start_scan(listener))), "ok");
  burst(*central_, 128 + 37);
  drain();
  // The forwarder learns of the loss before it reads what is left, and ends there.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(central_->scanning());  // the lagging scan stopped itself
  EXPECT_EQ(text(run(transport_->start_scan(listener))), "BLE scan events backlogged, dropped 37 advertisements");
  EXPECT_EQ(text(run(transport_->start_scan(listener))), "ok");
}

TEST_F(LinkTest, PendingScanErrorCombinesWithAStopTimeout) {
  create();
  transport_->set_scan_error_listener(nullptr);
  ASSERT_EQ(text(run(transport_->start_scan(nullptr))), "ok");
  burst(*central_, 130);
  drain();
  central_->script(op::kStopScan, Outcome::never());
  auto stop = begin(transport_->stop_scan());
  advance_ms(10000);
  ASSERT_TRUE(stop.done());
  EXPECT_EQ(text(stop.get()),
            "BLE scan events backlogged, dropped 2 advertisements; BLE scan cleanup failed: "
            "timed out stopping BLE scan (10000ms)");
  // Consumed: the next stop reports nothing.
  EXPECT_EQ(text(run(transport_->stop_scan())), "ok");
}

TEST_F(LinkTest, ReconnectListenersAreDroppedAtOnce) {
  create();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  transport_->set_reconnecting_listener([token] {});
  transport_->set_reconnect_gave_up_listener([t = std::move(token)](std::string) {});
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace ring::ble::testing

namespace ring::ble::testing {
namespace {

TEST_F(LinkTest, HubOnItsOwnPublishesWithoutTokensAndStopsScanningWhenDropped) {
  auto adapters = run(central_->manager()->adapters());
  ASSERT_TRUE(adapters.ok());
  auto hub = run(BleTransport::open_adapter_events(adapters->front(), nullptr, ctx_.get_executor(), clock_));
  ASSERT_TRUE(hub.ok());
  auto discoveries = hub->subscribe_discover();
  auto disconnects = hub->subscribe_disconnect();
  central_->advertise(kRingId);
  central_->drop_link(kRingId);
  drain();

  auto found = discoveries.try_recv();
  ASSERT_TRUE(found.has_item());
  EXPECT_EQ(found.item->device.id, kRingIdText);
  EXPECT_EQ(found.item->services, std::vector<std::string>{ring_service_uuid().to_hex()});
  EXPECT_EQ(found.item->peripheral->id(), kRingId);
  auto gone = disconnects.try_recv();
  ASSERT_TRUE(gone.has_item());
  EXPECT_EQ(gone.item->device_id, kRingIdText);
  EXPECT_FALSE(gone.item->link_token.has_value());
  EXPECT_FALSE(hub->cache->get(kRingIdText).has_value());

  central_->clear_calls();
  *hub = AdapterEvents();  // the only holder of the task slot lets go
  drain();
  EXPECT_EQ(central_->calls(), std::vector<std::string>{"stop_scan"});
  EXPECT_EQ(central_->event_stream_count(), 0u);
  EXPECT_TRUE(discoveries.try_recv().closed());  // the task owned the senders
}

}  // namespace
}  // namespace ring::ble::testing
