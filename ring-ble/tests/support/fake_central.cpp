/*
 * Implements an in-memory BLE central for tests: the manager hands out adapters, adapters hand out
 * peripheral handles, and each handle only holds a shared pointer to one FakeCentral whose mutex
 * guards peripheral state, scripted outcomes, the call log and event queues. Every platform
 * operation first goes through FakeCentral::run, which logs a line and applies the next scripted
 * outcome for that operation; the operation's effect on state happens only if that succeeds.
 * Test-side methods such as advertise, drop_link, notify and set_state push into the registered
 * adapter-event or notification queues after releasing the lock.
 */
#include "ring-ble/tests/support/fake_central.h"

#include <algorithm>

#include "ring-core/src/util/hex.h"

namespace ring::ble::testing {

namespace {

// Collects the live queues (under the caller's lock) and forgets the closed ones; the caller
// pushes after releasing its lock.
template <class T>
void live_queues(std::vector<std::weak_ptr<EventQueue<T>>>& queues, std::vector<std::shared_ptr<EventQueue<T>>>& out) {
  // Prunes expired or closed queues so the registration lists don't grow with every abandoned
  // stream.
  std::erase_if(queues, [](const auto& w) {
    auto q = w.lock();
    return !q || q->closed();
  });
  // Locks again, since the first pass keeps only the survivors' weak pointers.
  for (auto& w : queues) {
    if (auto q = w.lock()) out.push_back(std::move(q));
  }
}

}  // namespace

// ---- Gate ----

Gate::Gate(asio::any_io_executor ex) : queue_(std::make_shared<EventQueue<int>>(std::move(ex))) {}
// Opening closes the queue, which ends every waiter at once, those waiting now and any that wait
// later.
void Gate::open() { queue_->close(); }
bool Gate::is_open() const { return queue_->closed(); }
asio::awaitable<void> Gate::wait() {
  // The copy keeps the queue alive in the coroutine frame even if the Gate itself is destroyed
  // while a waiter is suspended.
  auto q = queue_;
  while (co_await q->next()) {
  }
}

// ---- handles ----

class FakePeripheral final : public Peripheral {
 public:
  FakePeripheral(std::shared_ptr<FakeCentral> central, PeripheralId id) : central_(std::move(central)), id_(id) {}

  PeripheralId id() const override { return id_; }

  asio::awaitable<CentralResult<std::optional<PeripheralProperties>>> properties() override {
    // The central and id are copied into the frame before the first suspension, so the rest of the
    // body never reaches them through this.
    auto c = central_;
    const PeripheralId id = id_;
    RING_CO_TRY(r, co_await c->run(op::kProperties, log_entry(op::kProperties)));
    std::lock_guard lock(c->mutex_);
    auto p = c->peripherals_.at(id);
    // An empty optional, not an error, is how a peripheral without properties answers.
    if (!p->has_properties) co_return std::optional<PeripheralProperties>{};
    co_return std::optional<PeripheralProperties>{p->setup.properties};
  }

  asio::awaitable<CentralResult<void>> connect() override {
    auto c = central_;
    const PeripheralId id = id_;
    {
      // Stays set when the caller abandons the connect: the request is still with the platform
      // until a disconnect calls it off.
      std::lock_guard lock(c->mutex_);
      // Set before the scripted outcome runs, so a connect held or never ending still counts as
      // pending for disconnect.
      c->peripherals_.at(id)->connect_pending = true;
    }
    auto r = co_await c->run(op::kConnect, log_entry(op::kConnect));
    if (!r) {
      std::lock_guard lock(c->mutex_);
      c->peripherals_.at(id)->connect_pending = false;
      co_return r;
    }
    {
      std::lock_guard lock(c->mutex_);
      auto& p = c->peripherals_.at(id);
      p->connected = true;
      p->connect_pending = false;
    }
    // Emitted after the lock is released, like every event here.
    c->emit_device_event(AdapterEvent::Kind::DeviceConnected, id);
    co_return ok_v;
  }

