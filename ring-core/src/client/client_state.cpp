/*
 * Keeps one client session's mutable fields behind a single mutex and hands them out only through
 * ClientStateGuard. Releasing a guard unlocks and, unless delivery is held or already running,
 * makes the releasing thread drain the event queue. Operations on the locked fields queue events,
 * deferred calls and log forwards, each stamped with the next event_seq, and write log records
 * into two bounded rings numbered by log_seq. deliver_loop pops one item under the lock, runs it
 * with the lock dropped, then publishes delivered_seq on the watch. A guard dropped while its
 * thread unwinds poisons the state, so the next lock aborts the process.
 */
#include "ring-core/src/client/client_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ring-core/src/client/transport.h"
#include "ring-core/src/util/hex.h"

namespace ring {

namespace {

// Writes the text and flushes stderr before aborting, because abort ends the process without the
// normal stream clean-up.
[[noreturn]] void fatal(const char* diagnostic) {
  std::fprintf(stderr, "%s\n", diagnostic);
  std::fflush(stderr);
  std::abort();
}

constexpr const char* kPoisoned = "client state mutex poisoned";
constexpr const char* kGuardTaken = "client state guard taken";

// Four event kinds get a dedicated text; every other kind falls back to event_debug_text.
std::string event_log_payload(const ClientEvent& event) {
  if (const auto* a = std::get_if<events::Audio>(&event)) {
    return "Int16Array(length=" + std::to_string(a->pcm.size()) + ") " + std::to_string(a->channels);
  }
  if (const auto* d = std::get_if<events::AudioDiscontinuity>(&event)) {
    return std::string("audioDiscontinuity reason=") +
           (d->reason == events::DiscontinuityReason::BufferedGapSkip ? "bufferedGapSkip" : "oldSequenceRestart") +
           " expectedSeq=" + std::to_string(d->expected_seq) + " observedSeq=" + std::to_string(d->observed_seq) +
           " skippedPacketCount=" + (d->skipped_packet_count ? std::to_string(*d->skipped_packet_count) : "none") +
           " rawBytes=" + std::to_string(d->raw.size());
  }
  if (const auto* f = std::get_if<events::FileListItem>(&event)) {
    return "fileListItem " + f->item.name + " " + std::to_string(f->item.index) + "/" + std::to_string(f->item.total);
  }
  if (const auto* e = std::get_if<events::Error>(&event)) return "Error: " + e->message;
  return event_debug_text(event);
}

// The level of an event's record, and whether it is written without debug logging.
std::pair<LogLevel, bool> event_log_level(const ClientEvent& event) {
  // The cases switch on the variant's alternative index, so they depend on the order of the
  // ClientEvent alternatives. The second value lets these kinds be logged even when debug is off.
  switch (event.index()) {
    case 0: return {LogLevel::Info, true};    // StateChange
    case 7: return {LogLevel::Warn, true};    // AudioDiscontinuity
    case 16: return {LogLevel::Warn, true};   // Reconnecting
    case 17: return {LogLevel::Error, true};  // ReconnectGaveUp
    case 19: return {LogLevel::Error, true};  // Error
    default: return {LogLevel::Debug, false};
  }
}

}  // namespace

// ---- ClientStateFields ------------------------------------------------------------------------

ClientStateFields::ClientStateFields(const ClientSettings& settings)
    : log_listener(settings.log_listener),
      debug(settings.debug),
      hid_device_name(settings.hid_device_name),
      hid_width(settings.hid_width),
      hid_height(settings.hid_height) {
  // The watch starts at 0, matching delivered_seq before anything has been delivered. Only the
  // sender is kept; receivers come later from watch_delivered.
  auto [tx, rx] = async::watch<std::uint64_t>(0);
  delivered_watch = std::move(tx);
}

void ClientStateFields::queue(DeliveryItem::Event event) {
  ++event_seq;
  event_queue.push_back(DeliveryItem{event_seq, std::move(event)});
}

// The log record is written even after events are closed. Only queueing to listeners stops at the
// cut-off. The payload text appears both in the message and as the single argument.
void ClientStateFields::emit(ClientEvent event) {
  const auto [level, always] = event_log_level(event);
  if (always || debug) {
    const LogEventKind kind = log_kind_of(event);
    std::string payload = event_log_payload(event);
    LogEntry entry;
    entry.level = level;
    entry.kind = kind;
    entry.message = "event=" + std::string(log_event_kind_name(kind)) + " " + payload;
    entry.args.push_back(std::move(payload));
    push_log(std::move(entry));
  }
  if (events_closed) return;
  queue(DeliveryItem::Event{std::move(event)});
}

void ClientStateFields::push_log(LogEntry entry) {
  // log_seq numbers records across both rings, so take_logs can merge them back into one order. It
  // is separate from event_seq.
  LogRecord record{log_seq++, entry};
  (is_small_ring_kind(entry.kind) ? log_ring_small : log_ring_large).push(std::move(record));
  if (log_listener && !events_closed) {
    ++event_seq;
    // The forward takes the next event_seq, so the listener sees log entries in queue order with
    // events. After close_events, records are still stored but no longer forwarded.
    event_queue.push_back(DeliveryItem{event_seq, DeliveryItem::LogForward{std::move(entry), log_listener}});
  }
}

void ClientStateFields::log_frame(FrameDirection direction, std::span<const std::uint8_t> frame) {
  // Frames are logged only in debug mode, unlike events, which can also log through
  // event_log_level.
  if (!debug) return;
  LogEntry entry;
  entry.level = LogLevel::Debug;
  entry.kind = direction == FrameDirection::Tx ? LogEventKind::Tx : LogEventKind::Rx;
  entry.message = "event=" + std::string(log_event_kind_name(entry.kind)) + " Uint8Array(length=" +
                  std::to_string(frame.size()) + ", hex=" + to_hex(frame, HexCase::Upper) + ")";
  entry.args.push_back(entry.message);
  push_log(std::move(entry));
}

void ClientStateFields::set_connection_state(ConnectionState next) {
  // This runs before the equality check, so a repeated Disconnected still clears app_connected
  // without emitting anything.
  if (next == ConnectionState::Disconnected || next == ConnectionState::Failed) app_connected = false;
  if (next == state) return;
  state = next;
  emit(events::StateChange{next});
}

void ClientStateFields::reset_session() {
  // For example, a stream number at the largest uint64 value wraps to 0 and is bumped to 1, so a
  // stream number is never 0 after a reset.
  std::uint64_t next = audio.recording_stream + 1;  // wraps to 0 after the largest value
  if (next == 0) next = 1;
  audio.recording_stream = next;
  audio.reset_keeping_stream();
  audio_restart->store(false);
}

bool ClientStateFields::finish_connect_attempt(std::uint64_t attempt_id) {
  // An empty connect_attempt never equals an id, so with no attempt running this returns false and
  // touches nothing.
  if (connect_attempt != attempt_id) return false;
  connect_attempt.reset();
  attempt_cancel.reset();  // its tokens see the signal end
  connecting_link.reset();
  dropped_link.reset();
  return true;
}

void ClientStateFields::remove_pending(std::uint64_t command_id) {
  auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingCommand& p) { return p.id == command_id; });
  if (it == pending.end()) return;
  // The command is moved out before erasing, so its waiter is closed only after the command has
  // left `pending`.
  PendingCommand removed = std::move(*it);
  pending.erase(it);
  removed.waiter.close();
}

