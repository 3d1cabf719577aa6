// The firmware update's own Bluetooth LE central: `DfuBleCentral` and its connections.
//
// It sits on the BLE link's adapter-event hub (`BleTransport::open_adapter_events`) but keeps its
// own scan signals, connect bookkeeping and per-characteristic notification queues. Nothing here
// knows the DFU protocol: bytes go out unchanged and notification values come back as received.
//
//   auto central = co_await DfuBleCentral::create(env);       // first adapter of the manager
//   co_await (*central)->dfu_start_scan();
//   DfuScanSignal s = co_await (*central)->dfu_next_signal();
//   auto conn = co_await (*central)->dfu_connect(id);         // shared DfuBleConnection
//
// Locks (scan task slot, signal queues, connect attempts, characteristic table, notification task
// slot) are plain mutexes held for a few statements, never across a wait, never two at once.
// Failures are texts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/central.h"
#include "ring-ble/src/link_task.h"
#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/detail/completion.h"
#include "ring-core/src/async/detail/waiter_set.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/util/result.h"

namespace ring::ble {

using DfuText = Result<void, std::string>;

// A FIFO behind one plain mutex with an asynchronous reader side. `push` never waits. With a
// capacity, a push into a full queue drops the oldest item (counted in `dropped`).
//
// `wait_ready` only signals that an item is there (it takes nothing), so it may lose a race
// without losing an item; `try_pop` then takes it. `pop_wait` registers its interest under the
// same lock hold in which it finds the queue empty, so a push in between is never missed.
template <class T>
class SignalQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit SignalQueue(std::size_t capacity = kUnbounded) : core_(std::make_shared<Core>()) {
    core_->capacity = capacity == 0 ? 1 : capacity;
  }

  void push(T item) {
    std::unique_lock lock(core_->mu);
    if (core_->items.size() >= core_->capacity) {
      core_->items.pop_front();
      ++core_->dropped;
    }
    core_->items.push_back(std::move(item));
    core_->waiters.wake_all(lock, std::error_code());
  }

  std::optional<T> try_pop() { return take_front(*core_); }

  void clear() {
    std::deque<T> released;
    std::unique_lock lock(core_->mu);
    released.swap(core_->items);
    wake_drained(*core_, lock);
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(core_->mu);
    return core_->dropped;
  }
  std::size_t capacity() const { return core_->capacity; }

  // Completes once an item is queued (at once when one is). Cancellable.
  asio::awaitable<void> wait_ready() { return wait_ready_of(core_); }

  // Waits for and takes the front item. Not for a branch that may lose a race.
  asio::awaitable<T> pop_wait() { return pop_wait_of(core_); }

  // Completes once the queue is empty (at once when it is). Cancellable.
  asio::awaitable<void> wait_empty() { return wait_empty_of(core_); }

 private:
  // The waiters for an empty queue; `mu` is taken after the queue's own lock, never before.
  struct DrainCore {
    std::mutex mu;
    async::detail::WaiterSet<std::error_code> waiters;
  };
  struct Core {
    std::mutex mu;
    std::deque<T> items;
    std::size_t capacity = kUnbounded;
    std::uint64_t dropped = 0;
    async::detail::WaiterSet<std::error_code> waiters;
    std::shared_ptr<DrainCore> drain = std::make_shared<DrainCore>();
  };

  // With the queue's lock held through `lock`; posts after releasing both.
  static void wake_drained(Core& core, std::unique_lock<std::mutex>& lock) {
    if (!core.items.empty()) return;
    std::unique_lock drain_lock(core.drain->mu);
    auto woken = core.drain->waiters.take_all();
    drain_lock.unlock();
    lock.unlock();
    async::detail::WaiterSet<std::error_code>::post_all(woken, std::error_code());
  }

  static std::optional<T> take_front(Core& core) {
    std::unique_lock lock(core.mu);
    if (core.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(core.items.front()));
    core.items.pop_front();
    wake_drained(core, lock);
    return out;
  }

  // The initiation is built outside the coroutine: g++ 12 destroys a lambda temporary of a
  // co_await full-expression twice, which released the captured core once too often.
  static asio::awaitable<void> wait_empty_of(std::shared_ptr<Core> core) {
    co_await async_wait_empty_on(std::move(core), asio::use_awaitable);
  }

