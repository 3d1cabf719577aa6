// ClientState: the mutable state of one client session behind one lock, its event queue and its
// two log rings.
//
//   auto state = ClientState::create(settings);
//   {
//     ClientStateGuard g = state->lock();
//     g->set_connection_state(ConnectionState::Connected);   // queues StateChange
//     g->emit(events::Battery{80});                          // queues Battery
//   }  // release: unlock, then this thread delivers both, oldest first, outside the lock
//
// Delivery rules:
// - Events (and deferred calls and log forwards) are queued under the lock and delivered after
//   it is released, by the releasing thread; if another thread is already delivering, that
//   thread delivers them too, so every item goes out in queue order. No listener ever runs under
//   the lock.
// - A listener may lock the state and emit: its events are delivered after the current one, by
//   the same loop, once the listener has returned.
// - `hold_delivery()` keeps items queued across any number of lock periods until the returned
//   `DeliveryHold` is resumed or destroyed (destroying it also resumes, so a holder that is
//   abandoned half-way never leaves events stuck).
// - After `close_events()` (the core's shut-down) nothing new is queued; items queued up to the
//   cut-off are still delivered.
//
// Lock order of the core: reply-kind gate, then transport lock, then this lock. Never hold this
// lock across a co_await.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/events.h"
#include "ring-core/src/client/pending_command.h"
#include "ring-core/src/client/session_data.h"
#include "ring-core/src/protocol/errors.h"

namespace ring {

using EventListener = std::function<void(ClientEvent)>;
using SharedEventListener = std::shared_ptr<const EventListener>;
using LogListener = std::function<void(LogEntry)>;
using SharedLogListener = std::shared_ptr<const LogListener>;

// Settings copied from the client options.
struct ClientSettings {
  bool debug = false;  // frame and per-event debug logging
  std::string hid_device_name = "desktop";
  std::uint16_t hid_width = 0;  // 0: not configured
  std::uint16_t hid_height = 0;
  SharedLogListener log_listener;
};

// One queued item with the sequence number it was queued under.
struct DeliveryItem {
  struct Event {
    ClientEvent event;
  };
  // A callable bound to its argument (the download road reports progress this way, in queue
  // order with the events).
  struct DeferredCall {
    std::function<void()> call;
  };
  struct LogForward {
    LogEntry entry;
    SharedLogListener listener;
  };

  std::uint64_t seq = 0;
  std::variant<Event, DeferredCall, LogForward> item;
};

// A bounded ring of log records: when full, the oldest is dropped first.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity) : capacity_(capacity) {}
  void push(LogRecord record) {
    if (records_.size() >= capacity_) records_.pop_front();
    records_.push_back(std::move(record));
  }
  const std::deque<LogRecord>& records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::deque<LogRecord> take() { return std::exchange(records_, {}); }

 private:
  std::size_t capacity_;
  std::deque<LogRecord> records_;
};

inline constexpr std::size_t kSmallLogRingCapacity = 256;
inline constexpr std::size_t kLargeLogRingCapacity = 768;

enum class FrameDirection : std::uint8_t { Tx = 19, Rx = 20 };

// The outcome of the APP_CONNECT gate when it is not an error.
enum class AppConnectGate : std::uint8_t { AlreadyDone, RunNow };

// The fields of the state and the operations made on the locked state. Reached only through a
// ClientStateGuard.
struct ClientStateFields {
  explicit ClientStateFields(const ClientSettings& settings);

  // ---- Connection and link
  ConnectionState state = ConnectionState::Idle;
  std::optional<std::uint64_t> connect_attempt;  // id of the running connect attempt
  std::uint64_t attempt_counter = 0;             // last attempt id handed out
  std::optional<async::CancelSignal> attempt_cancel;
  std::optional<std::uint64_t> connecting_link;
  std::optional<std::uint64_t> active_link;
  std::optional<std::uint64_t> dropped_link;
  std::uint64_t link_generation = 0;
  bool app_connected = false;
  std::uint64_t detach_count = 0;
  // Wakes a waiting file-list collection: `detach_link` closes it (the receiver sees closed()).
  std::optional<async::OneShotSender<std::monostate>> list_waiter;

