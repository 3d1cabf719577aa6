/*
 * Builds the client core and connects the transport's listeners to the shared client state, so
 * frames, reconnects and link loss reach the state without holding the core. Each command with a
 * reply runs the same steps: hold the gate for its reply kind, check the link generation, encode,
 * add a pending record, then write and wait, each step raced against its own timer. Writes without
 * a reply skip the gate and the pending record. Scan start and stop, the APP_CONNECT handshake and
 * disconnect change the connection state under the state lock. Disconnect then waits until the
 * queued events have been delivered.
 */
#include "ring-core/src/client/client_core.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ring-core/src/async/race.h"
#include "ring-core/src/client/audio_stream.h"
#include "ring-core/src/client/dispatch.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/protocol/codec.h"

namespace ring {

namespace {

// Builds a timeout message such as with_ms("timed out writing ", "battery", " command", 5000),
// which gives "timed out writing battery command (5000ms)".
std::string with_ms(std::string_view head, std::string_view what, std::string_view tail, std::uint64_t ms) {
  std::string s(head);
  s += what;
  s += tail;
  s += " (";
  s += std::to_string(ms);
  s += "ms)";
  return s;
}

// The write of one frame under the transport lock, after checking that the link is unchanged.
// The outcome goes into `out` (the branch only signals that it finished).
asio::awaitable<void> write_under_lock(std::shared_ptr<RingClientCore> core, std::span<const std::uint8_t> frame,
                                       std::uint64_t generation, RingResult<void>* out) {
  // The link is checked only once the transport lock is held. A caller that waited for the lock
  // across a link change gets the mismatch error and does not write onto the new link.
  auto transport = co_await core->transport_lock().lock();
  if (auto same = core->state()->ensure_same_link(generation); !same) {
    *out = std::move(same);
    co_return;
  }
  // A transport error is wrapped in a RingError; success stores ok_v. The caller reads `out` after
  // the race, so it has to be set on every path.
  TransportResult written = co_await (*transport)->write_command(frame);
  if (written) {
    *out = ok_v;
  } else {
    *out = Err(RingError(std::move(written).error()));
  }
}

}  // namespace

// state_ reads from config_ in its initializer. This works because config_ is declared before
// state_ and so is filled first.
RingClientCore::RingClientCore(SharedTransport transport, ClientConfig config,
                               std::shared_ptr<RuntimeContextSource> context)
    : config_(std::move(config)),
      transport_lock_(std::move(transport)),
      state_(ClientState::create(ClientSettings{config_.debug, config_.hid_device_name, config_.hid_width,
                                                config_.hid_height, config_.log_listener})),
      context_(std::move(context)) {}

RingResult<std::shared_ptr<RingClientCore>> RingClientCore::create(SharedTransport transport, ClientConfig config,
                                                                   asio::any_io_executor executor) {
  // Timers run on the steady clock and tasks on `executor`; the second overload does the rest of
  // the work.
  auto context = std::make_shared<SystemRuntimeContextSource>(std::move(executor), async::steady_clock());
  return create(std::move(transport), std::move(config), std::move(context));
}

RingResult<std::shared_ptr<RingClientCore>> RingClientCore::create(SharedTransport transport, ClientConfig config,
                                                                   std::shared_ptr<RuntimeContextSource> context) {
  // The constructor is private, so the core is made with `new` rather than make_shared.
  std::shared_ptr<RingClientCore> core(new RingClientCore(transport, std::move(config), std::move(context)));

  // The live audio buffer tells the frame step to restart its decoders through the state's
  // audio-restart flag (captured alone: the state owns the buffer).
  std::shared_ptr<std::atomic<bool>> restart_flag;
  {
    // The guard is released explicitly before the next lock, so the state lock is never held while
    // the buffer is being built.
    ClientStateGuard g = core->state_->lock();
    restart_flag = g->audio_restart;
    g.release();
  }
  // The hook is copied out, so the notification holds neither the core nor the state. It needs
  // only the flag and the hook.
  auto hook = core->config_.hook;
  auto buffer = audio_stream::make_buffer(core->config_.audio_max_buffered, core->config_.audio_first_seq,
                                          [restart_flag, hook] {
                                            // A release store: writes made before it are visible
                                            // to a reader that loads the flag with acquire order.
                                            restart_flag->store(true, std::memory_order_release);
                                            if (hook && *hook) (*hook)();
                                          });
  // A buffer error, such as a max of 0, ends creation here. The core is then dropped before any
  // listener is installed on the transport.
  if (!buffer) return Err(RingError(RingErrorKind::InvalidArgument, buffer.error().to_string()));
  {
    ClientStateGuard g = core->state_->lock();
    g->audio.buffer = std::move(buffer).value();
    g.release();
  }
  // Listeners are installed last, so a frame that arrives at once already finds the audio buffer
  // in the state.
  core->install_listeners(*transport);
  return core;
}

void RingClientCore::install_listeners(RingTransport& transport) {
  // Listeners hold the state and the frame-context source, never the core: the core owns the
  // transport, which owns its listeners.
  std::shared_ptr<ClientState> state = state_;
  // Only a Disconnected state goes back to Connected; Idle, Scanning and the other states are left
  // as they are.
  transport.set_reconnecting_listener([state] {
    ClientStateGuard g = state->lock();
    if (g->state == ConnectionState::Disconnected) g->set_connection_state(ConnectionState::Connected);
    g.release();
  });
  transport.set_reconnect_gave_up_listener([state](std::string reason) {
    ClientStateGuard g = state->lock();
    g->emit(events::ReconnectGaveUp{std::move(reason)});
    g.release();
  });
  // The idle-release time is copied in by value, so the listener does not read config_ and does
  // not hold the core.
  transport.set_notify_listener(
      [state, context = context_, idle_ms = config_.download_idle_release_ms](std::vector<std::uint8_t> frame) {
        dispatch::handle_frame(state, context, idle_ms, std::move(frame));
      });
  // A disconnect that carries a token reports a loss of that link; one without a token reports
  // no_token. The marker is shared, so a recording registered later is still seen.
  transport.set_disconnect_listener([state, marker = recording_marker_](std::optional<std::uint64_t> token) {
    ClientStateGuard g = state->lock();
    download::connection_lost(*g, *marker, token ? LinkLossReport::link(*token) : LinkLossReport::no_token(), true);
    g.release();
  });
}

// gates_mu_ guards only the map. The returned shared_ptr lets callers hold the gate after this
// lock is dropped, and every call with the same kind gets the same mutex.
std::shared_ptr<async::AsyncMutex> RingClientCore::command_gate(const std::string& kind) {
  std::lock_guard lock(gates_mu_);
  auto it = command_gates_.find(kind);
  if (it == command_gates_.end()) it = command_gates_.emplace(kind, std::make_shared<async::AsyncMutex>()).first;
  return it->second;
}

// ---- APP_CONNECT handshake ------------------------------------------------------------------------

asio::awaitable<RingResult<std::uint64_t>> RingClientCore::app_connect_handshake() {
  // self keeps the core alive across every await below, even if the caller drops its own pointer.
  auto self = shared_from_this();
  // The generation is read first; every later check and the return value refer to this link.
  const std::uint64_t generation = state_->current_link();
  {
    RING_CO_TRY(gate, state_->app_connect_gate());
    // Fast path: the handshake already ran on this link, so no lock is taken.
    if (gate.value() == AppConnectGate::AlreadyDone) co_return generation;
  }
  async::AsyncMutexGuard handshake = co_await handshake_lock_.lock();
  // The wait for the handshake lock can span a link change, so the link is checked again.
  RING_CO_CHECK(state_->ensure_same_link(generation));
  {
    // Another command may have completed the handshake while this one waited for the lock.
    RING_CO_TRY(gate, state_->app_connect_gate());
    if (gate.value() == AppConnectGate::AlreadyDone) co_return generation;
  }
  RING_CO_TRY(outcome, co_await send_command_step(cmd::AppConnect{0}, "appConnect", generation));
  const ParsedResponse& reply = outcome.value();
  const auto* control = reply.get<reply::SystemControl>();
  // Two reply shapes count as acceptance: an AppAck, or a SystemControl with cmd 0xA0 and sub
  // 0x01. Any other kind fails with expected_kind.
  const bool accepted = reply.is<reply::AppAck>() || (control && control->cmd == 0xA0 && control->sub == 0x01);
  if (!accepted) co_return Err(RingError::expected_kind("appConnect", reply.kind_name()));
  // The handshake is recorded for this generation only, so a newer link still runs its own.
  RING_CO_CHECK(state_->finish_app_connect(generation));
  co_return generation;
}

// ---- Command road ---------------------------------------------------------------------------------

asio::awaitable<RingResult<ParsedResponse>> RingClientCore::send_command(CommandRequest request,
                                                                         std::string expected_kind,
                                                                         std::uint64_t generation,
                                                                         std::optional<std::uint8_t> expected_subtype) {
  auto self = shared_from_this();
  const std::uint64_t timeout_ms = config_.command_timeout_ms;

  // 1. The gate of the expected kind, held until the command ends (released last).
  std::shared_ptr<async::AsyncMutex> gate = command_gate(expected_kind);
  async::AsyncMutexGuard gate_guard = co_await gate->lock();

  // 2. The link must still be the caller's.
  RING_CO_CHECK(state_->ensure_same_link(generation));

  // 3. Encode with the next sequence number (and time and offset where needed).
  RING_CO_TRY(encoded, codec::encode_with_context(*context_, std::move(request)));
  std::vector<std::uint8_t> frame = std::move(encoded).value();

  // 4. Header bytes for the matcher.
  std::optional<std::uint8_t> seq, command_byte, sub;
  // Byte 1 is the sequence number, byte 2 the command and byte 3 the sub-command. A 3-byte frame
  // sets seq and command_byte but not sub, so it never requires an echo match.
  if (frame.size() >= 2) seq = frame[1];
  if (frame.size() >= 3) command_byte = frame[2];
  if (frame.size() >= 4) sub = frame[3];
  const bool requires_echo = command_byte && sub && dispatch::requires_echo_match(*command_byte, *sub);

  // 5. The reply channel.
  auto [waiter, reply_rx] = async::oneshot<CommandOutcome>();

  // 6. The pending record, in write order.
  std::uint64_t id = 0;
  {
    ClientStateGuard g = state_->lock();
    // Pre-increment, so the first id is 1.
    id = ++g->command_counter;
    // The record is added before the write, so a reply that comes back right after the write
    // already finds it.
    g->pending.push_back(PendingCommand{expected_kind, id, std::move(waiter), expected_subtype, seq, command_byte, sub,
                                        requires_echo});
    g->log_frame(FrameDirection::Tx, frame);
    g.release();
  }

  // 7. Whatever way the command ends (also when its caller abandons it), its record goes.
  CleanupRecord cleanup(state_, [id](ClientStateFields& fields) { fields.remove_pending(id); });

  // 8. Write phase.
  {
    RingResult<void> written = ok_v;
    // Index 0 is the write branch and index 1 the timer. The write reports through `written`, so
    // that value is read only when the write branch wins.
    const std::size_t winner = co_await async::race(write_under_lock(self, std::span<const std::uint8_t>(frame),
                                                                     generation, &written),
                                                    limit_timer(context_, timeout_ms));
    // When the timer wins, the write branch is abandoned. `cleanup` then removes the pending
    // record as the coroutine unwinds.
    if (winner == 1) co_return Err(RingError(RingErrorKind::Timeout, with_ms("timed out writing ", expected_kind,
                                                                             " command", timeout_ms)));
    if (!written) co_return Err(std::move(written).error());
  }

  // 9. Reply phase.
  const RingError timed_out(RingErrorKind::Timeout,
                            with_ms("timed out waiting for ", expected_kind, " response", timeout_ms));
  const std::size_t winner = co_await async::race(reply_rx.wait(), limit_timer(context_, timeout_ms));
  if (winner == 0) {
    // The wait ended but gave no outcome, so the channel was closed without a value and the result
    // is Cancelled.
    if (std::optional<CommandOutcome> outcome = reply_rx.try_take()) co_return std::move(*outcome);
    co_return Err(RingError(RingErrorKind::Cancelled, "command waiter is closed"));
  }
  // The timer won, but the frame handler may already have taken the record and sent an outcome.
  // The record is removed under the lock only if it is still listed, so the two sides cannot both
  // use it.
  bool still_listed = false;
  {
    ClientStateGuard g = state_->lock();
    still_listed = std::any_of(g->pending.begin(), g->pending.end(), [id](const PendingCommand& p) { return p.id == id; });
    if (still_listed) g->remove_pending(id);
    g.release();
  }
  if (!still_listed) {
    // The frame handler took the record after the timer fired: its outcome wins.
    if (std::optional<CommandOutcome> outcome = reply_rx.try_take()) co_return std::move(*outcome);
  }
  co_return Err(timed_out);
  // 10. cleanup, then the frame, then the gate are released as the frame unwinds.
}

asio::awaitable<RingResult<ParsedResponse>> RingClientCore::send_command_step(CommandRequest request,
                                                                              std::string expected_kind,
                                                                              std::uint64_t generation) {
  co_return co_await send_command(std::move(request), std::move(expected_kind), generation, std::nullopt);
}

// Logs the frame, then races one write against the timer. There is no gate and no pending record,
// so any reply is left to the frame handler.
asio::awaitable<RingResult<void>> RingClientCore::write_frame(std::vector<std::uint8_t> frame,
                                                              std::uint64_t generation) {
  auto self = shared_from_this();
  const std::uint64_t timeout_ms = config_.command_timeout_ms;
  {
    ClientStateGuard g = state_->lock();
    g->log_frame(FrameDirection::Tx, frame);
    g.release();
  }
  RingResult<void> written = ok_v;
  const std::size_t winner = co_await async::race(
      write_under_lock(self, std::span<const std::uint8_t>(frame), generation, &written),
      limit_timer(context_, timeout_ms));
  if (winner == 1) {
    co_return Err(RingError(RingErrorKind::Timeout, with_ms("timed out trying to ", "write a command frame", "",
                                                            timeout_ms)));
  }
  // `written` holds either ok_v or the link or transport error from write_under_lock.
  co_return written;
}

asio::awaitable<RingResult<void>> RingClientCore::write_command(CommandRequest request, std::uint64_t generation) {
  auto self = shared_from_this();
  // Encoding takes the next sequence number from the context, even if the write later fails.
  RING_CO_TRY(encoded, codec::encode_with_context(*context_, std::move(request)));
  co_return co_await write_frame(std::move(encoded).value(), generation);
}

asio::awaitable<RingResult<void>> RingClientCore::set_hid(std::uint8_t touch, std::uint8_t gesture,
                                                          std::uint8_t system, std::uint64_t generation) {
  auto self = shared_from_this();
  // Both checks run before the state is read, so a refused call changes nothing and sends nothing.
  if (touch == 0xFF || gesture == 0xFF) {
    co_return Err(RingError(RingErrorKind::InvalidArgument,
                            "SET_HID 0xFF is not close; vendor switch falls through to 0. Use 0x00. Migration: "
                            "setHid(0x04, 0x00)"));
  }
  if (system > 3) {
    co_return Err(RingError(RingErrorKind::InvalidArgument,
                            "SET_HID system must be 0 (Android), 1 (iOS), 2 (HarmonyOS), or 3 (Windows); got " +
                                std::to_string(system)));
  }
  // The device name and screen size come from the state under its lock, not from config_.
  cmd::SetHid request;
  {
    ClientStateGuard g = state_->lock();
    request.name = g->hid_device_name;
    request.width = g->hid_width;
    request.height = g->hid_height;
    g.release();
  }
  request.touch = touch;
  request.gesture = gesture;
  request.system = system;
  co_return co_await write_command(std::move(request), generation);
}

asio::awaitable<RingResult<void>> RingClientCore::begin_scan(ScanListener listener) {
  auto self = shared_from_this();
  ConnectionState found = ConnectionState::Idle;
  {
    ClientStateGuard g = state_->lock();
    // The guard is released before co_return, so the refusal does not hold the state lock.
    if (g->state == ConnectionState::Connecting || g->state == ConnectionState::Connected) {
      g.release();
      co_return Err(RingError(RingErrorKind::StateConflict,
                              "cannot start scanning while the client is connected or connecting; disconnect first"));
    }
    found = g->state;
    // The state becomes Scanning before the transport starts, and `found` keeps the earlier state
    // so a failed start can restore it.
    if (found != ConnectionState::Scanning) g->set_connection_state(ConnectionState::Scanning);
    g.release();
  }
  TransportResult started = ok_v;
  {
    auto transport = co_await transport_lock_.lock();
    started = co_await (*transport)->start_scan(std::move(listener));
  }
  if (started) co_return ok_v;
  ClientStateGuard g = state_->lock();
  // The state is restored only if it is still Scanning. A change made while the start was awaited
  // is kept.
  if (g->state == ConnectionState::Scanning) g->set_connection_state(found);
  g.release();
  co_return Err(RingError(std::move(started).error()));
}

asio::awaitable<RingResult<void>> RingClientCore::end_scan() {
  auto self = shared_from_this();
  TransportResult stopped = ok_v;
  {
    auto transport = co_await transport_lock_.lock();
    stopped = co_await (*transport)->stop_scan();
  }
  // A failed stop leaves the connection state unchanged.
  if (!stopped) co_return Err(RingError(std::move(stopped).error()));
  ClientStateGuard g = state_->lock();
  if (g->state == ConnectionState::Scanning) g->set_connection_state(ConnectionState::Idle);
  g.release();
  co_return ok_v;
}

asio::awaitable<RingResult<void>> RingClientCore::disconnect() {
  auto self = shared_from_this();
  // 1. A running connect attempt gives up at its next wait.
  state_->detach_link();
  // 2-4. Close the link with event delivery held.
  auto transport = co_await transport_lock_.lock();
  // Event delivery is held during close, so events raised by the close and by connection_lost go
  // out together after the link has been ended.
  DeliveryHold hold = state_->hold_delivery();
  TransportResult closed = co_await (*transport)->close();
  // 5. End what waits on the link.
  {
    ClientStateGuard g = state_->lock();
    // closed.ok() tells connection_lost whether the transport closed cleanly. The transport lock
    // is dropped while the state lock is still held.
    download::connection_lost(*g, *recording_marker_, LinkLossReport::shut_down(), closed.ok());
    transport.unlock();
    g.release();
  }
  // 6. The events raised so far go out now.
  hold.resume();
  // 7. Nothing new is queued from here on.
  std::uint64_t cutoff = 0;
  bool delivering_here = false;
  {
    ClientStateGuard g = state_->lock();
    // close_events gives the sequence number of the last queued event, and nothing is queued after
    // it.
    cutoff = g->close_events();
    delivering_here = g->is_delivering_thread();
    g.release();
  }
  // 8. Wait until what was queued up to the cut-off has been delivered (not on the delivering
  // thread itself, which cannot deliver while it waits here).
  if (!delivering_here) {
    async::WatchReceiver<std::uint64_t> delivered = state_->watch_delivered();
    for (;;) {
      bool done = false;
      {
        ClientStateGuard g = state_->lock();
        // The wait stops at the smaller of the two cut-offs. It also stops if this thread has
        // become the delivering one, or, at the next line, if the delivered watch is closed.
        done = g->delivered_seq >= std::min(cutoff, g->event_cutoff) || g->is_delivering_thread();
        g.release();
      }
      if (done || delivered.is_closed()) break;
      co_await delivered.changed();
      delivered.mark_seen();
    }
  }
  // The close error is returned only after the queued events have been delivered.
  if (!closed) co_return Err(RingError(std::move(closed).error()));
  co_return ok_v;
}

// ---- Small helpers ---------------------------------------------------------------------------------

std::string seconds_text(std::uint64_t ms) {
  // Trims trailing zeros from the zero-padded fraction. For example, 2500 gives "2" and "500",
  // which becomes "2.5"; 1050 gives "050", which becomes "1.05"; 1005 gives "1.005".
  std::string text = std::to_string(ms / 1000);
  std::uint64_t frac = ms % 1000;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  return text;
}

std::uint64_t connect_backoff_ms(std::uint64_t base_ms, std::uint32_t failed_try) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // No base, no wait, however many tries have failed.
  if (base_ms == 0) return 0;
  // Tries 0 and 1 both give exponent 0, so both wait `base`. With base 1000, try 3 gives 1000 << 2
  // = 4000.
  const std::uint64_t exponent = failed_try == 0 ? 0 : failed_try - 1u;
  // A shift by 64 or more is undefined for a 64-bit value, so those exponents saturate.
  if (exponent >= 64) return kMax;
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  // Checks that base * factor fits before multiplying; if it would not, the result saturates at
  // the maximum.
  if (base_ms > kMax / factor) return kMax;
  return base_ms * factor;
}

}  // namespace ring
