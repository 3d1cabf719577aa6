// The Bluetooth LE central interface that the BLE link and the firmware-update transport use.
//
// It is shaped after what the link needs of a platform central role: a manager lists adapters;
// an adapter reports its state and a stream of events, scans and looks peripherals up by id; a
// peripheral handle connects, discovers its GATT table, writes, subscribes and delivers its
// notifications as a stream. Implementations: the in-process fake of the tests
// (ring-ble/tests/support/fake_central.h) and the platform stand-in behind `platform_manager`.
//
// Contract for every implementation:
// - Every asynchronous operation is an `asio::awaitable` that honours per-operation cancellation
//   (the `||` of the async kit cancels the loser): it ends promptly once cancelled, and a
//   completion that arrives later touches no state of the abandoned caller.
// - Failures are returned as `CentralError` values, never thrown.
// - Event and notification streams never make their producer wait; a stream is live from the
//   moment it is obtained (nothing produced after that is missed) and ends when the central
//   closes it.
// - Handles are shared (`std::shared_ptr`); copies refer to the same adapter or peripheral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ring-ble/src/event_queue.h"
#include "ring-ble/src/uuid.h"
#include "ring-core/src/util/result.h"

namespace ring::ble {

// ---- failures ---------------------------------------------------------------------------------

enum class CentralErrorKind : std::uint8_t {
  PermissionDenied,
  DeviceNotFound,
  NotConnected,
  NotSupported,
  TimedOut,
  UnexpectedCallback,
  UnexpectedCharacteristic,
  NoSuchCharacteristic,
  InvalidUuid,
  InvalidAddress,
  RuntimeError,
  Other,
};

struct CentralError {
  CentralErrorKind kind = CentralErrorKind::Other;
  std::string message;

  static CentralError of(CentralErrorKind kind, std::string message) { return {kind, std::move(message)}; }
  bool operator==(const CentralError&) const = default;
};

template <class T>
using CentralResult = Result<T, CentralError>;

// A characteristic value holds at most this many bytes (the attribute value limit): a central
// refuses a longer write and keeps the link.
inline constexpr std::size_t kMaxAttributeValueBytes = 512;

// The refusal of a write of `bytes` bytes, over that limit: "GATT write of <n> bytes refused: a
// characteristic value holds at most 512 bytes".
CentralError oversized_write_error(std::size_t bytes);

// ---- records ----------------------------------------------------------------------------------

enum class AdapterState : std::uint8_t { Unknown, PoweredOn, PoweredOff };

// A peripheral's platform identifier; printed with Uuid::to_string (36 lower-case characters).
using PeripheralId = Uuid;

using Bytes = std::vector<std::uint8_t>;

// Characteristic property bits, as the Bluetooth core standard numbers them.
namespace char_props {
inline constexpr std::uint8_t kBroadcast = 0x01;
inline constexpr std::uint8_t kRead = 0x02;
inline constexpr std::uint8_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;
inline constexpr std::uint8_t kIndicate = 0x20;
inline constexpr std::uint8_t kAuthenticatedSignedWrites = 0x40;
inline constexpr std::uint8_t kExtendedProperties = 0x80;
}  // namespace char_props

struct Descriptor {
  Uuid uuid;
  Uuid service_uuid;
  Uuid characteristic_uuid;
  bool operator==(const Descriptor&) const = default;
};

struct Characteristic {
  Uuid uuid;
  Uuid service_uuid;
  std::uint8_t properties = 0;
  std::vector<Descriptor> descriptors;
  bool operator==(const Characteristic&) const = default;
};

// What the central knows of a peripheral from its advertisements.
struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::map<std::uint16_t, Bytes> manufacturer_data;  // by company identifier, ascending
  std::map<Uuid, Bytes> service_data;
  std::vector<Uuid> services;
};

struct ValueNotification {
  Uuid uuid;  // the characteristic that notified
  Bytes value;
};

enum class WriteType : std::uint8_t { WithResponse = 0, WithoutResponse = 1 };

struct ScanFilter {
  std::vector<Uuid> services;  // empty: every device
};

