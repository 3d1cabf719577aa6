// BleTransport: construction, the adapter-event hub, adapter readiness, scanning, listener
// slots and the drop.
#include "ring-ble/src/ble_transport.h"

#include <utility>

#include <asio/this_coro.hpp>

#include "ring-ble/src/ble_transport_internal.h"
#include "ring-ble/src/scan_inputs.h"
#include "ring-core/src/async/spawn.h"

namespace ring::ble {

using detail::format_ms;

// ---- TransportSession ----

TransportResult TransportSession::mark_connected(std::uint64_t attempt_number, const std::string& device_id) {
  std::lock_guard lock(mutex);
  // An attempt number other than the session's current one means a newer connect attempt has
  // begun, so this one fails as cancelled and records no device.
  if (attempt != attempt_number) return Err{detail::cancelled_error()};
  connected_device_id = device_id;
  // An expected disconnect still outstanding belongs to a release of an earlier link whose event
  // has not come yet: it stays, so that the late event is not taken for a loss of this link.
  return ok_v;
}

bool TransportSession::register_expected_disconnect(const std::optional<std::string>& device_id) {
  std::lock_guard lock(mutex);
  // The link-lost flag is cleared in every case. Only a clear flag together with a given id adds
  // one to that device's count. With link_lost true, the call returns false and leaves the map
  // unchanged.
  const bool was_clear = !std::exchange(link_lost, false);
  if (was_clear && device_id) ++expected_disconnects[*device_id];
  return was_clear;
}

std::optional<std::string> TransportSession::take_pending_scan_error() {
  std::lock_guard lock(mutex);
  // Leaves nothing behind, so a pending scan error is handed out at most once, whichever of
  // stop_scan, start_scan or the scan forwarder takes it first.
  return std::exchange(pending_scan_error, std::nullopt);
}

// ---- PeripheralCache ----

std::optional<PeripheralHandle> PeripheralCache::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void PeripheralCache::insert(const std::string& id, PeripheralHandle handle) {
  std::lock_guard lock(mutex_);
  // An id already cached has its handle replaced, so each id keeps only the latest handle.
  map_[id] = std::move(handle);
}

void PeripheralCache::remove(const std::string& id) {
  // Declared before the lock, so it is destroyed after the lock is released. The removed handle is
  // therefore dropped outside the cache lock.
  PeripheralHandle released;
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  released = std::move(it->second);
  map_.erase(it);
}

void PeripheralCache::clear() {
  // As in remove: the old map is swapped out under the lock, and its handles are destroyed after
  // the lock is released.
  std::map<std::string, PeripheralHandle> released;
  std::lock_guard lock(mutex_);
  released.swap(map_);
}

std::size_t PeripheralCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

// ---- shared helpers ----

namespace detail {

std::string format_ms(const char* before, std::uint64_t ms, const char* after) {
  // For example, ("timed out (", 10000, "ms)") gives "timed out (10000ms)".
  return std::string(before) + std::to_string(ms) + after;
}

asio::awaitable<TransportResult> stop_scan_within(AdapterHandle adapter, async::Clock& clock,
                                                  std::string timeout_text) {
  // The stop request is limited to kFixedStepLimitMs on `clock`; `timeout_text` is the failure
  // reported when that limit is reached first.
  co_return co_await central_step_within(adapter->stop_scan(), clock, kFixedStepLimitMs, std::move(timeout_text));
}

TransportResult combine_scan_errors(std::optional<std::string> pending, const TransportResult& stop) {
  // Three cases. With no pending error, the stop result is returned as is. With a pending error
  // and a successful stop, the pending text alone is returned. When both fail, the texts are
  // joined, e.g. "<pending>; BLE scan cleanup failed: <stop error>".
  if (!pending) return stop;
  if (stop) return Err{TransportError::plain(std::move(*pending))};
  return Err{TransportError::plain(*pending + "; BLE scan cleanup failed: " + stop.error().to_string())};
}

asio::awaitable<void> stop_scan_quietly(AdapterHandle adapter, async::Clock* clock, bool limited) {
  // `clock` is dereferenced only on the limited path, so callers passing `limited` false may pass
  // a null clock. The stop result is dropped either way.
  if (limited) {
    (void)co_await stop_scan_within(adapter, *clock, "timed out stopping owned BLE scan");
  } else {
    (void)co_await adapter->stop_scan();
  }
}

}  // namespace detail

// ---- AdapterEvents ----

namespace {

template <class T>
async::BroadcastReceiver<T> closed_receiver() {
  // The sender is closed at once, so the returned receiver reports the end on its first receive
  // instead of waiting forever.
  auto [tx, rx] = async::broadcast<T>(1);
  tx.close();
  return std::move(rx);
}

// Builds the ScanDevice and the DiscoverEvent of one advertisement and publishes both.
asio::awaitable<void> refresh_device(AdapterHandle adapter, PeripheralId id, std::shared_ptr<AdapterChannels> channels,
                                     std::shared_ptr<PeripheralCache> cache) {
  auto peripheral = co_await adapter->peripheral(id);
  // A peripheral that cannot be looked up, or that has no properties yet, publishes nothing; the
  // advertisement is dropped without an error.
  if (!peripheral) co_return;
  auto properties = co_await (*peripheral)->properties();
  if (!properties || !properties->has_value()) co_return;
  AdvertisementInputs in = advertisement_inputs(id, **properties);
  ScanDevice device = ScanDevice::make(in.id, std::move(in.name), in.rssi, std::move(in.manufacturer_data));
  // The handle is cached before either event is sent, so a reader that receives the event can
  // already find the peripheral in the cache.
  cache->insert(in.id, *peripheral);
  channels->scan.send(device);
  channels->discover.send(DiscoverEvent{std::move(device), std::move(in.services), std::move(*peripheral)});
}

asio::awaitable<void> adapter_event_task(AdapterHandle adapter, std::unique_ptr<AdapterEventStream> stream,
                                         std::shared_ptr<AdapterChannels> channels,
                                         std::shared_ptr<PeripheralCache> cache,
                                         std::shared_ptr<TransportSession> session,
                                         std::shared_ptr<std::atomic<bool>> ended) {
  // The link token the session holds now (none without a session).
  auto current_token = [&session]() -> std::optional<std::uint64_t> {
    if (!session) return std::nullopt;
    std::lock_guard lock(session->mutex);
    return session->link_token;
  };
  for (;;) {
    // Events are handled one at a time. A refresh is awaited inline, so the next event is not read
    // until it finishes.
    std::optional<AdapterEvent> event = co_await stream->next();
    if (!event) {
      // The adapter is gone with its stream: so is the link that is up now.
      ended->store(true, std::memory_order_release);
      channels->disconnect.send(DisconnectEvent{current_token(), std::string(), true});
      co_return;
    }
    switch (event->kind) {
      case AdapterEvent::Kind::DeviceDiscovered:
      case AdapterEvent::Kind::DeviceUpdated:
      case AdapterEvent::Kind::ManufacturerData:
      case AdapterEvent::Kind::Services:
        co_await refresh_device(adapter, event->id, channels, cache);
        break;
      case AdapterEvent::Kind::DeviceConnected:
      case AdapterEvent::Kind::ServiceData:
        break;
      case AdapterEvent::Kind::DeviceDisconnected: {
        std::string id = event->id.to_string();
        // The gone device's handle leaves the cache before its disconnect is reported.
        cache->remove(id);
        channels->disconnect.send(DisconnectEvent{current_token(), std::move(id)});
        break;
      }
      case AdapterEvent::Kind::StateUpdate:
        // The state is published before any loss event. adapter_down relies on this order to see
        // PoweredOff by the time the disconnect arrives.
        channels->state.send(event->state);
        // A powered-off adapter holds no link.
        if (event->state == AdapterState::PoweredOff) {
          channels->disconnect.send(DisconnectEvent{current_token(), std::string(), true});
        }
        break;
    }
  }
}

}  // namespace

AdapterEvents& AdapterEvents::operator=(AdapterEvents&& other) noexcept {
  // Self-assignment would otherwise release this hub's own task.
  if (this == &other) return *this;
  // The hub held until now is released first, so its event task is aborted when no other holder
  // shares its slot.
  release();
  adapter = std::move(other.adapter);
  state = std::move(other.state);
  cache = std::move(other.cache);
  task_slot = std::move(other.task_slot);
  ended = std::move(other.ended);
  executor = std::move(other.executor);
  clock = other.clock;
  channels = std::move(other.channels);
  return *this;
}

void AdapterEvents::release() noexcept {
  // A moved-from hub has no slot and does nothing. A slot still shared with another holder keeps
  // its task running.
  if (!task_slot || task_slot.use_count() != 1) return;
  std::optional<LinkTask> task;
  {
    std::lock_guard lock(task_slot->mutex);
    // Taken out under the slot lock but aborted outside it, so abort never runs while the lock is
    // held.
    task = std::exchange(task_slot->task, std::nullopt);
  }
  if (task) task->abort();
  // The stop is unlimited, so the possibly null clock is never read. It is skipped when the
  // runtime's executor is no longer live.
  if (adapter && executor) executor.spawn(detail::stop_scan_quietly(adapter, clock, false));
  task_slot.reset();
}

async::BroadcastReceiver<DiscoverEvent> AdapterEvents::subscribe_discover() const {
  // The channels are held weakly. Once the event task owning the senders is gone, lock fails and a
  // closed receiver is handed out.
  if (auto ch = channels.lock()) return ch->discover.subscribe();
  return closed_receiver<DiscoverEvent>();
}

async::BroadcastReceiver<ScanDevice> AdapterEvents::subscribe_scan() const {
  if (auto ch = channels.lock()) return ch->scan.subscribe();
  return closed_receiver<ScanDevice>();
}

async::BroadcastReceiver<DisconnectEvent> AdapterEvents::subscribe_disconnect() const {
  if (auto ch = channels.lock()) return ch->disconnect.subscribe();
  return closed_receiver<DisconnectEvent>();
}

asio::awaitable<Result<AdapterEvents, TransportError>> BleTransport::open_adapter_events(
    AdapterHandle adapter, std::shared_ptr<TransportSession> session, asio::any_io_executor executor,
    async::Clock& clock) {
  // The adapter's current state seeds the watch, so readers see a state before any StateUpdate
  // event arrives.
  RING_CO_TRY_MAP(state, co_await adapter->state(), classify_central_error);

  auto [state_tx, state_rx] = async::watch<AdapterState>(*state);
  auto channels = std::make_shared<AdapterChannels>();
  channels->state = std::move(state_tx);
  // Only the sender is kept; readers are created later through the hub's subscribe methods.
  channels->discover = async::broadcast<DiscoverEvent>(kAdapterChannelCapacity).first;
  channels->scan = async::broadcast<ScanDevice>(kAdapterChannelCapacity).first;
  channels->disconnect = async::broadcast<DisconnectEvent>(kAdapterChannelCapacity).first;
  auto cache = std::make_shared<PeripheralCache>();

  RING_CO_TRY_MAP(stream, co_await adapter->events(), classify_central_error);

  AdapterEvents hub;
  hub.adapter = adapter;
  hub.state = std::move(state_rx);
  hub.cache = cache;
  hub.task_slot = std::make_shared<AdapterTaskSlot>();
  // Each hub gets a fresh flag, so a renewed hub does not inherit the old adapter's end.
  hub.ended = std::make_shared<std::atomic<bool>>(false);
  hub.executor = async::LiveExecutor(executor);
  hub.clock = &clock;
  hub.channels = channels;
  // The task is the only owner of the senders: once it is gone the channels are closed.
  LinkTask task = LinkTask::spawn(
      executor, adapter_event_task(adapter, std::move(*stream), std::move(channels), cache, std::move(session), hub.ended));
  {
    // Stored under the slot lock, because release and abort_adapter_event_task take it from there
    // under the same lock.
    std::lock_guard lock(hub.task_slot->mutex);
    hub.task_slot->task = std::move(task);
  }
  co_return std::move(hub);
}

std::optional<LinkTask> BleTransport::abort_adapter_event_task() {
  if (!hub_.task_slot) return std::nullopt;
  std::optional<LinkTask> task;
  {
    std::lock_guard lock(hub_.task_slot->mutex);
    task = std::exchange(hub_.task_slot->task, std::nullopt);
  }
  // The task is returned after the abort, letting the caller hold it, or just drop it.
  if (task) task->abort();
  return task;
}

// ---- adapter readiness ----

asio::awaitable<TransportResult> check_adapter_state(async::WatchReceiver<AdapterState> state) {
  for (;;) {
    // borrow_and_update marks the value as seen, so changed() below waits for a value newer than
    // the one just checked.
    switch (state.borrow_and_update()) {
      case AdapterState::PoweredOn:
        co_return ok_v;
      case AdapterState::PoweredOff:
        co_return Err{TransportError::of(TransportErrorKind::RadioOff,
                                         "Bluetooth is off (state=poweredOff); turn it on in system settings")};
      case AdapterState::Unknown:
        break;
    }
    co_await state.changed();
    // A new value that arrived before the close is still read on the next pass. Only a closed
    // watch with nothing unseen ends the wait.
    if (!state.has_changed() && state.is_closed()) {
      co_return Err{TransportError::plain("Bluetooth adapter unavailable: state event stream is closed")};
    }
  }
}

asio::awaitable<TransportResult> wait_adapter_ready(async::WatchReceiver<AdapterState> state, std::uint64_t limit_ms,
                                                    async::Clock& clock) {
  // A zero limit waits without any timer.
  if (limit_ms == 0) co_return co_await check_adapter_state(std::move(state));
  auto [winner, result] = co_await detail::race_step(check_adapter_state(std::move(state)), clock, limit_ms,
                                                     std::nullopt);
  // Any winner other than the operation is taken as the limit expiring, e.g. a limit of 8000 gives
  // "timed out waiting for Bluetooth adapter to become ready (8000ms)".
  if (winner != detail::StepWinner::Operation) {
    co_return Err{TransportError::plain(
        format_ms("timed out waiting for Bluetooth adapter to become ready (", limit_ms, "ms)"))};
  }
  co_return std::move(*result);
}

asio::awaitable<TransportResult> run_with_deadline(AdapterHandle adapter, async::Clock& clock) {
  // With kFixedStepLimitMs at 10000, the timeout text reads "timed out stopping BLE scan
  // (10000ms)".
  co_return co_await detail::stop_scan_within(std::move(adapter), clock,
                                              format_ms("timed out stopping BLE scan (", kFixedStepLimitMs, "ms)"));
}

// ---- construction ----

asio::awaitable<void> disconnect_watcher(async::BroadcastReceiver<DisconnectEvent> rx,
                                         std::shared_ptr<TransportSession> session,
                                         std::shared_ptr<PeripheralCache> cache,
                                         std::shared_ptr<ListenerSlot<DisconnectListener>> slot);

asio::awaitable<Result<AdapterHandle, TransportError>> BleTransport::first_adapter(ManagerHandle manager) {
  auto adapters = co_await manager->adapters();
  if (!adapters) co_return Err{classify_central_error(adapters.error())};
  // An empty listing is not a listing failure, so it gets its own text rather than
  // classify_central_error.
  if (adapters->empty()) co_return Err{TransportError::plain(std::string(kNoAdapterText))};
  co_return adapters->front();
}

asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> BleTransport::create(BleTransportConfig config,
                                                                                            BleEnvironment env) {
  // Not a coroutine: the parts go to the coroutine as separate parameters.
  return create_on(config, std::move(env.executor), env.clock, std::move(env.manager));
}

asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> BleTransport::create_on(
    BleTransportConfig config, asio::any_io_executor executor, async::Clock* clock, ManagerHandle manager) {
  BleEnvironment env{std::move(executor), clock, std::move(manager)};
  RING_CO_TRY(adapter, co_await first_adapter(env.manager));

  auto session = std::make_shared<TransportSession>();
  // The session is shared with the hub's event task before the transport exists, so the task reads
  // link tokens from the same session the transport later updates.
  RING_CO_TRY(hub, co_await open_adapter_events(std::move(*adapter), session, env.executor, *env.clock));

  // The default constructor is private, hence the plain new rather than make_unique.
  std::unique_ptr<BleTransport> t(new BleTransport());
  t->config_ = config;
  t->executor_ = async::LiveExecutor(env.executor);
  t->clock_ = env.clock;
  t->manager_ = std::move(env.manager);
  t->hub_ = std::move(*hub);
  t->session_ = std::move(session);
  t->notify_slot_ = std::make_shared<ListenerSlot<NotifyListener>>();
  t->disconnect_slot_ = std::make_shared<ListenerSlot<DisconnectListener>>();
  t->scan_error_slot_ = std::make_shared<ListenerSlot<ScanErrorListener>>();
  // The watcher gets only the shared session, cache and slot, never the transport itself.
  t->disconnect_watcher_ = LinkTask::spawn(
      t->executor_, disconnect_watcher(t->hub_.subscribe_disconnect(), t->session_, t->hub_.cache, t->disconnect_slot_));
  co_return std::move(t);
}

asio::awaitable<TransportResult> BleTransport::renew_adapter_events() {
  // Nothing is rebuilt while the current hub's adapter is still present, or after close.
  if (closed_ || !adapter_gone()) co_return ok_v;
  RING_CO_TRY(adapter, co_await first_adapter(manager_));
  // The new adapter and hub are obtained before the old link state is torn down. If either fails,
  // the current hub and link stay as they were.
  RING_CO_TRY(hub, co_await open_adapter_events(std::move(*adapter), session_, executor_.get(), *clock_));
  // The scan and the link went with the old adapter, and so did the disconnect events still due
  // from it. The old watcher is left to end by itself: it still reports a loss that its closed
  // channel holds.
  abort_scan_task();
  abort_link_tasks();
  clear_link();
  // The new hub starts with a flag of its own: should its stream have ended already, the adapter
  // counts as gone again and the next scan or connect builds the hub once more.
  hub_ = std::move(*hub);
  disconnect_watcher_ = LinkTask::spawn(
      executor_, disconnect_watcher(hub_.subscribe_disconnect(), session_, hub_.cache, disconnect_slot_));
  {
    // The session's loss flag and expected-disconnect counts belonged to the old adapter's link,
    // so they are reset for the new hub.
    std::lock_guard lock(session_->mutex);
    session_->link_lost = false;
    session_->expected_disconnects.clear();
  }
  co_return ok_v;
}

asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> BleTransport::create(
    BleTransportConfig config, asio::any_io_executor executor) {
  RING_CO_TRY_MAP(manager, platform_manager(), classify_central_error);
  ManagerHandle handle = std::move(*manager);
  // The steady clock is passed by address and must outlive the transport's timers.
  co_return co_await create_on(config, std::move(executor), &async::steady_clock(), std::move(handle));
}

asio::awaitable<Result<std::unique_ptr<BleTransport>, TransportError>> BleTransport::create(BleTransportConfig config) {
  co_return co_await create(config, co_await asio::this_coro::executor);
}

// ---- listener slots ----

void BleTransport::set_notify_listener(NotifyListener listener) {
  std::lock_guard lock(notify_slot_->mutex);
  // The old listener is swapped into the parameter and destroyed only after the lock is released,
  // so its destructor never runs under the slot lock.
  std::swap(notify_slot_->listener, listener);
}

void BleTransport::set_disconnect_listener(DisconnectListener listener) {
  std::lock_guard lock(disconnect_slot_->mutex);
  std::swap(disconnect_slot_->listener, listener);
}

void BleTransport::set_scan_error_listener(ScanErrorListener listener) {
  std::lock_guard lock(scan_error_slot_->mutex);
  std::swap(scan_error_slot_->listener, listener);
}

// This link never reconnects by itself: these listeners are dropped at once.
void BleTransport::set_reconnecting_listener(ReconnectingListener listener) { (void)listener; }
// Like the line above: the listener is accepted and discarded.
void BleTransport::set_reconnect_gave_up_listener(ReconnectGaveUpListener listener) { (void)listener; }

// ---- scanning ----

namespace {

asio::awaitable<void> scan_event_forwarder(async::BroadcastReceiver<ScanDevice> rx, ScanListener listener,
                                           AdapterHandle adapter, async::Clock* clock,
                                           std::shared_ptr<ListenerSlot<BleTransport::ScanErrorListener>> error_slot,
                                           std::shared_ptr<TransportSession> session) {
  for (;;) {
    async::BroadcastRecv<ScanDevice> r = co_await rx.recv();
    if (r.has_item()) {
      if (listener) (*listener)(std::move(*r.item));
      continue;
    }
    // Receives yield an item, the end of the channel, or a lag count. Only the lag case goes on
    // past here.
    if (r.closed()) co_return;
    // Lagged: the scan ends itself and reports the loss once.
    std::string text = "BLE scan events backlogged, dropped " + std::to_string(r.missed) + " advertisements";
    BleTransport::ScanErrorListener error_listener;
    {
      std::lock_guard lock(error_slot->mutex);
      // The listener is copied under its lock and called later without it, so a listener that
      // resets a slot cannot deadlock.
      error_listener = error_slot->listener;
    }
    {
      std::lock_guard lock(session->mutex);
      // The scan is flagged stopped and the error parked before the stop request is awaited, so a
      // start_scan during that wait fails with this error instead of starting afresh.
      session->scan_active = false;
      session->pending_scan_error = text;
    }
    (void)co_await run_with_deadline(adapter, *clock);
    if (error_listener) {
      // If stop_scan or start_scan took the error during the stop, the listener is not called. For
      // example, a stop_scan racing here returns the backlog text itself.
      if (auto taken = session->take_pending_scan_error()) (*error_listener)(std::move(*taken));
    }
    co_return;
  }
}

}  // namespace

// A default-built hub has no flag and never counts as gone.
bool BleTransport::adapter_gone() const { return hub_.ended && hub_.ended->load(std::memory_order_acquire); }

bool BleTransport::adapter_down() const {
  // The adapter event task publishes the state before it reports a loss.
  return adapter_gone() || hub_.state.borrow() == AdapterState::PoweredOff;
}

void BleTransport::abort_scan_task() {
  // scan_active is cleared even when no forwarder exists, so a half-started scan can always be
  // retried.
  if (scan_task_) {
    scan_task_->abort();
    scan_task_.reset();
  }
  std::lock_guard lock(session_->mutex);
  session_->scan_active = false;
}

asio::awaitable<TransportResult> BleTransport::start_scan(ScanListener listener) {
  // A gone adapter is rebuilt first; when no adapter is found, the scan fails with that error.
  RING_CO_CHECK(co_await renew_adapter_events());
  {
    std::lock_guard lock(session_->mutex);
    // A backlog error parked by an earlier scan is reported once, here, instead of starting a new
    // scan.
    if (auto pending = std::exchange(session_->pending_scan_error, std::nullopt)) {
      co_return Err{TransportError::plain(std::move(*pending))};
    }
    if (session_->scan_active) co_return Err{TransportError::plain("scan already started; call stopScan() first")};
    // Set under the session lock in the same block as the check, so two overlapping starts cannot
    // both pass it.
    session_->scan_active = true;
  }
  // A start abandoned half-way leaves no scan flagged as running.
  struct Abandoned {
    BleTransport* self;
    bool armed = true;
    // Runs on every early exit, including each failing RING_CO_CHECK below, clearing the flag and
    // aborting any forwarder already spawned.
    ~Abandoned() {
      if (armed) self->abort_scan_task();
    }
  } abandoned{this};

  // The watch receiver is copied, so the hub's own receiver keeps its seen mark.
  RING_CO_CHECK(co_await wait_adapter_ready(hub_.state, config_.poweredOnTimeoutMs, *clock_));

  // Handles from earlier scans are dropped, so the cache holds only peripherals seen in this scan.
  hub_.cache->clear();
  // Subscribed before the adapter scans: the listener sees the scan from its first advertisement.
  LinkTask forwarder = LinkTask::spawn(executor_, scan_event_forwarder(hub_.subscribe_scan(), std::move(listener),
                                                                       hub_.adapter, clock_, scan_error_slot_, session_));
  scan_task_ = std::move(forwarder);

  // When the adapter refuses the start, the guard above removes the forwarder and clears the flag.
  RING_CO_CHECK_MAP(co_await hub_.adapter->start_scan(ScanFilter{}), classify_central_error);
  // From here on the destructor leaves the running scan alone.
  abandoned.armed = false;
  co_return ok_v;
}

asio::awaitable<TransportResult> BleTransport::stop_scan() {
  // The forwarder is aborted before the stop, so it cannot raise a backlog error while this stop
  // is under way.
  abort_scan_task();
  // A scan does not outlive its adapter: powered off or gone, there is nothing to stop.
  TransportResult stopped = ok_v;
  // For example, after a PoweredOff state the stop request is skipped and the result stays ok_v.
  if (!adapter_down()) stopped = co_await run_with_deadline(hub_.adapter, *clock_);
  // A parked backlog error wins over a successful stop and is combined with a failed one.
  co_return detail::combine_scan_errors(session_->take_pending_scan_error(), stopped);
}

// ---- drop ----

namespace {

asio::awaitable<void> release_after_drop(AdapterHandle adapter, PeripheralHandle peripheral) {
  (void)co_await adapter->stop_scan();
  // Both results are ignored: nothing is left to report them to after the drop.
  if (peripheral) (void)co_await peripheral->disconnect();
}

}  // namespace

BleTransport::~BleTransport() {
  // abort_scan_task locks the session, so it only runs when a session exists.
  if (session_) abort_scan_task();
  if (notification_task_) notification_task_->abort();
  for (auto& t : further_link_tasks_) t.abort();
  if (disconnect_watcher_) disconnect_watcher_->abort();
  abort_adapter_event_task();
  // The peripheral moves into the background task, leaving the field null. Nothing is released
  // when the hub has no adapter or the executor is no longer live.
  if (hub_.adapter && executor_) executor_.spawn(release_after_drop(hub_.adapter, std::exchange(peripheral_, nullptr)));
}

}  // namespace ring::ble