  template <class Token>
  static auto async_wait_empty_on(std::shared_ptr<Core> core, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [core = std::move(core)](auto handler) {
          async::detail::Completion<std::error_code> c(std::move(handler));
          std::unique_lock lock(core->mu);
          if (core->items.empty()) {
            lock.unlock();
            c.post(std::error_code());
            return;
          }
          std::lock_guard drain_lock(core->drain->mu);
          core->drain->waiters.add(core->drain, std::move(c));
        },
        token);
  }

  static asio::awaitable<void> wait_ready_of(std::shared_ptr<Core> core) {
    co_await async_wait_on(core, asio::use_awaitable);
  }

  static asio::awaitable<T> pop_wait_of(std::shared_ptr<Core> core) {
    for (;;) {
      if (std::optional<T> out = take_front(*core)) co_return std::move(*out);
      co_await async_wait_on(core, asio::use_awaitable);
    }
  }

  template <class Token>
  static auto async_wait_on(std::shared_ptr<Core> core, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [core = std::move(core)](auto handler) {
          async::detail::Completion<std::error_code> c(std::move(handler));
          std::unique_lock lock(core->mu);
          if (!core->items.empty()) {
            lock.unlock();
            c.post(std::error_code());
            return;
          }
          core->waiters.add(core, std::move(c));
        },
        token);
  }

  std::shared_ptr<Core> core_;
};

// A device one scan saw.
struct DfuDiscoveredDevice {
  std::string identifier;
  std::vector<std::string> services;  // as advertised, in the order received
  std::optional<std::string> local_name;
};

// A discovered device, or an error text of the scan.
using DfuScanSignal = std::variant<DfuDiscoveredDevice, std::string>;

// The selector of a DFU characteristic.
enum class DfuCharacteristic : std::uint8_t { ControlPoint = 0, Packet = 1, Buttonless = 2 };
inline constexpr std::size_t kDfuCharacteristicCount = 3;

// The characteristic identifier of a selector (36-character text).
std::string dfu_characteristic_uuid_text(DfuCharacteristic selector);
// The selector of a characteristic identifier: the first of control point, packet, buttonless
// that is equal; none otherwise.
std::optional<DfuCharacteristic> dfu_classify_characteristic(const Uuid& characteristic);

// Each connection's notification queues keep at most this many values, dropping the oldest: a
// value nobody reads (a flooding device, a characteristic no step waits on) never grows memory
// without bound. A sound device never comes near it.
inline constexpr std::size_t kDfuNotificationQueueCapacity = 256;

// Shared by one connection and its notification task.
struct DfuLinkState {
  DfuLinkState();
  // Sets the flag; the first setter wakes every waiter. True for that first setter.
  bool set_disconnected();
  bool disconnected() const { return disconnected_.load(std::memory_order_acquire); }
  // A receiver that has seen the current state (subscribe before testing the flag).
  async::WatchReceiver<bool> subscribe() const { return wake_.subscribe(); }

  // The notification task ended on the peripheral's own disconnect event.
  std::atomic<bool> own_disconnect_seen{false};

 private:
  std::atomic<bool> disconnected_{false};
  async::WatchSender<bool> wake_;
};

using DfuNotificationQueue = SignalQueue<Bytes>;
using DfuNotificationQueues = std::array<std::shared_ptr<DfuNotificationQueue>, kDfuCharacteristicCount>;

class DfuBleConnection {
 public:
  DfuBleConnection(async::LiveExecutor executor, PeripheralHandle peripheral, DfuNotificationQueues queues,
                   std::shared_ptr<DfuLinkState> link_state, LinkTask task);
  DfuBleConnection(const DfuBleConnection&) = delete;
  DfuBleConnection& operator=(const DfuBleConnection&) = delete;
  // Aborts the notification task and disconnects the peripheral in the background, except when
  // the task has already seen the peripheral's own disconnect (the peripheral may by then be
  // linked again under the same identifier, to another connection).
  ~DfuBleConnection();

