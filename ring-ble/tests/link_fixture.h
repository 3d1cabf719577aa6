// A BleTransport over the fake central, driven step by step on one thread with a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/ring_uuids.h"
#include "ring-ble/tests/stepped_central.h"

namespace ring::ble::testing {

// Turns a UUID literal into a Uuid by dereferencing the parse result as it stands, so the text
// must be one the parser accepts.
inline Uuid uuid(const char* text) { return *parse_ble_uuid(text); }

inline const PeripheralId kRingId = uuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
// The same id as kRingId, written as the lowercase text that connect takes and that the fake
// central prints in its call log, so log lines can be built from it.
inline const std::string kRingIdText = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
// A second peripheral with no properties and no characteristics, used for advertisements and
// disconnects that must leave the ring's link alone.
inline const PeripheralId kOtherId = uuid("11111111-2222-3333-4444-555555555555");

// One read-only characteristic of another service plus the ring's TX and RX; by default TX is
// written without response and RX notifies, which the write log lines and notification tests rely
// on.
inline std::vector<Characteristic> ring_characteristics(std::uint8_t tx_props = char_props::kWriteWithoutResponse,
                                                        std::uint8_t rx_props = char_props::kNotify) {
  return {
      {uuid("2a00"), uuid("1800"), char_props::kRead, {}},
      {ring_tx_uuid(), ring_service_uuid(), tx_props, {}},
      {ring_rx_uuid(), ring_service_uuid(), rx_props, {}},
  };
}

inline PeripheralProperties ring_properties() {
  PeripheralProperties p;
  p.local_name = "RING-A1B2";
  p.rssi = -58;
  p.manufacturer_data[0xFF10] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  p.services = {ring_service_uuid()};
  return p;
}

class LinkTest : public SteppedCentralTest {
 protected:
  // Both peripherals are known to the fake central before any test body runs; only the ring can be
  // linked.
  LinkTest() {
    central_->add_peripheral({kRingId, ring_properties(), ring_characteristics()});
    central_->add_peripheral({kOtherId, {}, {}});
  }

  // The transport is dropped first and the context drained, so its background release runs while
  // the fake central and the context still exist.
  ~LinkTest() override {
    transport_.reset();
    drain();
  }

  BleEnvironment env() { return {ctx_.get_executor(), &clock_, central_->manager()}; }

  void create(BleTransportConfig config = {}) {
    // A transport made before is dropped first; its background release runs now.
    transport_.reset();
    drain();
    // The create must finish without the clock moving, or run aborts the test.
    auto r = run(BleTransport::create(config, env()));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    transport_ = std::move(*r);
    // Each listener only records what it gets, so tests assert on notified_, lost_ and
    // scan_errors_ afterwards.
    transport_->set_notify_listener([this](std::vector<std::uint8_t> bytes) { notified_.push_back(std::move(bytes)); });
    transport_->set_disconnect_listener([this](std::optional<std::uint64_t> token) { lost_.push_back(token); });
    transport_->set_scan_error_listener(std::make_shared<std::function<void(std::string)>>(
        [this](std::string text) { scan_errors_.push_back(std::move(text)); }));
  }

  // Connects to the ring, which the cache holds after one advertisement.
  void connect_ring(std::uint64_t token = 7) {
    central_->advertise(kRingId);
    drain();
    auto r = begin(transport_->connect(kRingIdText, token));
    advance_ms(2000);  // the pause before service discovery
    // Holds only if the connect's pause is at most 2000ms.
    ASSERT_TRUE(r.done());
    ASSERT_TRUE(r.get().ok()) << r.get().error().to_string();
  }

  // Collapses a result to "ok" or its error text so one comparison covers both.
  std::string text(const TransportResult& r) { return r.ok() ? "ok" : r.error().to_string(); }

  std::unique_ptr<BleTransport> transport_;
  std::vector<std::vector<std::uint8_t>> notified_;
  // One entry per reported loss, holding the token passed to connect.
  std::vector<std::optional<std::uint64_t>> lost_;
  std::vector<std::string> scan_errors_;
};

}  // namespace ring::ble::testing