void ClientStateFields::queue_deferred(std::function<void()> call) {
  // Once events are closed the call is dropped without running. A caller must not rely on it
  // running after shut-down.
  if (events_closed) return;
  ++event_seq;
  event_queue.push_back(DeliveryItem{event_seq, DeliveryItem::DeferredCall{std::move(call)}});
}

bool ClientStateFields::download_busy() const {
  return download.has_value() || lower_download.mode != LowerDownloadMode::None || lower_download.transfer_in_flight;
}

RingResult<AppConnectGate> ClientStateFields::app_connect_gate_locked() const {
  // The connected check comes first. An app already connected reports AlreadyDone even while a
  // download is busy.
  if (app_connected) return AppConnectGate::AlreadyDone;
  if (!download_busy()) return AppConnectGate::RunNow;
  return Err(RingError(RingErrorKind::StateConflict,
                       "cannot run the APP_CONNECT handshake while a download is already in progress"));
}

std::uint64_t ClientStateFields::close_events() {
  // Only the first call fixes the cut-off. Later calls return the same value, even if event_seq
  // has moved on.
  if (!events_closed) {
    events_closed = true;
    event_cutoff = event_seq;
  }
  return event_cutoff;
}

// ---- ClientStateGuard -------------------------------------------------------------------------

ClientStateGuard::ClientStateGuard(std::shared_ptr<ClientState> state, std::unique_lock<std::mutex> lock)
    : state_(std::move(state)), lock_(std::move(lock)), uncaught_at_lock_(std::uncaught_exceptions()) {}