  asio::awaitable<CentralResult<void>> disconnect() override {
    auto c = central_;
    const PeripheralId id = id_;
    auto r = co_await c->run(op::kDisconnect, log_entry(op::kDisconnect));
    if (!r) co_return r;
    {
      std::lock_guard lock(c->mutex_);
      auto p = c->peripherals_.at(id);
      // A disconnect that only calls off a pending connect succeeds without any DeviceDisconnected
      // event.
      if (!p->connected && p->connect_pending) {
        p->connect_pending = false;  // a pending connect called off
        co_return ok_v;
      }
      if (!p->connected) co_return Err{CentralError::of(CentralErrorKind::NotConnected, "peripheral is not connected")};
      p->connected = false;
      // A reconnect must discover services again before characteristics returns anything.
      p->discovered = false;
      p->subscribed.clear();
      // While releases are held, the id is parked and reported only by emit_held_releases.
      if (c->hold_releases_) {
        c->held_releases_.push_back(id);
        co_return ok_v;
      }
    }
    c->emit_device_event(AdapterEvent::Kind::DeviceDisconnected, id);
    co_return ok_v;
  }

  asio::awaitable<CentralResult<void>> discover_services() override {
    auto c = central_;
    const PeripheralId id = id_;
    auto r = co_await c->run(op::kDiscoverServices, log_entry(op::kDiscoverServices));
    if (!r) co_return r;
    std::lock_guard lock(c->mutex_);
    c->peripherals_.at(id)->discovered = true;
    co_return ok_v;
  }

  // Synchronous and never logged or scripted; empty until discover_services has succeeded on the
  // current link.
  std::vector<Characteristic> characteristics() const override {
    std::lock_guard lock(central_->mutex_);
    auto p = central_->peripherals_.at(id_);
    if (!p->discovered) return {};
    return p->setup.characteristics;
  }

  asio::awaitable<CentralResult<void>> write(Characteristic ch, Bytes data, WriteType type) override {
    // Checked before run, so an oversized write is neither logged nor consumes a scripted outcome.
    if (data.size() > kMaxAttributeValueBytes) co_return Err{oversized_write_error(data.size())};
    auto c = central_;
    const PeripheralId id = id_;
    auto r = co_await c->run(op::kWrite, std::string(op::kWrite) + " " + ch.uuid.to_string() + " " + ring::to_hex(data) +
                                             (type == WriteType::WithoutResponse ? " without-response" : " with-response"));
    if (!r) co_return r;
    // The responder is copied out under the lock and called without it, so it may call notify or
    // other locking methods on the central.
    WriteResponder responder;
    {
      std::lock_guard lock(c->mutex_);
      responder = c->peripherals_.at(id)->responder;
    }
    if (responder) responder(ch.uuid, data, type);
    co_return ok_v;
  }

  asio::awaitable<CentralResult<void>> subscribe(Characteristic ch) override {
    auto c = central_;
    const PeripheralId id = id_;
    auto r = co_await c->run(op::kSubscribe, std::string(op::kSubscribe) + " " + ch.uuid.to_string());
    if (!r) co_return r;
    std::lock_guard lock(c->mutex_);
    // Duplicates are kept; unsubscribe erases every copy of the uuid at once.
    c->peripherals_.at(id)->subscribed.push_back(ch.uuid);
    co_return ok_v;
  }

  asio::awaitable<CentralResult<void>> unsubscribe(Characteristic ch) override {
    auto c = central_;
    const PeripheralId id = id_;
    auto r = co_await c->run(op::kUnsubscribe, std::string(op::kUnsubscribe) + " " + ch.uuid.to_string());
    if (!r) co_return r;
    std::lock_guard lock(c->mutex_);
    std::erase(c->peripherals_.at(id)->subscribed, ch.uuid);
    co_return ok_v;
  }

