/*
 * Runs the firmware update's Bluetooth LE scanning and connections over the shared adapter-event
 * hub. A started scan spawns a forwarder that turns broadcast discoveries into DfuScanSignal
 * values in the central's queue. A connect records an attempt under its identifier and connects a
 * peripheral from the hub's cache. It then spawns one notification task, which routes values into
 * three per-selector queues and sets the shared DfuLinkState flag when the link ends. Writes and
 * close go straight to the peripheral, while reads and disconnect waits go through those queues
 * and that flag.
 */
#include "ring-ble/src/dfu_central.h"

#include <algorithm>

#include "ring-ble/src/dfu_uuids.h"
#include "ring-core/src/async/race.h"

namespace ring::ble {

namespace {

DfuText fail(std::string text) { return Err(std::move(text)); }

// Keeps op's result in a shared slot, so when this branch wins a race the value outlives the race;
// an empty slot means the branch did not complete.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) {
  *slot = co_await std::move(op);
}

// Scan forwarder: every discovery becomes a signal; a lag and the end of the broadcast are
// reported as error signals.
asio::awaitable<void> dfu_discovery_forwarder(async::BroadcastReceiver<DiscoverEvent> rx,
                                              std::shared_ptr<SignalQueue<DfuScanSignal>> signals) {
  for (;;) {
    async::BroadcastRecv<DiscoverEvent> r = co_await rx.recv();
    if (r.has_item()) {
      DiscoverEvent& e = *r.item;
      DfuDiscoveredDevice device;
      device.identifier = e.device.id;
      device.services = std::move(e.services);
      if (!e.device.name.empty()) device.local_name = e.device.name;
      signals->push(DfuScanSignal(std::move(device)));
      continue;
    }
    // Missed advertisements are reported with their count as an error signal, and the forwarder
    // keeps reading.
    if (r.lagged()) {
      signals->push(DfuScanSignal(std::string("DFU discover events backlogged, dropped ") + std::to_string(r.missed) +
                                  " advertisements"));
      continue;
    }
    // Neither item nor lag means the broadcast closed: one last error signal is pushed, then the
    // forwarder ends.
    signals->push(DfuScanSignal(std::string("BLE discover event stream is closed")));
    co_return;
  }
}

void dfu_dispatch_notification(ValueNotification n, const DfuNotificationQueues& queues) {
  auto selector = dfu_classify_characteristic(n.uuid);
  // Values of a characteristic outside the three selectors are dropped; the others go to the queue
  // at the selector's value, 0 to 2, which is the index into the three-queue array.
  if (!selector) return;
  queues[static_cast<std::size_t>(*selector)]->push(std::move(n.value));
}

// Why the task stopped: only OwnDisconnect sets own_disconnect_seen, and only StreamEnded skips
// the final drain.
enum class TaskExit { OwnDisconnect, ReceiverGone, StreamEnded };

// One per connection. Looks at the disconnect receiver first and at the notification stream
// second; on a disconnect it first takes what the stream already holds, so that values that
// arrived before the loss reach their queues before the flag is set.
asio::awaitable<void> dfu_notification_task(std::string device_id, std::unique_ptr<NotificationStream> stream,
                                            async::BroadcastReceiver<DisconnectEvent> rx,
                                            DfuNotificationQueues queues, std::shared_ptr<DfuLinkState> state) {
  TaskExit exit = TaskExit::StreamEnded;
  for (bool running = true; running;) {
    // try_recv never waits, so all pending disconnect events are consumed before the stream is
    // polled; an event for another device id is skipped.
    async::BroadcastRecv<DisconnectEvent> d = rx.try_recv();
    if (d.has_item()) {
      if (d.item->device_id == device_id) {
        exit = TaskExit::OwnDisconnect;
        break;
      }
      continue;  // another peripheral
    }
    // A lagged receiver may have skipped this device's disconnect and a closed one can no longer
    // report it, so both end the task as a lost link.
    if (d.lagged() || d.closed()) {
      exit = TaskExit::ReceiverGone;
      break;
    }
    Poll<ValueNotification> p = stream->try_next();
    if (p.state == PollState::Item) {
      dfu_dispatch_notification(std::move(*p.item), queues);
      continue;
    }
    if (p.state == PollState::Ended) {
      exit = TaskExit::StreamEnded;
      break;
    }
    // Nothing ready: wait for either source. The stream's branch keeps what it took in the slot.
    auto slot = std::make_shared<std::optional<std::optional<ValueNotification>>>();
    // When the disconnect branch wins, the slot stays empty and the loop starts over from the
    // disconnect check.
    co_await async::race(rx.wait(), store_into(stream->next(), slot));
    if (*slot) {
      if (!**slot) {
        exit = TaskExit::StreamEnded;
        running = false;
      } else {
        dfu_dispatch_notification(std::move(***slot), queues);
      }
    }
  }
  if (exit != TaskExit::StreamEnded) {
    // Drain without waiting: stop at the first poll that finds nothing ready.
    for (;;) {
      Poll<ValueNotification> p = stream->try_next();
      if (p.state != PollState::Item) break;
      dfu_dispatch_notification(std::move(*p.item), queues);
    }
  }
  // The release store pairs with the destructor's acquire load, so a connection that reads true
  // sends no background disconnect.
  if (exit == TaskExit::OwnDisconnect) state->own_disconnect_seen.store(true, std::memory_order_release);
  // Reached on each of the three exits, so waiters learn of the end whatever stopped the loop.
  state->set_disconnected();
}

asio::awaitable<void> disconnect_quietly(PeripheralHandle peripheral) { (void)co_await peripheral->disconnect(); }

asio::awaitable<void> stop_scan_quietly(std::shared_ptr<DfuBleCentral> central) {
  (void)co_await central->dfu_stop_scan();
}


}  // namespace