  // Discovers the services and keeps the characteristics of `service` whose identifiers are
  // among `characteristics`; the selectors found, in the peripheral's order.
  asio::awaitable<Result<std::vector<DfuCharacteristic>, std::string>> find_characteristics(
      std::string service, std::vector<std::string> characteristics);
  asio::awaitable<DfuText> subscribe(DfuCharacteristic selector);
  asio::awaitable<DfuText> write(DfuCharacteristic selector, Bytes bytes, WriteType type);
  // Waits for and takes the next value of the selector's queue.
  asio::awaitable<Bytes> next_notification(DfuCharacteristic selector);
  // The selector's queue (for readiness waits that may lose a race).
  const std::shared_ptr<DfuNotificationQueue>& notifications(DfuCharacteristic selector) const;
  void clear_notifications(DfuCharacteristic selector);
  // Completes once the link is lost.
  asio::awaitable<void> wait_disconnected();
  bool is_disconnected() const { return link_state_->disconnected(); }
  // Disconnects and waits until the notification task has seen it; at once when already lost.
  asio::awaitable<DfuText> close();

  const PeripheralHandle& peripheral() const { return peripheral_; }
  const std::shared_ptr<DfuLinkState>& link_state() const { return link_state_; }

 private:
  std::optional<Characteristic> characteristic(DfuCharacteristic selector) const;

  async::LiveExecutor executor_;
  PeripheralHandle peripheral_;
  DfuNotificationQueues queues_;
  std::shared_ptr<DfuLinkState> link_state_;
  mutable std::mutex characteristics_mutex_;
  std::map<DfuCharacteristic, Characteristic> characteristics_;
  std::mutex task_mutex_;
  std::optional<LinkTask> task_;
};

using DfuBleConnectionHandle = std::shared_ptr<DfuBleConnection>;

class DfuBleCentral {
 public:
  // How a failure to list the adapters reads: the central's message alone, or classified as the
  // link's failures are ("PermissionDenied: Bluetooth access refused").
  enum class ListingErrorText : std::uint8_t { Message, Classified };

  // On `BleTransport::first_adapter` of `env.manager` (kNoAdapterText when it lists none); a
  // failure to open the adapter's events reads classified.
  static asio::awaitable<Result<std::shared_ptr<DfuBleCentral>, std::string>> create(
      BleEnvironment env, ListingErrorText listing_error = ListingErrorText::Message);

  DfuBleCentral(AdapterEvents hub, asio::any_io_executor executor, async::Clock& clock);
  DfuBleCentral(const DfuBleCentral&) = delete;
  DfuBleCentral& operator=(const DfuBleCentral&) = delete;
  // Aborts the scan forwarder.
  ~DfuBleCentral();

  asio::awaitable<DfuText> dfu_start_scan();
  asio::awaitable<DfuText> dfu_stop_scan();
  asio::awaitable<DfuText> dfu_wait_adapter_ready(std::uint64_t limit_ms);
  // Waits without limit for the next scan signal.
  asio::awaitable<DfuScanSignal> dfu_next_signal();
  asio::awaitable<Result<DfuBleConnectionHandle, std::string>> dfu_connect(std::string identifier);
  asio::awaitable<DfuText> dfu_cancel_connect(std::string identifier);

  // The scan's signal queue (for readiness waits that may lose a race).
  const std::shared_ptr<SignalQueue<DfuScanSignal>>& signals() const { return signals_; }
  bool scanning() const { return scanning_.load(std::memory_order_acquire); }
  bool has_scan_task() const;
  std::size_t connect_attempts() const;
  async::Clock& clock() const { return *clock_; }
  const AdapterEvents& hub() const { return hub_; }

  // For a caller abandoned half-way (its run was cancelled): stops the scan, or cancels the
  // connect attempt of `identifier`, in the background. Nothing once the runtime has shut down.
  static void abandon_scan(std::shared_ptr<DfuBleCentral> central);
  static void abandon_connect(std::shared_ptr<DfuBleCentral> central, std::string identifier);

 private:
  struct Attempt {
    std::uint64_t number = 0;
    PeripheralHandle peripheral;
  };
  static asio::awaitable<void> cancel_abandoned_connect(std::shared_ptr<DfuBleCentral> central,
                                                       std::string identifier);
  void abort_scan_task();
  void end_connect_attempt(const std::string& identifier, std::uint64_t number);

  AdapterEvents hub_;
  async::LiveExecutor executor_;
  async::Clock* clock_;
  std::shared_ptr<SignalQueue<DfuScanSignal>> signals_;
  mutable std::mutex scan_task_mutex_;
  std::optional<LinkTask> scan_task_;
  mutable std::mutex attempts_mutex_;
  std::map<std::string, Attempt> attempts_;
  std::uint64_t attempt_counter_ = 0;
  std::atomic<bool> scanning_{false};
};

}  // namespace ring::ble
