#include "ring-core/src/client/reconnect.h"

#include <limits>
#include <mutex>
#include <utility>

#include "ring-core/src/async/race.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/client/link_id.h"

namespace ring {

namespace reconnect_detail {

// The state with its lock, and what the supervisor needs to run.
struct Shared {
  Shared(asio::any_io_executor ex, async::Clock& c) : executor(std::move(ex)), clock(&c) {}

  std::mutex mu;  // the reconnect state lock
  ReconnectState state;
  const asio::any_io_executor executor;
  async::Clock* const clock;
};

// The inner link behind the lock that every inner operation holds for its whole run.
struct Inner {
  explicit Inner(std::unique_ptr<RingTransport> l) : link(std::move(l)) {}

  async::AsyncMutex lock;
  std::unique_ptr<RingTransport> link;
};

// What the inner link's disconnect listener holds instead of the inner link itself, so that the
// listener does not keep the link alive.
struct InnerSlot {
  std::mutex mu;
  std::weak_ptr<Inner> inner;
};

}  // namespace reconnect_detail

namespace {

using reconnect_detail::Inner;
using reconnect_detail::InnerSlot;
using reconnect_detail::Shared;

template <class F>
std::shared_ptr<const F> share_listener(F listener) {
  if (!listener) return nullptr;
  return std::make_shared<const F>(std::move(listener));
}

// Puts `listener` into `slot` under the reconnect state lock; the one it replaces is destroyed
// after the lock is released.
template <class F>
void replace_listener(Shared& shared, std::shared_ptr<const F>& slot, F listener) {
  auto replacement = share_listener(std::move(listener));
  std::lock_guard lock(shared.mu);
  std::swap(slot, replacement);
}

TransportError refused(std::string_view text) {
  return TransportError::of(TransportErrorKind::GattTransient, std::string(text));
}

// The cut-off step of arm and drop: flags reset, generation bumped, links forgotten, the flag
// published false; the running supervisor's signals are fired after unlocking.
void cut_off(Shared& shared, bool stop, std::optional<std::string> device_id) {
  async::CancelSignal wait_cancel;
  async::CancelSignal attempt_cancel;
  {
    std::lock_guard lock(shared.mu);
    ReconnectState& s = shared.state;
    if (device_id) s.target_id = std::move(*device_id);
    s.stopped = stop;
    s.reconnecting = false;
    s.gave_up = false;
    s.lost_during_attempt = false;
    ++s.generation;
    s.outer_link.reset();
    s.inner_link.reset();
    if (s.reconnecting_flag) s.reconnecting_flag.send(false);
    wait_cancel = std::move(s.wait_cancel);
    attempt_cancel = std::move(s.attempt_cancel);
  }
  wait_cancel.raise();
  attempt_cancel.raise();
}

void on_inner_notify(const std::shared_ptr<Shared>& shared, std::vector<std::uint8_t> bytes) {
  std::shared_ptr<const NotifyListener> listener;
  {
    std::lock_guard lock(shared->mu);
    listener = shared->state.notify_listener;
  }
  if (listener) (*listener)(std::move(bytes));
}

// Takes the inner lock into `slot` (a race branch: the guard stays in the slot when the branch
// loses after the lock was handed over, so the lock is never lost).
asio::awaitable<void> take_inner_lock(std::shared_ptr<Inner> inner, std::optional<async::AsyncMutexGuard>* slot) {
  *slot = co_await inner->lock.lock();
}

// Ends when the flag turns true (or its channel ends); a change to false keeps waiting.
asio::awaitable<void> until_flag_raised(async::WatchReceiver<bool>* flag) {
  for (;;) {
    co_await flag->changed();
    if (flag->borrow_and_update()) co_return;
    if (flag->is_closed()) co_return;
  }
}

// One reconnect attempt: the inner connect under the inner lock, its outcome into `out`.
asio::awaitable<void> attempt_connect(std::shared_ptr<Inner> inner, std::string device_id, std::uint64_t inner_id,
                                      std::optional<TransportResult>* out) {
  auto guard = co_await inner->lock.lock();
  *out = co_await inner->link->connect(std::move(device_id), inner_id);
}

bool still_current(const ReconnectState& s, std::uint64_t generation) {
  return s.generation == generation && !s.stopped;
}

// Runs `step` on the state under the state lock if the supervisor of `generation` has not been
// cut off. False when it has (nothing ran): the supervisor ends there.
template <class Step>
bool if_current(Shared& shared, std::uint64_t generation, Step&& step) {
  std::lock_guard lock(shared.mu);
  if (!still_current(shared.state, generation)) return false;
  step(shared.state);
  return true;
}

bool is_current(Shared& shared, std::uint64_t generation) {
  return if_current(shared, generation, [](ReconnectState&) {});
}

// The supervisor gives up: nothing starts again until the next connect. Gives the listener to
// call once the lock is released.
std::shared_ptr<const ReconnectGaveUpListener> mark_gave_up(ReconnectState& s) {
  s.reconnecting = false;
  s.gave_up = true;
  s.inner_link.reset();
  return s.gave_up_listener;
}

// The wait before attempt `attempt`. False when the supervisor was cut off before or during it.
asio::awaitable<bool> back_off(std::shared_ptr<Shared> shared, std::uint64_t generation, std::uint32_t attempt) {
  std::uint64_t delay_ms = 0;
  async::CancelToken wait_token;
  const bool current = if_current(*shared, generation, [&](ReconnectState& s) {
    delay_ms = reconnect_backoff_delay_ms(ReconnectSettings{s.max_retries, s.backoff_ms, s.max_backoff_ms}, attempt);
    auto [signal, token] = async::cancel_signal();
    s.wait_cancel = std::move(signal);
    wait_token = std::move(token);
  });
  if (!current) co_return false;
  co_return co_await async::race(async::sleep_ms(*shared->clock, delay_ms), wait_token.wait()) == 0;
}

// What an attempt needs once the wait is over.
struct AttemptInput {
  std::string device_id;
  std::shared_ptr<const ReconnectAttemptCallback> on_attempt;
};

// None when the supervisor ends: cut off, or no device to reconnect to (it gives up then).
std::optional<AttemptInput> prepare_attempt(Shared& shared, std::uint64_t generation) {
  std::optional<AttemptInput> input;
  std::shared_ptr<const ReconnectGaveUpListener> on_gave_up;
  (void)if_current(shared, generation, [&](ReconnectState& s) {
    s.wait_cancel = {};
    if (s.target_id) {
      input = AttemptInput{*s.target_id, s.attempt_callback};
    } else {
      on_gave_up = mark_gave_up(s);
    }
  });
  if (on_gave_up) (*on_gave_up)(std::string(kReconnectNoDeviceText));
  return input;
}

// The start of an attempt: from here on writes are refused. Stores the attempt's cancel signal and
// gives the inner link's id; none when the supervisor was cut off.
std::optional<std::uint64_t> begin_attempt(Shared& shared, std::uint64_t generation, async::CancelSignal cancel) {
  std::optional<std::uint64_t> inner_id;
  (void)if_current(shared, generation, [&](ReconnectState& s) {
    s.lost_during_attempt = false;
    s.reconnecting_flag.send(true);
    s.attempt_cancel = std::move(cancel);
    inner_id = next_link_id();
    s.inner_link = inner_id;
  });
  return inner_id;
}

enum class AttemptEnd { CutOff, Failed, Reconnected };

// The end of an attempt: lowers the reconnecting flag and judges the attempt. On Reconnected,
// `on_reconnected` holds the listener to call once the lock is released.
AttemptEnd end_attempt(Shared& shared, std::uint64_t generation, bool connected,
                       std::shared_ptr<const ReconnectingListener>* on_reconnected) {
  std::lock_guard lock(shared.mu);
  ReconnectState& s = shared.state;
  if (s.generation != generation) return AttemptEnd::CutOff;
  s.attempt_cancel = {};
  s.reconnecting_flag.send(false);
  if (s.stopped) return AttemptEnd::CutOff;
  if (!connected) return AttemptEnd::Failed;
  if (s.lost_during_attempt) {
    // The new link was reported lost while it was being made: try again, quietly (the loss of
    // the link before it was already reported).
    s.lost_during_attempt = false;
    return AttemptEnd::Failed;
  }
  *on_reconnected = s.reconnecting_listener;
  return AttemptEnd::Reconnected;
}

// After the reconnecting listener ran: true when the link was lost again meanwhile (reported
// here; the supervisor goes on as after a failed attempt); false when the supervisor ends (the
// link is back, or it was cut off).
bool lost_again(Shared& shared, std::uint64_t generation) {
  bool lost = false;
  std::shared_ptr<const DisconnectListener> on_lost;
  std::optional<std::uint64_t> outer_link;
  (void)if_current(shared, generation, [&](ReconnectState& s) {
    if (!s.lost_during_attempt) {
      s.reconnecting = false;
      return;
    }
    s.lost_during_attempt = false;
    lost = true;
    outer_link = s.outer_link;
    on_lost = s.disconnect_listener;
  });
  if (on_lost) (*on_lost)(outer_link);
  return lost;
}

// Disconnects the inner link after a failed attempt, before the next wait. False when the
// supervisor was cut off first.
asio::awaitable<bool> release_failed_link(std::shared_ptr<Inner> inner, std::shared_ptr<Shared> shared,
                                          std::uint64_t generation) {
  if (!is_current(*shared, generation)) co_return false;
  auto guard = co_await inner->lock.lock();
  if (!is_current(*shared, generation)) co_return false;
  (void)co_await inner->link->disconnect();
  co_return true;
}

// After failed attempt `attempt`: true to try again; false when the supervisor ends (cut off, or
// no attempt left: it gives up, reported with `device_id`).
bool retry_after_failure(Shared& shared, std::uint64_t generation, std::uint32_t attempt,
                         const std::string& device_id) {
  bool retry = false;
  std::shared_ptr<const ReconnectGaveUpListener> on_gave_up;
  (void)if_current(shared, generation, [&](ReconnectState& s) {
    retry = reconnect_retry_allowed(s.max_retries, attempt);
    if (!retry) on_gave_up = mark_gave_up(s);
  });
  if (on_gave_up) (*on_gave_up)(reconnect_gave_up_text(attempt, device_id));
  return retry;
}

// One supervisor per link loss: back-off wait, attempt, clean-up, until the link is back, the
// supervisor gives up, or it is cut off (generation changed or reconnection stopped).
asio::awaitable<void> supervise(std::shared_ptr<Inner> inner, std::shared_ptr<Shared> shared, std::uint64_t generation) {
  for (std::uint32_t attempt = 1;; attempt = next_reconnect_attempt(attempt)) {
    if (!co_await back_off(shared, generation, attempt)) co_return;
    std::optional<AttemptInput> input = prepare_attempt(*shared, generation);
    if (!input) co_return;
    if (input->on_attempt && *input->on_attempt) (*input->on_attempt)(attempt);

    auto [attempt_signal, attempt_token] = async::cancel_signal();
    const std::optional<std::uint64_t> inner_id = begin_attempt(*shared, generation, std::move(attempt_signal));
    if (!inner_id) co_return;
    // The inner lock is released before the outcome is looked at.
    std::optional<TransportResult> outcome;
    if (co_await async::race(attempt_connect(inner, input->device_id, *inner_id, &outcome), attempt_token.wait()) != 0) {
      co_return;  // cut off; whoever cut it off reset the flag
    }
    std::shared_ptr<const ReconnectingListener> on_reconnected;
    switch (end_attempt(*shared, generation, outcome && outcome->ok(), &on_reconnected)) {
      case AttemptEnd::CutOff:
        co_return;
      case AttemptEnd::Reconnected:
        if (on_reconnected) (*on_reconnected)();
        if (!lost_again(*shared, generation)) co_return;
        break;
      case AttemptEnd::Failed:
        break;
    }

    if (!co_await release_failed_link(inner, shared, generation)) co_return;
    if (!retry_after_failure(*shared, generation, attempt, input->device_id)) co_return;
  }
}

// The inner link's report of a lost connection, with the id it was connected with (or none).
void on_inner_disconnect(const std::shared_ptr<Shared>& shared, const std::shared_ptr<InnerSlot>& slot,
                         std::optional<std::uint64_t> link_id) {
  std::optional<std::uint64_t> start_generation;
  std::optional<std::uint64_t> outer_link;
  std::shared_ptr<const DisconnectListener> on_lost;
  {
    std::lock_guard lock(shared->mu);
    ReconnectState& s = shared->state;
    if (link_id && s.inner_link != link_id) return;  // a report about an older inner link
    if (s.reconnecting) {
      s.lost_during_attempt = true;
      return;
    }
    s.inner_link.reset();
    if (!s.stopped && !s.gave_up && s.target_id) {
      s.reconnecting = true;
      start_generation = ++s.generation;
    }
    outer_link = s.outer_link;
    on_lost = s.disconnect_listener;
  }
  if (on_lost) (*on_lost)(outer_link);
  if (!start_generation) return;

  std::shared_ptr<Inner> inner;
  {
    std::lock_guard lock(slot->mu);
    inner = slot->inner.lock();
  }
  if (!inner) {
    std::lock_guard lock(shared->mu);
    if (shared->state.generation == *start_generation) shared->state.reconnecting = false;
    return;
  }
  async::spawn(shared->executor, supervise(std::move(inner), shared, *start_generation));
}

}  // namespace

std::string reconnect_gave_up_text(std::uint32_t failed_attempts, std::string_view device_id) {
  std::string text = "automatic reconnect gave up after ";
  text += std::to_string(failed_attempts);
  text += " failed attempts to ";
  text += device_id;
  return text;
}

bool reconnect_retry_allowed(std::int32_t max_retries, std::uint32_t attempt) {
  if (max_retries == kUnlimitedReconnectRetries) return true;
  return static_cast<std::int64_t>(attempt) < static_cast<std::int64_t>(max_retries);
}

std::uint32_t next_reconnect_attempt(std::uint32_t attempt) {
  return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

AutoReconnectTransport::AutoReconnectTransport(std::unique_ptr<RingTransport> inner,
                                               const NativeReconnectOptions& options,
                                               ReconnectAttemptCallback on_attempt, asio::any_io_executor executor,
                                               async::Clock& clock)
    : shared_(std::make_shared<Shared>(std::move(executor), clock)) {
  const ReconnectSettings settings = resolve_reconnect_options(options);
  {
    ReconnectState& s = shared_->state;
    auto [flag, first_receiver] = async::watch<bool>(false);
    s.reconnecting_flag = std::move(flag);
    s.attempt_callback = share_listener(std::move(on_attempt));
    s.max_retries = settings.max_retries;
    s.backoff_ms = settings.backoff_ms;
    s.max_backoff_ms = settings.max_backoff_ms;
  }
  auto slot = std::make_shared<InnerSlot>();
  inner->set_notify_listener([shared = shared_](std::vector<std::uint8_t> bytes) {
    on_inner_notify(shared, std::move(bytes));
  });
  inner->set_disconnect_listener([shared = shared_, slot](std::optional<std::uint64_t> link_id) {
    on_inner_disconnect(shared, slot, link_id);
  });
  inner_ = std::make_shared<Inner>(std::move(inner));
  std::lock_guard lock(slot->mu);
  slot->inner = inner_;
}

AutoReconnectTransport::~AutoReconnectTransport() {
  if (shared_) cut_off(*shared_, true, std::nullopt);
}

void AutoReconnectTransport::arm(bool stop, std::optional<std::string> device_id) {
  cut_off(*shared_, stop, std::move(device_id));
}

ReconnectSettings AutoReconnectTransport::settings() const {
  std::lock_guard lock(shared_->mu);
  const ReconnectState& s = shared_->state;
  return ReconnectSettings{s.max_retries, s.backoff_ms, s.max_backoff_ms};
}

asio::awaitable<TransportResult> AutoReconnectTransport::start_scan(ScanListener listener) {
  std::shared_ptr<Inner> inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->link->start_scan(std::move(listener));
}

asio::awaitable<TransportResult> AutoReconnectTransport::stop_scan() {
  std::shared_ptr<Inner> inner = inner_;
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->link->stop_scan();
}

asio::awaitable<TransportResult> AutoReconnectTransport::connect(std::string device_id, std::uint64_t link_token) {
  std::shared_ptr<Inner> inner = inner_;
  arm(false, device_id);
  std::uint64_t inner_id = 0;
  {
    std::lock_guard lock(shared_->mu);
    shared_->state.outer_link = link_token;
    inner_id = next_link_id();
    shared_->state.inner_link = inner_id;
  }
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->link->connect(std::move(device_id), inner_id);
}

asio::awaitable<TransportResult> AutoReconnectTransport::disconnect() {
  std::shared_ptr<Inner> inner = inner_;
  arm(true, std::nullopt);
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->link->disconnect();
}

asio::awaitable<TransportResult> AutoReconnectTransport::close() {
  std::shared_ptr<Inner> inner = inner_;
  arm(true, std::nullopt);
  auto guard = co_await inner->lock.lock();
  co_return co_await inner->link->close();
}

asio::awaitable<TransportResult> AutoReconnectTransport::write_command(std::span<const std::uint8_t> frame) {
  std::shared_ptr<Inner> inner = inner_;
  RING_CO_TRY(locked, co_await lock_link_for_io(kReconnectWriteRefusedText));
  async::AsyncMutexGuard guard = std::move(locked).value();
  co_return co_await inner->link->write_command(frame);
}

asio::awaitable<RssiResult> AutoReconnectTransport::read_rssi() {
  std::shared_ptr<Inner> inner = inner_;
  RING_CO_TRY(locked, co_await lock_link_for_io(kReconnectRssiRefusedText));
  async::AsyncMutexGuard guard = std::move(locked).value();
  co_return co_await inner->link->read_rssi();
}

asio::awaitable<Result<async::AsyncMutexGuard, TransportError>> AutoReconnectTransport::lock_link_for_io(
    std::string_view text) {
  std::shared_ptr<Inner> inner = inner_;
  async::WatchReceiver<bool> flag;
  {
    std::lock_guard lock(shared_->mu);
    flag = shared_->state.reconnecting_flag.subscribe();
  }
  if (flag.borrow_and_update()) co_return Err(refused(text));
  // Wait for the inner lock; an attempt that starts meanwhile ends the wait with the refusal. A
  // lock that was handed over wins even when the flag turned at the same moment.
  std::optional<async::AsyncMutexGuard> guard;
  (void)co_await async::race(take_inner_lock(inner, &guard), until_flag_raised(&flag));
  if (guard && guard->owns_lock()) co_return std::move(*guard);
  co_return Err(refused(text));
}

void AutoReconnectTransport::set_notify_listener(NotifyListener listener) {
  replace_listener(*shared_, shared_->state.notify_listener, std::move(listener));
}

void AutoReconnectTransport::set_disconnect_listener(DisconnectListener listener) {
  replace_listener(*shared_, shared_->state.disconnect_listener, std::move(listener));
}

void AutoReconnectTransport::set_reconnecting_listener(ReconnectingListener listener) {
  replace_listener(*shared_, shared_->state.reconnecting_listener, std::move(listener));
}

void AutoReconnectTransport::set_reconnect_gave_up_listener(ReconnectGaveUpListener listener) {
  replace_listener(*shared_, shared_->state.gave_up_listener, std::move(listener));
}

}  // namespace ring