// ---- selectors ----

std::string dfu_characteristic_uuid_text(DfuCharacteristic selector) {
  switch (selector) {
    case DfuCharacteristic::ControlPoint:
      return std::string(dfu_gatt::kControlPointUuid);
    case DfuCharacteristic::Packet:
      return std::string(dfu_gatt::kPacketUuid);
    case DfuCharacteristic::Buttonless:
      return std::string(dfu_gatt::kButtonlessUuid);
  }
  return {};
}

std::optional<DfuCharacteristic> dfu_classify_characteristic(const Uuid& characteristic) {
  if (characteristic == dfu_control_point_uuid()) return DfuCharacteristic::ControlPoint;
  if (characteristic == dfu_packet_uuid()) return DfuCharacteristic::Packet;
  if (characteristic == dfu_buttonless_uuid()) return DfuCharacteristic::Buttonless;
  return std::nullopt;
}

// ---- DfuLinkState ----

DfuLinkState::DfuLinkState() : wake_(async::watch<bool>(false).first) {}

bool DfuLinkState::set_disconnected() {
  // exchange tests and sets in one step: if two callers race, only the one that saw false sends
  // the wake-up.
  if (disconnected_.exchange(true, std::memory_order_acq_rel)) return false;
  wake_.send(true);
  return true;
}

// ---- DfuBleConnection ----

DfuBleConnection::DfuBleConnection(async::LiveExecutor executor, PeripheralHandle peripheral,
                                   DfuNotificationQueues queues, std::shared_ptr<DfuLinkState> link_state,
                                   LinkTask task)
    : executor_(std::move(executor)),
      peripheral_(std::move(peripheral)),
      queues_(std::move(queues)),
      link_state_(std::move(link_state)),
      task_(std::move(task)) {}

DfuBleConnection::~DfuBleConnection() {
  std::optional<LinkTask> task;
  {
    std::lock_guard lock(task_mutex_);
    // The handle is moved out under the lock and aborted after the lock is released.
    task = std::exchange(task_, std::nullopt);
  }
  if (task) task->abort();
  if (link_state_->own_disconnect_seen.load(std::memory_order_acquire)) return;
  // A destructor cannot wait, so the disconnect runs detached on the executor with its own copy of
  // the handle; an empty executor or handle skips it.
  if (peripheral_ && executor_) executor_.spawn(disconnect_quietly(peripheral_));
}

std::optional<Characteristic> DfuBleConnection::characteristic(DfuCharacteristic selector) const {
  std::lock_guard lock(characteristics_mutex_);
  auto it = characteristics_.find(selector);
  if (it == characteristics_.end()) return std::nullopt;
  // A copy, so callers can await with it without holding characteristics_mutex_.
  return it->second;
}

