// RingClientCore: the session object behind one RingClient (and behind the scanner). It owns the
// transport, the shared ClientState, the frame-context source that numbers and dates frames, and
// the locks that order the work on one link.
//
//   auto core = RingClientCore::create(transport, config, context).value();
//   co_await core->connect("ring-id");                       // connect procedure (connect.cpp)
//   auto gen = co_await core->app_connect_handshake();       // once per link
//   auto reply = co_await core->send_command_step(cmd::QueryBattery{0}, "battery", *gen);
//
// Locks, in the order they are taken when more than one is held: the reply-kind gate (whole
// command), then `transport_lock` (one transport operation), then the state lock (short, never
// across an await). `handshake_lock` is taken before the gate of the APP_CONNECT or system-control
// command it covers.
//
// - Commands that expect the same reply kind run strictly one at a time, in gate order; commands
//   that expect different kinds may be in flight together (the frame handler tells their replies
//   apart, dispatch.h).
// - Every transport operation of the core is made under `transport_lock`.
// - Every wait is abandoned cleanly when the awaiting caller drops it: clean-up records and lock
//   guards release what was taken (no pending record, no open attempt, no held gate).
// - Run each session's coroutines on a strand (Asio's per-operation cancellation is not
//   thread-safe). Callers keep the core alive (a shared_ptr) while they await its operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-core/src/async/mutex.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/runtime_context.h"
#include "ring-core/src/client/transport.h"
#include "ring-core/src/protocol/commands.h"
#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/protocol/response.h"

namespace ring {

// The client configuration (durations in milliseconds). The defaults are those of a RingClient
// whose options leave the field out.
struct ClientConfig {
  std::optional<std::uint32_t> audio_max_buffered;  // absent: the audio stream uses 64; 0 is refused
  std::optional<std::uint32_t> audio_first_seq;
  // Optional hook, called after the audio-restart flag is set (no builder fills it).
  std::shared_ptr<const std::function<void()>> hook;
  std::string hid_device_name = "desktop";
  SharedLogListener log_listener;
  std::uint64_t connect_timeout_ms = 10000;
  std::uint64_t connect_retry_backoff_ms = 1000;
  std::uint64_t command_timeout_ms = 5000;  // 0: no time limit
  std::uint64_t download_idle_release_ms = 10000;
  std::uint32_t connect_max_attempts = 3;
  std::uint16_t hid_width = 0;  // 0: not configured
  std::uint16_t hid_height = 0;
  bool debug = false;
};

using SharedTransport = std::shared_ptr<RingTransport>;

class RingClientCore : public std::enable_shared_from_this<RingClientCore> {
 public:
  // Builds the core with the system's frame-context source (timers on the steady clock, tasks on
  // `executor`) and installs its four listeners on the transport (reconnecting, reconnect gave
  // up, notify, disconnect, in this order). A configured `audio_max_buffered` of 0 fails with
  // InvalidArgument, and nothing is installed then.
  static RingResult<std::shared_ptr<RingClientCore>> create(SharedTransport transport, ClientConfig config,
                                                            asio::any_io_executor executor);
  // The same with a given frame-context source (tests: a scripted source on a manual clock).
  static RingResult<std::shared_ptr<RingClientCore>> create(SharedTransport transport, ClientConfig config,
                                                            std::shared_ptr<RuntimeContextSource> context);

  RingClientCore(const RingClientCore&) = delete;
  RingClientCore& operator=(const RingClientCore&) = delete;

  // ---- Accessors
  const ClientConfig& config() const { return config_; }
  const std::shared_ptr<ClientState>& state() const { return state_; }
  const std::shared_ptr<RuntimeContextSource>& frame_context() const { return context_; }
  // The transport behind its lock: take it for every transport operation.
  async::AsyncLocked<SharedTransport>& transport_lock() { return transport_lock_; }
  // The recording stream a recording start registered; 0 = none.
  const std::shared_ptr<std::atomic<std::uint64_t>>& recording_marker() const { return recording_marker_; }
  // Taken by the stop/pause recording bodies and the audio-overflow task; the core never takes it.
  async::AsyncMutex& pump_lock() { return pump_lock_; }
  async::AsyncMutex& handshake_lock() { return handshake_lock_; }