// The moved-from guard is marked released, so its destructor neither unlocks nor delivers.
ClientStateGuard::ClientStateGuard(ClientStateGuard&& other) noexcept
    : state_(std::move(other.state_)),
      lock_(std::move(other.lock_)),
      uncaught_at_lock_(other.uncaught_at_lock_),
      released_(other.released_) {
  other.released_ = true;
}

ClientStateGuard::~ClientStateGuard() { release(); }

ClientStateFields* ClientStateGuard::operator->() {
  // Touching fields through a released guard is a broken invariant, so it aborts instead of
  // reading state without the lock.
  if (released_) fatal(kGuardTaken);
  return &state_->fields_;
}

ClientStateFields& ClientStateGuard::operator*() { return *operator->(); }

void ClientStateGuard::release() {
  if (released_) return;
  released_ = true;
  // More uncaught exceptions now than when the lock was taken means this release happens during
  // unwinding. For example, 0 at lock time and 1 now.
  state_->release_guard(lock_, std::uncaught_exceptions() > uncaught_at_lock_);
}

// ---- ClientState ------------------------------------------------------------------------------

ClientState::ClientState(const ClientSettings& settings) : fields_(settings) {}

std::shared_ptr<ClientState> ClientState::create(const ClientSettings& settings) {
  // Plain `new` is used because the constructor is private, which std::make_shared cannot reach.
  // The shared_ptr ownership is what lets lock() call shared_from_this.
  return std::shared_ptr<ClientState>(new ClientState(settings));
}

