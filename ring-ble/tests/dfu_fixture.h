// The firmware update's central and transport over the fake central, driven step by step on one
// thread with a manual clock; an application-mode ring with buttonless entry and a bootloader
// (the virtual radio's byte-level bootloader model) play the peripherals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ring-ble/src/dfu_central.h"
#include "ring-ble/src/dfu_transport.h"
#include "ring-ble/src/dfu_uuids.h"
#include "ring-ble/src/ring_uuids.h"
#include "ring-ble/tests/stepped_central.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"

namespace ring::ble::testing {

inline Uuid dfu_uuid(const char* text) { return *parse_ble_uuid(text); }

inline const PeripheralId kAppId = dfu_uuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
inline const std::string kAppText = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline const PeripheralId kBootId = dfu_uuid("B0071D00-0000-4000-8000-000000000001");
inline const std::string kBootText = "b0071d00-0000-4000-8000-000000000001";
inline const PeripheralId kBoot2Id = dfu_uuid("B0071D00-0000-4000-8000-000000000002");
inline const std::string kBoot2Text = "b0071d00-0000-4000-8000-000000000002";
inline const PeripheralId kStrangerId = dfu_uuid("11111111-2222-3333-4444-555555555555");
inline const std::string kStrangerText = "11111111-2222-3333-4444-555555555555";

inline Characteristic control_point_char(std::uint8_t props = char_props::kWrite | char_props::kNotify) {
  return {dfu_control_point_uuid(), dfu_service_uuid(), props, {}};
}
inline Characteristic packet_char() {
  return {dfu_packet_uuid(), dfu_service_uuid(), char_props::kWriteWithoutResponse, {}};
}
inline Characteristic buttonless_char() {
  return {dfu_buttonless_uuid(), dfu_service_uuid(), char_props::kWrite | char_props::kIndicate, {}};
}

inline std::vector<Characteristic> bootloader_table() { return {control_point_char(), packet_char()}; }
inline std::vector<Characteristic> app_table() {
  return {{ring_tx_uuid(), ring_service_uuid(), char_props::kWriteWithoutResponse, {}},
          {ring_rx_uuid(), ring_service_uuid(), char_props::kNotify, {}},
          buttonless_char()};
}

inline PeripheralProperties bootloader_adv(std::optional<std::string> name = std::string(dfu_gatt::kDefaultBootloaderName),
                                           bool service = true) {
  PeripheralProperties p;
  p.local_name = std::move(name);
  if (service) p.services = {dfu_service_uuid()};
  return p;
}
inline PeripheralProperties app_adv() {
  PeripheralProperties p;
  p.local_name = "RING-A1B2";
  p.services = {ring_service_uuid()};
  return p;
}

// The byte-level bootloader model behind a fake peripheral: control-point and packet writes go
// in, its notifications and link drops come out through the fake central.
class BootloaderPeer {
 public:
  BootloaderPeer(std::shared_ptr<FakeCentral> central, PeripheralId id, nlohmann::json scenario = nlohmann::json::object())
      : central_(std::move(central)), id_(id), model_(std::make_shared<vradio::dfu_model::Bootloader>(scenario)) {
    model_->link_opened();
    auto model = model_;
    std::weak_ptr<FakeCentral> weak = central_;  // the central keeps the responder
    const PeripheralId pid = id_;
    central_->set_write_responder(id_, [model, weak, pid](const Uuid& ch, const Bytes& value, WriteType) {
      auto c = weak.lock();
      if (!c) return;
      std::vector<vradio::dfu_model::Event> events;
      if (ch == dfu_control_point_uuid()) events = model->write_control(value);
      if (ch == dfu_packet_uuid()) events = model->write_packet(value);
      for (auto& e : events) {
        if (e.kind == vradio::dfu_model::Event::Kind::Notify) c->notify(pid, dfu_control_point_uuid(), e.frame);
        if (e.kind == vradio::dfu_model::Event::Kind::DropLink) c->drop_link(pid);
      }
    });
  }
  vradio::dfu_model::Bootloader& model() { return *model_; }