  // ---- Commands
  std::deque<PendingCommand> pending;  // in write order, oldest first
  std::uint64_t command_counter = 0;

  // ---- Delivery of events
  std::deque<DeliveryItem> event_queue;
  std::uint64_t event_seq = 0;      // last number handed out
  std::uint64_t delivered_seq = 0;  // highest number delivered
  async::WatchSender<std::uint64_t> delivered_watch;
  bool delivering = false;
  std::thread::id delivering_thread;
  std::uint64_t hold_count = 0;
  bool events_closed = false;
  std::uint64_t event_cutoff = 0;
  std::vector<SharedEventListener> listeners;
  SharedLogListener log_listener;

  // ---- Log records
  LogRing log_ring_small{kSmallLogRingCapacity};
  LogRing log_ring_large{kLargeLogRingCapacity};
  std::uint64_t log_seq = 0;

  // ---- Settings
  bool debug = false;
  std::string hid_device_name;
  std::uint16_t hid_width = 0;
  std::uint16_t hid_height = 0;

  // Set by the live audio buffer when it restarts or moves its window; taken by the frame step.
  std::shared_ptr<std::atomic<bool>> audio_restart = std::make_shared<std::atomic<bool>>(false);

  // ---- Session data of downloads, file lists and live audio
  std::optional<DownloadSession> download;
  LowerDownloadState lower_download;
  std::optional<FileListSession> file_list;
  LiveAudioState audio;
  std::uint64_t session_counter = 0;  // last download or file-list session id handed out

  // ---- Operations on the locked state
  // Writes the event's log record, then queues it (dropped once events are closed).
  void emit(ClientEvent event);
  // Stores a record in its ring; queues a forward to the log listener when one is set.
  void push_log(LogEntry entry);
  // One debug record of a written or received frame, only when `debug` is set.
  void log_frame(FrameDirection direction, std::span<const std::uint8_t> frame);
  // Changes `state` and emits StateChange when the value differs; disconnected and failed clear
  // `app_connected` in any case.
  void set_connection_state(ConnectionState next);
  // A new recording stream (number + 1, never 0) with fresh audio bookkeeping.
  void reset_session();
  // Ends the attempt if it is still the running one; tells whether it was.
  bool finish_connect_attempt(std::uint64_t attempt_id);
  // Removes the pending command with this id (keeping the order of the others) and closes its
  // waiter; nothing when no command has the id.
  void remove_pending(std::uint64_t command_id);
  // Queues a callable to run in queue order with the events (dropped once events are closed).
  void queue_deferred(std::function<void()> call);
  // A download is in progress: a tracked session, a lower-layer mode, or a transfer in flight.
  bool download_busy() const;
  RingResult<AppConnectGate> app_connect_gate_locked() const;
  // Sets `events_closed` and the cut-off (once); returns the cut-off.
  std::uint64_t close_events();
  bool is_delivering_thread() const { return delivering && delivering_thread == std::this_thread::get_id(); }

 private:
  void queue(DeliveryItem::Event event);
};

class ClientState;

// Access to the locked state. Releasing unlocks and delivers what was queued (see the header
// comment). Releasing twice does nothing; using a released guard is a broken invariant.
class ClientStateGuard {
 public:
  ClientStateGuard(ClientStateGuard&& other) noexcept;
  ClientStateGuard& operator=(ClientStateGuard&&) = delete;
  ClientStateGuard(const ClientStateGuard&) = delete;
  ~ClientStateGuard();

  ClientStateFields* operator->();
  ClientStateFields& operator*();

  // Also run by the destructor. A guard dropped while its thread unwinds from a failure still
  // releases the lock, but delivers nothing and marks the state broken (its fields may be
  // half-changed), so the next lock is a fatal error.
  void release();

 private:
  friend class ClientState;
  ClientStateGuard(std::shared_ptr<ClientState> state, std::unique_lock<std::mutex> lock);

  std::shared_ptr<ClientState> state_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_lock_ = 0;
  bool released_ = false;
};

class DeliveryHold;
class CleanupRecord;