  asio::awaitable<CentralResult<std::unique_ptr<NotificationStream>>> notifications() override {
    auto c = central_;
    const PeripheralId id = id_;
    RING_CO_CHECK(co_await c->run(op::kNotifications, log_entry(op::kNotifications)));
    // Each call registers a fresh queue; notify feeds every live queue of the peripheral whatever
    // the characteristic, so filtering is left to the caller.
    auto q = std::make_shared<EventQueue<ValueNotification>>(c->executor());
    {
      std::lock_guard lock(c->mutex_);
      c->peripherals_.at(id)->notification_queues.push_back(q);
    }
    co_return std::unique_ptr<NotificationStream>(std::make_unique<QueueStream<ValueNotification>>(q));
  }

 private:
  // The call log's line for an operation on this peripheral.
  std::string log_entry(const char* operation) const { return std::string(operation) + " " + id_.to_string(); }

  std::shared_ptr<FakeCentral> central_;
  PeripheralId id_;
};

class FakeAdapter final : public Adapter {
 public:
  explicit FakeAdapter(std::shared_ptr<FakeCentral> central) : central_(std::move(central)) {}

  asio::awaitable<CentralResult<AdapterState>> state() override {
    auto c = central_;
    RING_CO_TRY(r, co_await c->run(op::kState, op::kState));
    co_return c->state();
  }

  asio::awaitable<CentralResult<std::unique_ptr<AdapterEventStream>>> events() override {
    auto c = central_;
    RING_CO_TRY(r, co_await c->run(op::kEvents, op::kEvents));
    auto q = std::make_shared<EventQueue<AdapterEvent>>(c->executor());
    bool ends_at_once = false;
    {
      std::lock_guard lock(c->mutex_);
      // end_new_event_streams(n) makes the next n streams end at once without being registered, so
      // emit never reaches them; after that streams are registered as usual.
      if (c->streams_to_end_ > 0) {
        --c->streams_to_end_;
        ends_at_once = true;
      } else {
        c->event_queues_.push_back(q);
      }
    }
    if (ends_at_once) q->close();
    co_return std::unique_ptr<AdapterEventStream>(std::make_unique<QueueStream<AdapterEvent>>(q));
  }

  // The filter is ignored; only the scanning flag changes.
  asio::awaitable<CentralResult<void>> start_scan(ScanFilter filter) override {
    auto c = central_;
    auto r = co_await c->run(op::kStartScan, op::kStartScan);
    if (!r) co_return r;
    std::lock_guard lock(c->mutex_);
    c->scanning_ = true;
    co_return ok_v;
  }

  asio::awaitable<CentralResult<void>> stop_scan() override {
    auto c = central_;
    auto r = co_await c->run(op::kStopScan, op::kStopScan);
    if (!r) co_return r;
    std::lock_guard lock(c->mutex_);
    c->scanning_ = false;
    co_return ok_v;
  }

  asio::awaitable<CentralResult<PeripheralHandle>> peripheral(PeripheralId id) override {
    auto c = central_;
    // Logged before the lookup, so a request for an unknown id still appears in the call log.
    RING_CO_CHECK(co_await c->run(op::kPeripheral, std::string(op::kPeripheral) + " " + id.to_string()));
    if (!c->find(id)) co_return Err{CentralError::of(CentralErrorKind::DeviceNotFound, "peripheral not found")};
    // A new handle each call; all handles for one id share the same state in the central.
    co_return PeripheralHandle(std::make_shared<FakePeripheral>(c, id));
  }

 private:
  std::shared_ptr<FakeCentral> central_;
};

namespace {
class FakeManager final : public Manager {
 public:
  explicit FakeManager(std::shared_ptr<FakeCentral> central, std::size_t count)
      : central_(std::move(central)), count_(count) {}
  asio::awaitable<CentralResult<std::vector<AdapterHandle>>> adapters() override {
    auto c = central_;
    RING_CO_CHECK(co_await c->run(op::kAdapters, op::kAdapters));
    std::vector<AdapterHandle> list;
    // Every adapter wraps the same central, so they share state and events; a count of zero yields
    // an empty list.
    for (std::size_t i = 0; i < count_; ++i) list.push_back(std::make_shared<FakeAdapter>(c));
    co_return list;
  }