 private:
  std::shared_ptr<FakeCentral> central_;
  PeripheralId id_;
  std::shared_ptr<vradio::dfu_model::Bootloader> model_;
};

// The application-mode ring's buttonless entry: on 0x01 it answers success, drops its link and
// its bootloader appears under kBootId.
inline void jump_to_bootloader_on_entry(const std::shared_ptr<FakeCentral>& central) {
  std::weak_ptr<FakeCentral> weak = central;  // the central keeps the responder
  central->set_write_responder(kAppId, [weak](const Uuid& ch, const Bytes& value, WriteType) {
    auto c = weak.lock();
    if (!c || ch != dfu_buttonless_uuid() || value != Bytes{0x01}) return;
    c->notify(kAppId, dfu_buttonless_uuid(), {0x20, 0x01, 0x01});
    c->drop_link(kAppId);
    c->advertise(kBootId);
  });
}

// Bytes that stand for a firmware image or an init packet.
inline Bytes firmware_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

class DfuTest : public SteppedCentralTest {
 protected:
  DfuTest() {
    central_->add_peripheral({kAppId, app_adv(), app_table()});
    central_->add_peripheral({kBootId, bootloader_adv(), bootloader_table()});
    central_->add_peripheral({kBoot2Id, bootloader_adv(), bootloader_table()});
    central_->add_peripheral({kStrangerId, PeripheralProperties{}, {}});
    auto r = run(DfuBleCentral::create(BleEnvironment{ctx_.get_executor(), &clock_, central_->manager()}));
    EXPECT_TRUE(r.ok());
    if (r) dfu_ = std::move(*r);
  }

  ~DfuTest() override {
    dfu_.reset();
    drain();
  }

  // Advances in steps until `pending` completes (at most `limit_ms`).
  template <class T>
  std::uint64_t advance_until(Pending<T>& pending, std::uint64_t limit_ms, std::uint64_t step_ms = 10) {
    std::uint64_t elapsed = 0;
    while (!pending.done() && elapsed < limit_ms) {
      advance_ms(step_ms);
      elapsed += step_ms;
    }
    return elapsed;
  }

  static std::string text(const DfuText& r) { return r.ok() ? "ok" : r.error(); }
  template <class T>
  static std::string text(const Result<T, std::string>& r) {
    return r.ok() ? "ok" : r.error();
  }

  // A connection to `id` made straight through the central (seen by a scan first).
  DfuBleConnectionHandle connect_direct(const PeripheralId& id) {
    EXPECT_TRUE(run(dfu_->dfu_start_scan()).ok());
    central_->advertise(id);
    drain();
    auto r = run(dfu_->dfu_connect(id.to_string()));
    EXPECT_TRUE(r.ok()) << text(r);
    EXPECT_TRUE(run(dfu_->dfu_stop_scan()).ok());
    return r ? *r : nullptr;
  }

  // A transport connection to `id`: advertises it while the target scan runs.
  Result<std::unique_ptr<BleDfuConnection>, std::string> transport_connect(const PeripheralId& id,
                                                                          DfuConnectOptions options = {}) {
    auto p = begin(dfu_transport_connect(options, dfu_, id.to_string()));
    central_->advertise(id);
    drain();
    advance_until(p, 20000);
    EXPECT_TRUE(p.done());
    if (!p.done()) std::abort();
    return std::move(p.get());
  }

  // The ring's buttonless entry: 0x01 answered with `answer`, then the link dropped when `drop`.
  void play_buttonless(Bytes answer, bool drop) {
    std::weak_ptr<FakeCentral> weak = central_;  // the central keeps the responder
    central_->set_write_responder(kAppId, [weak, answer, drop](const Uuid& ch, const Bytes& value, WriteType) {
      auto c = weak.lock();
      if (!c || ch != dfu_buttonless_uuid() || value != Bytes{0x01}) return;
      if (!answer.empty()) c->notify(kAppId, dfu_buttonless_uuid(), answer);
      if (drop) c->drop_link(kAppId);
    });
  }

  std::shared_ptr<DfuBleCentral> dfu_;
};

}  // namespace ring::ble::testing