struct AdapterEvent {
  enum class Kind : std::uint8_t {
    DeviceDiscovered,
    DeviceUpdated,
    ManufacturerData,
    Services,
    ServiceData,
    DeviceConnected,
    DeviceDisconnected,
    StateUpdate,
  };
  Kind kind = Kind::DeviceDiscovered;
  PeripheralId id;                               // every kind but StateUpdate
  AdapterState state = AdapterState::Unknown;    // StateUpdate
  std::map<std::uint16_t, Bytes> manufacturer_data;  // ManufacturerData
  std::vector<Uuid> services;                    // Services
  std::map<Uuid, Bytes> service_data;            // ServiceData
};

// ---- streams ----------------------------------------------------------------------------------

// A stream of items that its producer fills without waiting.
template <class T>
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next item, or none once the stream has ended. Cancellable.
  virtual asio::awaitable<std::optional<T>> next() = 0;
  // Without waiting: an item, Empty when none is ready, Ended once the stream has ended.
  virtual Poll<T> try_next() = 0;
};

// A stream over a shared EventQueue; the producer keeps the queue and pushes into it.
template <class T>
class QueueStream final : public EventStream<T> {
 public:
  explicit QueueStream(std::shared_ptr<EventQueue<T>> queue) : queue_(std::move(queue)) {}
  ~QueueStream() override { queue_->close(); }
  asio::awaitable<std::optional<T>> next() override { return queue_->next(); }
  Poll<T> try_next() override { return queue_->try_next(); }

 private:
  std::shared_ptr<EventQueue<T>> queue_;
};

using AdapterEventStream = EventStream<AdapterEvent>;
using NotificationStream = EventStream<ValueNotification>;

// ---- handles ----------------------------------------------------------------------------------

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  virtual PeripheralId id() const = 0;
  // None when the central holds no properties for the peripheral.
  virtual asio::awaitable<CentralResult<std::optional<PeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<CentralResult<void>> connect() = 0;
  // Fails with NotConnected or DeviceNotFound when there is nothing to release.
  virtual asio::awaitable<CentralResult<void>> disconnect() = 0;
  virtual asio::awaitable<CentralResult<void>> discover_services() = 0;
  // As found by the last service discovery, in a stable order; empty before one.
  virtual std::vector<Characteristic> characteristics() const = 0;
  // A value over kMaxAttributeValueBytes is refused with `oversized_write_error` before anything
  // is sent, and the link stays up.
  virtual asio::awaitable<CentralResult<void>> write(Characteristic characteristic, Bytes data, WriteType type) = 0;
  virtual asio::awaitable<CentralResult<void>> subscribe(Characteristic characteristic) = 0;
  virtual asio::awaitable<CentralResult<void>> unsubscribe(Characteristic characteristic) = 0;
  // Every notification of the peripheral from the moment the stream is obtained.
  virtual asio::awaitable<CentralResult<std::unique_ptr<NotificationStream>>> notifications() = 0;
};

using PeripheralHandle = std::shared_ptr<Peripheral>;

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual asio::awaitable<CentralResult<AdapterState>> state() = 0;
  // Every adapter event from the moment the stream is obtained.
  virtual asio::awaitable<CentralResult<std::unique_ptr<AdapterEventStream>>> events() = 0;
  virtual asio::awaitable<CentralResult<void>> start_scan(ScanFilter filter) = 0;
  virtual asio::awaitable<CentralResult<void>> stop_scan() = 0;
  virtual asio::awaitable<CentralResult<PeripheralHandle>> peripheral(PeripheralId id) = 0;
};

using AdapterHandle = std::shared_ptr<Adapter>;

class Manager {
 public:
  virtual ~Manager() = default;
  // An empty list is a valid answer: the machine has no usable adapter.
  virtual asio::awaitable<CentralResult<std::vector<AdapterHandle>>> adapters() = 0;
};

using ManagerHandle = std::shared_ptr<Manager>;

// The central of the platform this process runs on: the virtual radio (a new simulator client per
// call) when RING_VIRTUAL_RADIO, read once when the library is loaded, names its socket;
// otherwise a manager that lists no adapter.
CentralResult<ManagerHandle> platform_manager();

}  // namespace ring::ble