  // ---- Connect (connect.cpp)
  // Brings the core to a connected link with the ring `device_id`: one attempt per core, retries
  // with a doubling back-off, fast retries for transient GATT failures, cancellation through
  // ClientState::detach_link (for instance `disconnect`).
  asio::awaitable<RingResult<void>> connect(std::string device_id);

  // ---- Command road
  // Makes sure the APP_CONNECT handshake has run on the current link; gives the link generation
  // that the following commands must carry.
  asio::awaitable<RingResult<std::uint64_t>> app_connect_handshake();
  // Writes one command and waits for the reply of kind `expected_kind` (a reply kind name, or
  // "appConnect"), optionally narrowed to one reply sub-type. Each phase (write, reply) is limited
  // by `command_timeout_ms` on its own.
  asio::awaitable<RingResult<ParsedResponse>> send_command(CommandRequest request, std::string expected_kind,
                                                           std::uint64_t generation,
                                                           std::optional<std::uint8_t> expected_subtype);
  asio::awaitable<RingResult<ParsedResponse>> send_command_step(CommandRequest request, std::string expected_kind,
                                                                std::uint64_t generation);
  // Encodes and writes a command without waiting for a reply (no gate, no pending record).
  asio::awaitable<RingResult<void>> write_command(CommandRequest request, std::uint64_t generation);
  // Writes a frame the caller encoded itself.
  asio::awaitable<RingResult<void>> write_frame(std::vector<std::uint8_t> frame, std::uint64_t generation);
  // Writes SET_HID with the configured device name and screen size (the caller has made the
  // screen-size check). Setting bytes of 0xFF and system bytes above 3 are refused.
  asio::awaitable<RingResult<void>> set_hid(std::uint8_t touch, std::uint8_t gesture, std::uint8_t system,
                                            std::uint64_t generation);
  // Starts the transport's scan with `listener`: refused with StateConflict while connecting or
  // connected; the state becomes scanning first, and a failed start puts back the state found.
  asio::awaitable<RingResult<void>> begin_scan(ScanListener listener);
  // Stops the scan; a scanning session goes back to idle.
  asio::awaitable<RingResult<void>> end_scan();
  // Shuts the core down: cancels a running connect attempt, closes the transport, ends what
  // waits on the link, delivers the events raised so far and closes the event stream. Gives the
  // result of the transport's `close`. Returns without waiting for the remaining events when
  // called on the thread that is delivering them.
  asio::awaitable<RingResult<void>> disconnect();

  // The gate of one reply kind (created on first use, kept for the core's life).
  std::shared_ptr<async::AsyncMutex> command_gate(const std::string& kind);

 private:
  RingClientCore(SharedTransport transport, ClientConfig config, std::shared_ptr<RuntimeContextSource> context);
  void install_listeners(RingTransport& transport);

  ClientConfig config_;
  async::AsyncLocked<SharedTransport> transport_lock_;
  std::shared_ptr<ClientState> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> recording_marker_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::AsyncMutex pump_lock_;
  std::shared_ptr<RuntimeContextSource> context_;
  async::AsyncMutex handshake_lock_;
  std::mutex gates_mu_;
  std::map<std::string, std::shared_ptr<async::AsyncMutex>, std::less<>> command_gates_;
};

// The text of a connect time-out: `ms` divided by 1000 as a decimal number (10000 gives "10",
// 2500 gives "2.5").
std::string seconds_text(std::uint64_t ms);

// The back-off before try n + 1: base * 2^(n - 1), saturating at the largest 64-bit value.
std::uint64_t connect_backoff_ms(std::uint64_t base_ms, std::uint32_t failed_try);

}  // namespace ring