 private:
  std::shared_ptr<FakeCentral> central_;
  std::size_t count_;
};
}  // namespace

// ---- FakeCentral ----

std::shared_ptr<FakeCentral> FakeCentral::create(asio::any_io_executor ex, std::size_t adapters) {
  auto c = std::shared_ptr<FakeCentral>(new FakeCentral(std::move(ex)));
  c->adapter_count_ = adapters;
  return c;
}

// Needs the central to be owned by a shared_ptr, which create ensures.
ManagerHandle FakeCentral::manager() { return std::make_shared<FakeManager>(shared_from_this(), adapter_count_); }

void FakeCentral::script(const std::string& operation, Outcome outcome) {
  std::lock_guard lock(mutex_);
  // Outcomes queue up per operation name and are used first in, first out, one per call; a call
  // with an empty queue gets a default-constructed Outcome.
  scripts_[operation].push_back(std::move(outcome));
}

void FakeCentral::set_sleep(FakeSleep sleep) {
  std::lock_guard lock(mutex_);
  sleep_ = std::move(sleep);
}

asio::awaitable<CentralResult<void>> FakeCentral::run(std::string operation, std::string log_entry) {
  Outcome outcome;
  FakeSleep sleep;
  {
    std::lock_guard lock(mutex_);
    // The call is logged even when its outcome is a failure.
    calls_.push_back(std::move(log_entry));
    auto& queue = scripts_[operation];
    if (!queue.empty()) {
      outcome = std::move(queue.front());
      queue.pop_front();
    }
    // The sleep function is copied so it can be awaited after the lock is released.
    sleep = sleep_;
  }
  switch (outcome.mode) {
    case Outcome::Mode::Ok:
      co_return ok_v;
    case Outcome::Mode::Fail:
      co_return Err{outcome.error};
    case Outcome::Mode::Never: {
      // Ends only by cancellation (the awaiting coroutine then throws).
      Gate never(ex_);
      co_await never.wait();
      co_return Err{CentralError::of(CentralErrorKind::Other, "never")};
    }
    case Outcome::Mode::Delay:
      // Delays run on the sleep given to set_sleep, the manual clock in the stepped fixture; with
      // no sleep set they end at once.
      if (sleep) co_await sleep(outcome.delay);
      break;
    case Outcome::Mode::Hold:
      // Suspends until the test opens the gate, so a test can inspect state while, say, a
      // disconnect is still in flight.
      co_await outcome.gate->wait();
      break;
  }
  // Lets a delayed or held outcome end in an error once it resumes.
  if (outcome.then_fail) co_return Err{outcome.error};
  co_return ok_v;
}

void FakeCentral::set_state(AdapterState state, bool emit_event) {
  {
    std::lock_guard lock(mutex_);
    // The state is stored before the event goes out, so a listener reacting to it reads the new
    // value; with emit_event false it changes silently.
    state_ = state;
  }
  if (emit_event) {
    AdapterEvent ev;
    ev.kind = AdapterEvent::Kind::StateUpdate;
    ev.state = state;
    emit(ev);
  }
}

AdapterState FakeCentral::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool FakeCentral::scanning() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

void FakeCentral::emit(AdapterEvent event) {
  std::vector<std::shared_ptr<EventQueue<AdapterEvent>>> live;
  {
    std::lock_guard lock(mutex_);
    live_queues(event_queues_, live);
  }
  // Pushed outside the lock, so nothing a queue does on push runs with the mutex held.
  for (auto& q : live) q->push(event);
}

void FakeCentral::emit_device_event(AdapterEvent::Kind kind, const PeripheralId& id) {
  AdapterEvent ev;
  ev.kind = kind;
  ev.id = id;
  emit(ev);
}

void FakeCentral::close_event_streams() {
  std::vector<std::shared_ptr<EventQueue<AdapterEvent>>> live;
  {
    std::lock_guard lock(mutex_);
    live_queues(event_queues_, live);
    // Later emits reach nothing until a new events() call registers another stream.
    event_queues_.clear();
  }
  for (auto& q : live) q->close();
}

void FakeCentral::end_new_event_streams(std::size_t n) {
  std::lock_guard lock(mutex_);
  streams_to_end_ = n;
}

std::size_t FakeCentral::event_stream_count() const {
  std::lock_guard lock(mutex_);
  // Counts only streams still open; closed or dropped ones don't count.
  return std::count_if(event_queues_.begin(), event_queues_.end(), [](const auto& w) {
    auto q = w.lock();
    return q && !q->closed();
  });
}

void FakeCentral::add_peripheral(FakePeripheralSetup setup) {
  std::lock_guard lock(mutex_);
  auto id = setup.id;
  auto state = std::make_shared<PeripheralState>();
  state->setup = std::move(setup);
  // Replaces any entry with the same id by a fresh, unconnected state.
  peripherals_[id] = std::move(state);
}

std::shared_ptr<FakeCentral::PeripheralState> FakeCentral::find(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  auto it = peripherals_.find(id);
  return it == peripherals_.end() ? nullptr : it->second;
}

void FakeCentral::set_properties(const PeripheralId& id, std::optional<PeripheralProperties> properties) {
  std::lock_guard lock(mutex_);
  auto& p = peripherals_.at(id);
  // Clearing properties keeps the old values in setup but makes properties() answer with none.
  p->has_properties = properties.has_value();
  if (properties) p->setup.properties = std::move(*properties);
}

void FakeCentral::advertise(const PeripheralId& id, std::optional<PeripheralProperties> properties) {
  if (properties) set_properties(id, std::move(properties));
  emit_device_event(AdapterEvent::Kind::DeviceDiscovered, id);
}

void FakeCentral::set_characteristics(const PeripheralId& id, std::vector<Characteristic> characteristics) {
  std::lock_guard lock(mutex_);
  peripherals_.at(id)->setup.characteristics = std::move(characteristics);
}

// A link loss seen from the platform: unlike disconnect it bypasses run, keeps discovered set,
// ignores held releases and emits every time, so two calls report the same loss twice.
void FakeCentral::drop_link(const PeripheralId& id) {
  {
    std::lock_guard lock(mutex_);
    auto& p = peripherals_.at(id);
    p->connected = false;
    p->subscribed.clear();
  }
  emit_device_event(AdapterEvent::Kind::DeviceDisconnected, id);
}

void FakeCentral::hold_release_events(bool on) {
  std::lock_guard lock(mutex_);
  hold_releases_ = on;
}

void FakeCentral::emit_held_releases() {
  std::vector<PeripheralId> held;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock and emitted after it, in the order the releases were held.
    held.swap(held_releases_);
  }
  for (const auto& id : held) emit_device_event(AdapterEvent::Kind::DeviceDisconnected, id);
}

void FakeCentral::notify(const PeripheralId& id, const Uuid& characteristic, Bytes value) {
  std::vector<std::shared_ptr<EventQueue<ValueNotification>>> live;
  ValueNotification n{characteristic, std::move(value)};
  {
    std::lock_guard lock(mutex_);
    // Delivered to every live stream of the peripheral, whether it is connected or subscribed or
    // not.
    live_queues(peripherals_.at(id)->notification_queues, live);
  }
  for (auto& q : live) q->push(n);
}

bool FakeCentral::connected(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  return peripherals_.at(id)->connected;
}

std::vector<Uuid> FakeCentral::subscriptions(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  return peripherals_.at(id)->subscribed;
}

void FakeCentral::set_write_responder(const PeripheralId& id, WriteResponder responder) {
  std::lock_guard lock(mutex_);
  peripherals_.at(id)->responder = std::move(responder);
}

std::vector<std::string> FakeCentral::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeCentral::count(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  // Matches at the start of each log line, so count("disconnect") counts every "disconnect <id>"
  // entry.
  return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

void FakeCentral::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace ring::ble::testing