class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  static std::shared_ptr<ClientState> create(const ClientSettings& settings = {});

  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // Blocks until the lock is free. A lock left poisoned (a thread failed while holding it) stops
  // the process with "client state mutex poisoned".
  ClientStateGuard lock();

  // ---- Operations that take the lock themselves
  // A scanning session becomes failed (with StateChange); then Error with the text.
  void report_error(std::string text);
  std::uint64_t current_link();
  // Cancelled "the link was replaced before this command could be sent" when it changed.
  RingResult<void> ensure_same_link(std::uint64_t generation);
  // Already done, run it now, or StateConflict while a download is in progress.
  RingResult<AppConnectGate> app_connect_gate();
  // Marks the handshake done, or Cancelled when the link changed meanwhile.
  RingResult<void> finish_app_connect(std::uint64_t generation);
  // Cancelled "GATT connection attempt was cancelled" when the attempt is no longer running.
  RingResult<void> ensure_connect_attempt(std::uint64_t attempt_id);
  // Cancels the running connect attempt and wakes a waiting file-list collection.
  void detach_link();
  // InvalidArgument unless both HID screen dimensions are configured.
  RingResult<void> hid_screen_size_check();
  // Adds an event listener (called in the order added).
  void push_handle(SharedEventListener listener);
  // Keeps events queued until the hold is resumed or destroyed.
  DeliveryHold hold_delivery();
  // Claims the lower-layer download mode (single file or all files): StateConflict "a download is
  // already in progress" while the client is busy with a download. The caller then arms the idle
  // watch (download::begin_download does both).
  RingResult<void> begin_download(LowerDownloadMode mode);
  // Takes the file-list session out when its id matches.
  std::optional<FileListSession> download_snapshot(std::uint64_t session_id);
  // Runs a clean-up record's step under the lock, unless it is disarmed.
  static void run_cleanup(CleanupRecord& record);
  // A receiver of `delivered_seq` (for waiting until queued events went out).
  async::WatchReceiver<std::uint64_t> watch_delivered();
  // Drains both log rings, ordered by sequence number.
  std::vector<LogRecord> take_logs();

  // True while the calling thread holds the lock (diagnostics and tests).
  bool locked_by_this_thread() const;

 private:
  friend class ClientStateGuard;
  friend class DeliveryHold;
  explicit ClientState(const ClientSettings& settings);

  void on_locked(std::unique_lock<std::mutex>& lock);
  void on_unlocking();
  void release_guard(std::unique_lock<std::mutex>& lock, bool unwinding);
  void deliver_loop();
  void resume_delivery();

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  bool poisoned_ = false;
  ClientStateFields fields_;
};

// Holds event delivery (the core's shut-down holds it while it closes the link). Resuming, or
// destroying the hold, lets the next release deliver what was kept.
class DeliveryHold {
 public:
  DeliveryHold() = default;
  explicit DeliveryHold(std::shared_ptr<ClientState> state) : state_(std::move(state)) {}
  DeliveryHold(DeliveryHold&& other) noexcept : state_(std::move(other.state_)) {}
  DeliveryHold& operator=(DeliveryHold&& other) noexcept {
    if (this != &other) {
      resume();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  DeliveryHold(const DeliveryHold&) = delete;
  DeliveryHold& operator=(const DeliveryHold&) = delete;
  ~DeliveryHold() { resume(); }

  bool active() const { return state_ != nullptr; }
  // Ends the hold; when it was the last one, this thread delivers what was held.
  void resume() {
    if (auto s = std::move(state_)) s->resume_delivery();
  }

 private:
  std::shared_ptr<ClientState> state_;
};

// A clean-up step that runs under the state lock on every way out of an operation, including
// when its coroutine is abandoned; `disarm` skips it.
class CleanupRecord {
 public:
  using Step = std::function<void(ClientStateFields&)>;
  CleanupRecord(std::shared_ptr<ClientState> state, Step step) : state_(std::move(state)), step_(std::move(step)) {}
  CleanupRecord(const CleanupRecord&) = delete;
  CleanupRecord& operator=(const CleanupRecord&) = delete;
  ~CleanupRecord() { ClientState::run_cleanup(*this); }

  void disarm() { disarmed_ = true; }
  bool disarmed() const { return disarmed_; }

 private:
  friend class ClientState;
  std::shared_ptr<ClientState> state_;
  Step step_;
  bool disarmed_ = false;
};

}  // namespace ring
