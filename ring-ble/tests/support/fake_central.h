// An in-process Bluetooth LE central for tests.
//
// One FakeCentral plays the manager, its adapters and their peripherals. Tests
// - script the outcome of each operation (ok, a classified failure, a delay on the test's clock,
//   held until the test releases it, never completes), per operation name, first in first out;
//   an operation without a scripted outcome succeeds;
// - inject adapter events (advertisements, state changes, link losses) and notifications;
// - read the log of calls the link made.
// A disconnect calls off a connect still pending (one whose caller gave up waiting), as a
// platform central does; otherwise a peripheral that is not connected fails it with NotConnected.
// Every waiting outcome honours cancellation, so an abandoned operation ends at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-ble/src/central.h"

namespace ring::ble::testing {

// Operation names used for scripts and in the call log.
namespace op {
inline constexpr const char* kAdapters = "adapters";
inline constexpr const char* kState = "state";
inline constexpr const char* kEvents = "events";
inline constexpr const char* kStartScan = "start_scan";
inline constexpr const char* kStopScan = "stop_scan";
inline constexpr const char* kPeripheral = "peripheral";
inline constexpr const char* kProperties = "properties";
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kDisconnect = "disconnect";
inline constexpr const char* kDiscoverServices = "discover_services";
inline constexpr const char* kWrite = "write";
inline constexpr const char* kSubscribe = "subscribe";
inline constexpr const char* kUnsubscribe = "unsubscribe";
inline constexpr const char* kNotifications = "notifications";
}  // namespace op

// A point the test opens to let held operations complete.
class Gate {
 public:
  explicit Gate(asio::any_io_executor ex);
  void open();
  bool is_open() const;
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<EventQueue<int>> queue_;
};

struct Outcome {
  enum class Mode : std::uint8_t { Ok, Fail, Delay, Hold, Never };
  Mode mode = Mode::Ok;
  CentralError error;                      // Fail, and Delay/Hold when `then_fail`
  bool then_fail = false;
  std::chrono::milliseconds delay{0};      // Delay
  std::shared_ptr<Gate> gate;              // Hold

  static Outcome ok() { return {}; }
  static Outcome fail(CentralErrorKind kind, std::string message) {
    Outcome o;
    o.mode = Mode::Fail;
    o.error = {kind, std::move(message)};
    return o;
  }
  static Outcome never() {
    Outcome o;
    o.mode = Mode::Never;
    return o;
  }
  // Completes (successfully, or with `error` when given) after `ms` on the central's clock.
  static Outcome delayed(std::chrono::milliseconds ms, std::optional<CentralError> error = std::nullopt) {
    Outcome o;
    o.mode = Mode::Delay;
    o.delay = ms;
    if (error) {
      o.then_fail = true;
      o.error = *error;
    }
    return o;
  }
  // Completes once `gate` is opened.
  static Outcome held(std::shared_ptr<Gate> gate, std::optional<CentralError> error = std::nullopt) {
    Outcome o;
    o.mode = Mode::Hold;
    o.gate = std::move(gate);
    if (error) {
      o.then_fail = true;
      o.error = *error;
    }
    return o;
  }
};

// How a Delay outcome waits; the tests pass the manual clock's sleep.
using FakeSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// What a peripheral does with a write that succeeded: called on the writer's side once the
// write's outcome is decided, before the write completes, in the order of the writes; it may
// notify or drop the link through the central (it runs without the central's lock held). The
// central keeps the responder: hold the central in it weakly.
using WriteResponder = std::function<void(const Uuid& characteristic, const Bytes& value, WriteType type)>;

struct FakePeripheralSetup {
  PeripheralId id;
  PeripheralProperties properties;
  std::vector<Characteristic> characteristics;  // exposed after a service discovery
};

class FakeCentral : public std::enable_shared_from_this<FakeCentral> {
 public:
  static std::shared_ptr<FakeCentral> create(asio::any_io_executor ex, std::size_t adapters = 1);

  // The manager handle given to the code under test.
  ManagerHandle manager();

  // ---- scripting ----
  void script(const std::string& operation, Outcome outcome);
  void set_sleep(FakeSleep sleep);

  // ---- adapter ----
  void set_state(AdapterState state, bool emit_event = true);
  AdapterState state() const;
  bool scanning() const;
  void emit(AdapterEvent event);
  // Ends every adapter event stream handed out.
  void close_event_streams();
  // The next `n` adapter event streams end as soon as they are handed out (an adapter that goes
  // away again right after it answered).
  void end_new_event_streams(std::size_t n);
  std::size_t event_stream_count() const;

  // ---- peripherals ----
  void add_peripheral(FakePeripheralSetup setup);
  // Sets the properties and emits DeviceDiscovered for the peripheral.
  void advertise(const PeripheralId& id, std::optional<PeripheralProperties> properties = std::nullopt);
  void set_properties(const PeripheralId& id, std::optional<PeripheralProperties> properties);
  void set_characteristics(const PeripheralId& id, std::vector<Characteristic> characteristics);
  // The ring drops the link: the peripheral is no longer connected and DeviceDisconnected is emitted.
  void drop_link(const PeripheralId& id);
  // A notification of a characteristic, to every notification stream of the peripheral.
  void notify(const PeripheralId& id, const Uuid& characteristic, Bytes value);
  // While on, a release asked for by `disconnect` is confirmed to the caller at once, and its
  // DeviceDisconnected event waits for `emit_held_releases` (a central that reports it late).
  void hold_release_events(bool on);
  void emit_held_releases();
  bool connected(const PeripheralId& id) const;
  std::vector<Uuid> subscriptions(const PeripheralId& id) const;
  // Plays the peripheral's side of its writes (none: writes only go to the log).
  void set_write_responder(const PeripheralId& id, WriteResponder responder);

  // ---- log ----
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& prefix) const;
  void clear_calls();

  // Internal: used by the handles.
  struct PeripheralState;
  asio::awaitable<CentralResult<void>> run(std::string operation, std::string log_entry);
  std::shared_ptr<PeripheralState> find(const PeripheralId& id) const;
  asio::any_io_executor executor() const { return ex_; }
  mutable std::mutex mutex_;

 private:
  explicit FakeCentral(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  friend class FakeAdapter;
  friend class FakePeripheral;

  // Emits an event about one peripheral (discovered, connected, disconnected).
  void emit_device_event(AdapterEvent::Kind kind, const PeripheralId& id);

  asio::any_io_executor ex_;
  std::size_t adapter_count_ = 1;
  std::map<std::string, std::deque<Outcome>> scripts_;
  FakeSleep sleep_;
  AdapterState state_ = AdapterState::PoweredOn;
  bool scanning_ = false;
  std::vector<std::weak_ptr<EventQueue<AdapterEvent>>> event_queues_;
  std::size_t streams_to_end_ = 0;
  std::map<PeripheralId, std::shared_ptr<PeripheralState>> peripherals_;
  std::vector<std::string> calls_;
  bool hold_releases_ = false;
  std::vector<PeripheralId> held_releases_;
};

struct FakeCentral::PeripheralState {
  FakePeripheralSetup setup;
  bool has_properties = true;
  bool connected = false;
  bool connect_pending = false;  // a connect asked for and not completed (abandoned ones too)
  bool discovered = false;
  std::vector<Uuid> subscribed;
  std::vector<std::weak_ptr<EventQueue<ValueNotification>>> notification_queues;
  WriteResponder responder;
};

}  // namespace ring::ble::testing