asio::awaitable<Result<std::vector<DfuCharacteristic>, std::string>> DfuBleConnection::find_characteristics(
    std::string service, std::vector<std::string> characteristics) {
  auto discovered = co_await peripheral_->discover_services();
  if (!discovered) co_return Err(discovered.error().message);
  RING_CO_TRY(service_uuid, parse_ble_uuid(service));
  std::vector<Uuid> wanted;
  for (const std::string& text : characteristics) {
    RING_CO_TRY(u, parse_ble_uuid(text));
    wanted.push_back(*u);
  }
  const std::vector<Characteristic> listed = peripheral_->characteristics();
  std::vector<DfuCharacteristic> found;
  std::lock_guard lock(characteristics_mutex_);
  // Clearing first makes each call replace the table: a selector not found this time is gone, and
  // subscribe or write for it then fail with not found.
  characteristics_.clear();
  for (const Characteristic& c : listed) {
    if (c.service_uuid != *service_uuid) continue;
    if (std::find(wanted.begin(), wanted.end(), c.uuid) == wanted.end()) continue;
    auto selector = dfu_classify_characteristic(c.uuid);
    if (!selector) continue;
    characteristics_[*selector] = c;
    found.push_back(*selector);
  }
  co_return found;
}

asio::awaitable<DfuText> DfuBleConnection::subscribe(DfuCharacteristic selector) {
  auto c = characteristic(selector);
  if (!c) co_return fail("DFU characteristic not found: " + dfu_characteristic_uuid_text(selector));
  if ((c->properties & (char_props::kNotify | char_props::kIndicate)) == 0) {
    co_return fail("characteristic does not support notify/indicate: " + c->uuid.to_string());
  }
  auto r = co_await peripheral_->subscribe(*c);
  if (!r) co_return fail(r.error().message);
  co_return DfuText();
}

asio::awaitable<DfuText> DfuBleConnection::write(DfuCharacteristic selector, Bytes bytes, WriteType type) {
  // Once the link flag is set, writes fail without touching the peripheral.
  if (is_disconnected()) co_return fail("DFU connection lost");
  auto c = characteristic(selector);
  if (!c) co_return fail("DFU characteristic not found: " + dfu_characteristic_uuid_text(selector));
  auto r = co_await peripheral_->write(std::move(*c), std::move(bytes), type);
  if (!r) co_return fail(r.error().message);
  co_return DfuText();
}

const std::shared_ptr<DfuNotificationQueue>& DfuBleConnection::notifications(DfuCharacteristic selector) const {
  const auto& q = queues_.at(static_cast<std::size_t>(selector));
  // at rejects an index past the array; a null entry breaks the rule that dfu_connect creates all
  // three queues.
  if (!q) broken_invariant("all DFU notification queues exist");
  return q;
}

asio::awaitable<Bytes> DfuBleConnection::next_notification(DfuCharacteristic selector) {
  return notifications(selector)->pop_wait();
}

void DfuBleConnection::clear_notifications(DfuCharacteristic selector) { notifications(selector)->clear(); }

asio::awaitable<void> DfuBleConnection::wait_disconnected() {
  std::shared_ptr<DfuLinkState> state = link_state_;
  for (;;) {
    if (state->disconnected()) co_return;
    async::WatchReceiver<bool> rx = state->subscribe();  // registered before the second look
    // Without this second look, a flag set between the first look and subscribe would leave rx
    // already current, and changed would wait for a wake that was already sent.
    if (state->disconnected()) co_return;
    co_await rx.changed();
  }
}

asio::awaitable<DfuText> DfuBleConnection::close() {
  if (is_disconnected()) co_return DfuText();
  auto r = co_await peripheral_->disconnect();
  if (!r) {
    // The peripheral dropped the link (or went away, as a bootloader does when it restarts)
    // before its disconnect event reached the notification task: there is nothing to release.
    if (r.error().kind == CentralErrorKind::NotConnected || r.error().kind == CentralErrorKind::DeviceNotFound) {
      co_return DfuText();
    }
    co_return fail(r.error().message);
  }
  // Waits for the notification task to set the flag, so is_disconnected is true once close
  // returns.
  co_await wait_disconnected();
  co_return DfuText();
}

// ---- DfuBleCentral ----