void ClientState::on_locked(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  // Checked after acquiring the mutex, so a thread that was blocked on a lock left by a failed
  // holder aborts as soon as it gets in.
  if (poisoned_) fatal(kPoisoned);
  // owner_ is used only by locked_by_this_thread. The relaxed order suffices because each thread
  // compares the value against its own id.
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void ClientState::on_unlocking() { owner_.store(std::thread::id(), std::memory_order_relaxed); }

bool ClientState::locked_by_this_thread() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

ClientStateGuard ClientState::lock() {
  std::unique_lock lk(mu_);
  on_locked(lk);
  return ClientStateGuard(shared_from_this(), std::move(lk));
}

void ClientState::release_guard(std::unique_lock<std::mutex>& lock, bool unwinding) {
  if (unwinding) {
    // The thread failed while it held the lock: the fields may be half-changed.
    poisoned_ = true;
    on_unlocking();
    lock.unlock();
    return;
  }
  ClientStateFields& f = fields_;
  // Delivery is skipped while held, while another loop is running, or when nothing is queued. A
  // running loop, possibly this thread's own outer loop when a listener emits, picks up the new
  // items.
  if (f.hold_count > 0 || f.delivering || f.event_queue.empty()) {
    on_unlocking();
    lock.unlock();
    return;
  }
  // `delivering` is claimed under the lock before unlocking, so only one thread enters
  // deliver_loop at a time.
  f.delivering = true;
  f.delivering_thread = std::this_thread::get_id();
  on_unlocking();
  lock.unlock();
  deliver_loop();
}

void ClientState::deliver_loop() {
  for (;;) {
    std::unique_lock lk(mu_);
    on_locked(lk);
    ClientStateFields& f = fields_;
    // The listener list is copied under the lock, so listeners added during delivery take effect
    // from the next item.
    std::vector<SharedEventListener> listeners = f.listeners;
    auto stop = [&] {
      f.delivering = false;
      f.delivering_thread = std::thread::id();
      on_unlocking();
      lk.unlock();
    };
    // A hold taken between items stops the loop. The items stay queued for the release after the
    // last hold ends.
    if (f.hold_count > 0) return stop();
    if (f.events_closed) {
      const std::uint64_t cutoff = f.event_cutoff;
      // Items numbered past the cut-off are discarded, so after close_events only items queued up
      // to it can still go out.
      std::erase_if(f.event_queue, [cutoff](const DeliveryItem& item) { return item.seq > cutoff; });
    }
    if (f.event_queue.empty()) return stop();
    DeliveryItem item = std::move(f.event_queue.front());
    f.event_queue.pop_front();
    on_unlocking();
    lk.unlock();

    // Outside the lock. A listener that throws does not stop the others or the loop.
    if (auto* ev = std::get_if<DeliveryItem::Event>(&item.item)) {
      for (const auto& listener : listeners) {
        try {
          (*listener)(ev->event);
        } catch (...) {
        }
      }
    } else if (auto* call = std::get_if<DeliveryItem::DeferredCall>(&item.item)) {
      try {
        if (call->call) call->call();
      } catch (...) {
      }
    } else if (auto* fwd = std::get_if<DeliveryItem::LogForward>(&item.item)) {
      try {
        if (fwd->listener) (*fwd->listener)(fwd->entry);
      } catch (...) {
      }
    }
    const std::uint64_t seq = item.seq;
    // The item is cleared before relocking, so anything it owns, such as a captured callable or a
    // listener reference, is destroyed outside the lock.
    item = DeliveryItem{};

    lk.lock();
    on_locked(lk);
    // max keeps delivered_seq from ever going down, and the watch then wakes anyone waiting for a
    // given number.
    f.delivered_seq = std::max(f.delivered_seq, seq);
    f.delivered_watch.send(f.delivered_seq);
    on_unlocking();
    lk.unlock();
  }
}

void ClientState::resume_delivery() {
  ClientStateGuard g = lock();
  // Never drops below zero, so an extra resume does nothing. The release then delivers anything
  // held once the count reaches zero.
  if (g->hold_count > 0) --g->hold_count;
  g.release();
}

DeliveryHold ClientState::hold_delivery() {
  ClientStateGuard g = lock();
  // The count is raised before the release, so this release already delivers nothing.
  ++g->hold_count;
  g.release();
  return DeliveryHold(shared_from_this());
}

void ClientState::report_error(std::string text) {
  ClientStateGuard g = lock();
  // Only a scanning session is moved to Failed here. This sets the fields directly and emits the
  // same StateChange that set_connection_state would.
  if (g->state == ConnectionState::Scanning) {
    g->app_connected = false;
    g->state = ConnectionState::Failed;
    g->emit(events::StateChange{ConnectionState::Failed});
  }
  g->emit(events::Error{std::move(text)});
  g.release();
}

std::uint64_t ClientState::current_link() {
  ClientStateGuard g = lock();
  const std::uint64_t generation = g->link_generation;
  g.release();
  return generation;
}

RingResult<void> ClientState::ensure_same_link(std::uint64_t generation) {
  ClientStateGuard g = lock();
  const bool same = g->link_generation == generation;
  g.release();
  if (same) return ok_v;
  return Err(RingError(RingErrorKind::Cancelled, "the link was replaced before this command could be sent"));
}

RingResult<AppConnectGate> ClientState::app_connect_gate() {
  ClientStateGuard g = lock();
  auto gate = g->app_connect_gate_locked();
  g.release();
  return gate;
}

RingResult<void> ClientState::finish_app_connect(std::uint64_t generation) {
  ClientStateGuard g = lock();
  if (g->link_generation != generation) {
    g.release();
    return Err(RingError(RingErrorKind::Cancelled, "the link was replaced while the APP_CONNECT handshake was in flight"));
  }
  g->app_connected = true;
  g.release();
  return ok_v;
}

RingResult<void> ClientState::ensure_connect_attempt(std::uint64_t attempt_id) {
  ClientStateGuard g = lock();
  const bool current = g->connect_attempt == attempt_id;
  g.release();
  if (current) return ok_v;
  return Err(RingError(RingErrorKind::Cancelled, std::string(kConnectCancelledText)));
}

void ClientState::detach_link() {
  std::optional<async::CancelSignal> cancel;
  {
    ClientStateGuard g = lock();
    ++g->detach_count;
    if (auto waiter = std::move(g->list_waiter)) {
      // Moving from an optional leaves it engaged with a moved-from value, so it is reset
      // explicitly. The same holds for attempt_cancel and file_list below.
      g->list_waiter.reset();
      waiter->close();  // marks it closed and wakes the waiting collection
    }
    g->connect_attempt.reset();
    cancel = std::move(g->attempt_cancel);
    g->attempt_cancel.reset();
    g.release();
  }
  // The signal is raised and ended after the lock is released. It is raised only when something
  // watches it.
  if (cancel) {
    if (cancel->watchers() > 0) cancel->raise();
    cancel.reset();  // ends the signal
  }
}

RingResult<void> ClientState::hid_screen_size_check() {
  ClientStateGuard g = lock();
  const std::uint16_t w = g->hid_width, h = g->hid_height;
  g.release();
  // Both dimensions must be nonzero. For example, 0x1080 fails and reports "got 0x1080".
  if (w != 0 && h != 0) return ok_v;
  return Err(RingError(RingErrorKind::InvalidArgument,
                       "SET_HID screen size is not configured: got " + std::to_string(w) + "x" + std::to_string(h) +
                           "; pass real screen pixels through client options (desktop: RingClientOptions.hidWidth / hidHeight)"));
}

void ClientState::push_handle(SharedEventListener listener) {
  ClientStateGuard g = lock();
  g->listeners.push_back(std::move(listener));
  g.release();
}

std::optional<FileListSession> ClientState::download_snapshot(std::uint64_t session_id) {
  ClientStateGuard g = lock();
  std::optional<FileListSession> taken;
  // A different or missing session id leaves file_list in place and returns empty.
  if (g->file_list && g->file_list->id == session_id) {
    taken = std::move(g->file_list);
    g->file_list.reset();
  }
  g.release();
  return taken;
}

void ClientState::run_cleanup(CleanupRecord& record) {
  if (record.disarmed_ || !record.state_) return;
  // It is marked disarmed before locking, so even a step that throws runs at most once.
  record.disarmed_ = true;  // runs once
  ClientStateGuard g = record.state_->lock();
  if (record.step_) record.step_(*g);
  g.release();
}

async::WatchReceiver<std::uint64_t> ClientState::watch_delivered() {
  ClientStateGuard g = lock();
  auto rx = g->delivered_watch.subscribe();
  g.release();
  return rx;
}

std::vector<LogRecord> ClientState::take_logs() {
  ClientStateGuard g = lock();
  std::deque<LogRecord> small = g->log_ring_small.take();
  std::deque<LogRecord> large = g->log_ring_large.take();
  g.release();
  std::vector<LogRecord> all;
  all.reserve(small.size() + large.size());
  // Each ring is already in log_seq order, so merging gives one ascending list. Gaps remain where
  // a full ring dropped its oldest records, and the small ring, at 256, drops sooner than the
  // large one at 768.
  std::merge(std::make_move_iterator(small.begin()), std::make_move_iterator(small.end()),
             std::make_move_iterator(large.begin()), std::make_move_iterator(large.end()), std::back_inserter(all),
             [](const LogRecord& a, const LogRecord& b) { return a.seq < b.seq; });
  return all;
}

}  // namespace ring
