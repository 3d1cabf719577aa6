// AutoReconnectTransport: a RingTransport that re-establishes a lost link by itself.
//
// It wraps one inner link (the BLE link in the module; FakeTransport in tests). When that link
// drops without the caller asking for it, the loss is reported to the disconnect listener and a
// supervisor task reconnects to the same device in the background with a doubling back-off
// (defaults: at most 5 attempts, first wait 1000 ms, longest wait 15000 ms). The session above
// keeps its link token across the outage: the wrapper gives every inner connect a fresh id of
// its own and reports losses with the caller's token.
//
//   AutoReconnectTransport link(std::move(ble), options, on_attempt, runtime.executor());
//   link.set_reconnecting_listener(...);      // the link is back
//   link.set_reconnect_gave_up_listener(...); // "automatic reconnect gave up after 5 failed ..."
//   co_await link.connect(device_id, next_link_id());
//
// While a reconnect attempt runs, writes and RSSI reads are refused at once with a
// `GattTransient` error instead of queueing behind the attempt; during the back-off wait they go
// to the inner link, which fails them with its own error. `disconnect`, `close` and dropping the
// wrapper switch reconnection off and end a running supervisor at once; `connect` cuts a running
// supervisor off and re-arms reconnection for the new link.
//
// Locks: the state lock (a plain mutex, short non-blocking steps only) and the inner lock (an
// asynchronous mutex held for every whole inner operation, reconnect attempts included). The
// state lock is never held while waiting for the inner lock, and no listener, callback or inner
// operation runs under the state lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/mutex.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/transport.h"
#include "ring-core/src/protocol/reconnect_options.h"

namespace ring {

// Called with the attempt number (1, 2, ...) just before each reconnect attempt.
using ReconnectAttemptCallback = std::function<void(std::uint32_t attempt)>;

inline constexpr std::string_view kReconnectWriteRefusedText =
    "automatic reconnect is re-establishing the link; command was not written";
inline constexpr std::string_view kReconnectRssiRefusedText =
    "automatic reconnect is re-establishing the link; RSSI is unavailable";
inline constexpr std::string_view kReconnectNoDeviceText =
    "automatic reconnect gave up: no device id to reconnect to";

// "automatic reconnect gave up after <n> failed attempts to <device id>".
std::string reconnect_gave_up_text(std::uint32_t failed_attempts, std::string_view device_id);

// Whether a supervisor that has just failed attempt `attempt` tries again: always for -1 (no
// limit), otherwise while `attempt` is below `max_retries` (so 0 and every other negative value
// allow exactly one attempt).
bool reconnect_retry_allowed(std::int32_t max_retries, std::uint32_t attempt);
// The next attempt number, saturating at 4294967295.
std::uint32_t next_reconnect_attempt(std::uint32_t attempt);

// The shared state of one wrapper; read and written only under its lock.
struct ReconnectState {
  std::optional<std::uint64_t> outer_link;  // the caller's link token, reported with losses
  std::optional<std::uint64_t> inner_link;  // the inner link in use or being attempted
  std::optional<std::string> target_id;     // the device of the last connect; never cleared
  async::WatchSender<bool> reconnecting_flag;  // true exactly while a reconnect attempt runs
  std::shared_ptr<const ReconnectAttemptCallback> attempt_callback;
  std::shared_ptr<const ReconnectingListener> reconnecting_listener;
  std::shared_ptr<const ReconnectGaveUpListener> gave_up_listener;
  std::shared_ptr<const NotifyListener> notify_listener;
  std::shared_ptr<const DisconnectListener> disconnect_listener;
  // Bumped by arm, by dropping the wrapper and by the start of a supervisor; a supervisor stops
  // as soon as it differs from the value it started with.
  std::uint64_t generation = 0;
  async::CancelSignal wait_cancel;     // the running supervisor's back-off wait
  async::CancelSignal attempt_cancel;  // the running supervisor's reconnect attempt
  std::int32_t max_retries = kDefaultReconnectMaxRetries;
  std::uint32_t backoff_ms = kDefaultReconnectBackoffMs;
  std::uint32_t max_backoff_ms = kDefaultReconnectMaxBackoffMs;
  bool stopped = false;              // reconnection switched off (disconnect, close, drop)
  bool reconnecting = false;         // a supervisor task is running
  bool gave_up = false;              // the last supervisor gave up; nothing starts until connect
  bool lost_during_attempt = false;  // a loss was reported while `reconnecting` was set
};

namespace reconnect_detail {
struct Shared;
struct Inner;
}  // namespace reconnect_detail

class AutoReconnectTransport final : public RingTransport {
 public:
  // Takes the inner link and installs its notify and disconnect listeners. The supervisor runs
  // on `executor` (a strand of its own) and sleeps its back-off on `clock`, which must outlive
  // every supervisor (the steady clock in production, a manual clock in tests).
  AutoReconnectTransport(std::unique_ptr<RingTransport> inner, const NativeReconnectOptions& options,
                         ReconnectAttemptCallback on_attempt, asio::any_io_executor executor,
                         async::Clock& clock = async::steady_clock());
  // Switches reconnection off and ends a running supervisor (which keeps the inner link alive
  // until it has unwound).
  ~AutoReconnectTransport() override;
  AutoReconnectTransport(const AutoReconnectTransport&) = delete;
  AutoReconnectTransport& operator=(const AutoReconnectTransport&) = delete;

  asio::awaitable<TransportResult> start_scan(ScanListener listener) override;
  asio::awaitable<TransportResult> stop_scan() override;
  asio::awaitable<TransportResult> connect(std::string device_id, std::uint64_t link_token) override;
  asio::awaitable<TransportResult> disconnect() override;
  asio::awaitable<TransportResult> close() override;
  asio::awaitable<TransportResult> write_command(std::span<const std::uint8_t> frame) override;
  asio::awaitable<RssiResult> read_rssi() override;
  void set_notify_listener(NotifyListener listener) override;
  void set_disconnect_listener(DisconnectListener listener) override;
  void set_reconnecting_listener(ReconnectingListener listener) override;
  void set_reconnect_gave_up_listener(ReconnectGaveUpListener listener) override;

  // The options with their defaults applied.
  ReconnectSettings settings() const;

 private:
  // Cuts off any running supervisor and resets the flags; `device_id` replaces the target.
  void arm(bool stop, std::optional<std::string> device_id);
  // The inner lock for a write or RSSI read, or the GattTransient refusal with `text` while (or
  // as soon as) a reconnect attempt runs.
  asio::awaitable<Result<async::AsyncMutexGuard, TransportError>> lock_link_for_io(std::string_view text);

  std::shared_ptr<reconnect_detail::Shared> shared_;
  std::shared_ptr<reconnect_detail::Inner> inner_;
};

}  // namespace ring