asio::awaitable<Result<std::shared_ptr<DfuBleCentral>, std::string>> DfuBleCentral::create(
    BleEnvironment env, ListingErrorText listing_error) {
  auto adapter = co_await BleTransport::first_adapter(env.manager);
  if (!adapter) {
    // The classification keeps the central's own message as `message`.
    if (listing_error == ListingErrorText::Classified) co_return Err(adapter.error().to_string());
    co_return Err(std::move(adapter).error().message);
  }
  auto hub = co_await BleTransport::open_adapter_events(std::move(*adapter), nullptr, env.executor, *env.clock);
  if (!hub) co_return Err(hub.error().to_string());
  co_return std::make_shared<DfuBleCentral>(std::move(*hub), env.executor, *env.clock);
}

DfuBleCentral::DfuBleCentral(AdapterEvents hub, asio::any_io_executor executor, async::Clock& clock)
    : hub_(std::move(hub)),
      executor_(executor),
      clock_(&clock),
      signals_(std::make_shared<SignalQueue<DfuScanSignal>>()) {}

DfuBleCentral::~DfuBleCentral() { abort_scan_task(); }

void DfuBleCentral::abandon_scan(std::shared_ptr<DfuBleCentral> central) {
  // The flag and the forwarder are dealt with at once; only the platform stop waits, in a task
  // that owns the central.
  central->scanning_.store(false, std::memory_order_release);
  central->abort_scan_task();
  async::LiveExecutor ex = central->executor_;
  ex.spawn(stop_scan_quietly(std::move(central)));
}

// Calls the attempt off at the platform, then forgets it whatever the answer: its caller is
// gone, and nobody else would ever end it.
asio::awaitable<void> DfuBleCentral::cancel_abandoned_connect(std::shared_ptr<DfuBleCentral> central,
                                                              std::string identifier) {
  PeripheralHandle peripheral;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(central->attempts_mutex_);
    auto it = central->attempts_.find(identifier);
    if (it == central->attempts_.end()) co_return;
    peripheral = it->second.peripheral;
    number = it->second.number;
  }
  (void)co_await peripheral->disconnect();
  // The number keeps this from ending a newer attempt for the same identifier started in the
  // meantime.
  central->end_connect_attempt(identifier, number);
}

void DfuBleCentral::abandon_connect(std::shared_ptr<DfuBleCentral> central, std::string identifier) {
  async::LiveExecutor ex = central->executor_;
  ex.spawn(cancel_abandoned_connect(std::move(central), std::move(identifier)));
}

void DfuBleCentral::abort_scan_task() {
  std::optional<LinkTask> task;
  {
    std::lock_guard lock(scan_task_mutex_);
    // Moved out under the lock, so a second or racing call finds the slot empty, and aborted after
    // the lock is released.
    task = std::exchange(scan_task_, std::nullopt);
  }
  if (task) task->abort();
}

bool DfuBleCentral::has_scan_task() const {
  std::lock_guard lock(scan_task_mutex_);
  return scan_task_.has_value() && !scan_task_->finished();
}

std::size_t DfuBleCentral::connect_attempts() const {
  std::lock_guard lock(attempts_mutex_);
  return attempts_.size();
}

asio::awaitable<DfuText> DfuBleCentral::dfu_start_scan() {
  // exchange sets the flag and tells whether it was already set, so only the first of two starts
  // proceeds until a stop clears it.
  if (scanning_.exchange(true, std::memory_order_acq_rel)) {
    co_return fail("scan already started; call stopScan() first");
  }
  // Leftovers of earlier scans are emptied: old signals can no longer be popped, and peripherals
  // cached before this start are gone from the cache dfu_connect looks in.
  hub_.cache->clear();
  signals_->clear();
  // The forwarder subscribes before the platform scan starts, so early advertisements reach the
  // queue.
  LinkTask forwarder = LinkTask::spawn(executor_, dfu_discovery_forwarder(hub_.subscribe_discover(), signals_));
  {
    std::lock_guard lock(scan_task_mutex_);
    scan_task_ = std::move(forwarder);  // a handle stored before is dropped, not aborted
  }
  // A start abandoned half-way leaves no scan flagged and no forwarder.
  struct Abandoned {
    DfuBleCentral* self;
    bool armed = true;
    ~Abandoned() {
      if (!armed) return;
      self->scanning_.store(false, std::memory_order_release);
      self->abort_scan_task();
    }
  } abandoned{this};
  auto started = co_await hub_.adapter->start_scan(ScanFilter{});
  // On this return abandoned is still armed, so its destructor clears scanning_ and aborts the
  // forwarder; the same happens if the coroutine is destroyed while suspended on start_scan.
  if (!started) co_return fail(started.error().message);
  abandoned.armed = false;
  co_return DfuText();
}

asio::awaitable<DfuText> DfuBleCentral::dfu_stop_scan() {
  // The flag and the forwarder are cleared before the platform is asked to stop, so a failed stop
  // still allows a new start.
  scanning_.store(false, std::memory_order_release);
  abort_scan_task();
  TransportResult stopped = co_await run_with_deadline(hub_.adapter, *clock_);
  if (!stopped) co_return fail(stopped.error().to_string());
  co_return DfuText();
}

asio::awaitable<DfuText> DfuBleCentral::dfu_wait_adapter_ready(std::uint64_t limit_ms) {
  TransportResult ready = co_await wait_adapter_ready(hub_.state, limit_ms, *clock_);
  if (!ready) co_return fail(ready.error().to_string());
  co_return DfuText();
}

asio::awaitable<DfuScanSignal> DfuBleCentral::dfu_next_signal() { return signals_->pop_wait(); }

void DfuBleCentral::end_connect_attempt(const std::string& identifier, std::uint64_t number) {
  // Declared before the lock, so the handle is destroyed after the mutex is unlocked, not under
  // it.
  PeripheralHandle released;
  std::lock_guard lock(attempts_mutex_);
  auto it = attempts_.find(identifier);
  // A stale number leaves the entry: if attempt 3 for an identifier has ended and attempt 4 is
  // recorded, a late call with 3 finds 4 and returns.
  if (it == attempts_.end() || it->second.number != number) return;
  released = std::move(it->second.peripheral);
  attempts_.erase(it);
}

asio::awaitable<Result<DfuBleConnectionHandle, std::string>> DfuBleCentral::dfu_connect(std::string identifier) {
  // Only peripherals in the hub's cache can be connected; no attempt is recorded otherwise.
  std::optional<PeripheralHandle> cached = hub_.cache->get(identifier);
  if (!cached) co_return Err("target BLE device not found: " + identifier);
  PeripheralHandle peripheral = std::move(*cached);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(attempts_mutex_);
    if (attempts_.count(identifier)) co_return Err("DFU connect already in progress: " + identifier);
    number = ++attempt_counter_;
    attempts_.emplace(identifier, Attempt{number, peripheral});
  }
  // Subscribed before connecting: a disconnect during or right after the connect is not missed.
  async::BroadcastReceiver<DisconnectEvent> rx = hub_.subscribe_disconnect();
  auto connected = co_await peripheral->connect();
  if (!connected) {
    // A failed connect ends its attempt, so the identifier can be tried again.
    end_connect_attempt(identifier, number);
    co_return Err(connected.error().message);
  }
  DfuNotificationQueues queues;
  for (auto& q : queues) q = std::make_shared<DfuNotificationQueue>(kDfuNotificationQueueCapacity);
  auto state = std::make_shared<DfuLinkState>();
  auto stream = co_await peripheral->notifications();
  if (!stream) {
    std::string text = stream.error().message;
    // Without a notification stream the link is torn down; if that also fails, both texts are
    // joined.
    auto cleanup = co_await peripheral->disconnect();
    if (!cleanup) co_return Err(text + "; DFU connect cleanup failed: " + cleanup.error().message);
    end_connect_attempt(identifier, number);
    co_return Err(std::move(text));
  }
  LinkTask task = LinkTask::spawn(
      executor_, dfu_notification_task(identifier, std::move(*stream), std::move(rx), queues, state));
  auto connection = std::make_shared<DfuBleConnection>(executor_, peripheral, std::move(queues), std::move(state),
                                                       std::move(task));
  // The attempt ends only once the connection exists, so until then dfu_cancel_connect can find it
  // and disconnect.
  end_connect_attempt(identifier, number);
  co_return connection;
}

asio::awaitable<DfuText> DfuBleCentral::dfu_cancel_connect(std::string identifier) {
  PeripheralHandle peripheral;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(attempts_mutex_);
    auto it = attempts_.find(identifier);
    if (it == attempts_.end()) co_return DfuText();
    peripheral = it->second.peripheral;
    number = it->second.number;
  }
  auto r = co_await peripheral->disconnect();
  // A failed disconnect leaves the attempt recorded, so a later cancel can try again.
  if (!r) co_return fail(r.error().message);
  end_connect_attempt(identifier, number);
  co_return DfuText();
}

}  // namespace ring::ble
