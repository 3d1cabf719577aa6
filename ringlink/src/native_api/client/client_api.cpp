/*
 * Implements the native RingClient object and the bodies of its lifecycle methods. Each body but
 * disconnect first calls connected_client, which rejects after close or during a firmware update
 * and otherwise returns the session core. On first use, build_core makes that core: link, optional
 * reconnect wrapper, core, event wiring, then storage in the session cell. The closed flag, the
 * session cell, the DFU slot and the emitter are shared with close_body and environment_cleanup.
 * Both set the closed flag before anything else, so a body that is building meanwhile sees the
 * flag on its re-check and disconnects the core it made.
 */
#include "ringlink/src/native_api/client/client_api.h"

#include <utility>

#include "ring-core/src/client/commands.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/client/reconnect.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring {

using napi::NapiResult;
using napi::StatusError;

namespace {

// Closing status with "RingClient is closed"; connected_client returns it both before and after a
// build.
Err<StatusError> closed_error() { return napi::status_error(napi_closing, std::string(kClientClosedText)); }

MethodResult<std::monostate> done() { return std::monostate{}; }
using js_error::napi_failure;
using js_error::ring_failure;

}  // namespace

// Each absent key takes its default here, e.g. no connectTimeoutMs gives 10000. The two audio
// settings are copied as they stand.
ClientConfig client_config_from_options(const NativeRingClientOptions& options) {
  ClientConfig config;
  config.audio_max_buffered = options.audio_max_buffered;
  config.audio_first_seq = options.audio_first_seq;
  config.hid_device_name = options.hid_device_name.value_or("desktop");
  config.connect_timeout_ms = options.connect_timeout_ms.value_or(10000);
  config.connect_retry_backoff_ms = options.connect_retry_backoff_ms.value_or(1000);
  config.command_timeout_ms = options.command_timeout_ms.value_or(5000);
  config.download_idle_release_ms = options.download_idle_release_ms.value_or(10000);
  config.connect_max_attempts = options.connect_max_attempts.value_or(3);
  config.debug = options.debug.value_or(false);
  return config;
}

// The connect timeout reads the same option with the same default as client_config_from_options,
// so the link and the core agree on it.
LinkLimits link_limits_from_options(const NativeRingClientOptions& options) {
  return LinkLimits{options.discover_delay_ms.value_or(2000), options.powered_on_timeout_ms.value_or(8000),
                    options.connect_timeout_ms.value_or(10000)};
}

// events is built from the log_callback member, which is declared and so initialised before it;
// reordering those declarations would hand the emitter a moved-from pointer.
NativeRingClientApi::NativeRingClientApi(NativeRingClientOptions opts, std::shared_ptr<ListenerSlot> log,
                                         ClientPlatform plat)
    : options(std::move(opts)),
      platform(std::move(plat)),
      log_callback(std::move(log)),
      events(std::make_shared<binding::RingClientEvents>(log_callback, platform.start_task)) {}

asio::awaitable<NapiResult<std::shared_ptr<RingClientCore>>> NativeRingClientApi::connected_client() {
  if (closed->load(std::memory_order_acquire)) co_return closed_error();
  if (dfu->is_busy()) co_return napi::status_error(napi_generic_failure, std::string(kDfuInProgressText));
  std::shared_ptr<RingClientCore> core = session->get();
  if (!core) {
    // Double-checked: the first read skips the build lock once a core exists. The re-read under
    // the lock lets a waiter take the core an earlier builder stored instead of building a second
    // one. A failed build stores nothing, so the next caller tries again.
    async::AsyncMutexGuard turn = co_await session->build.lock();
    core = session->get();
    if (!core) {
      RING_CO_TRY(built, co_await build_core());
      core = std::move(built).value();
    }
  }
  // A close that ran meanwhile found no core to shut down (or shut it down already): do it here.
  if (closed->load(std::memory_order_acquire)) {
    (void)co_await core->disconnect();
    co_return closed_error();
  }
  co_return core;
}

asio::awaitable<NapiResult<std::shared_ptr<RingClientCore>>> NativeRingClientApi::build_core() {
  // 1-2. The link, with the scan-error sink: through the session once it exists, else straight
  // to the emitter.
  std::weak_ptr<ClientSessionCell> cell = session;
  std::shared_ptr<binding::RingClientEvents> emitter = events;
  // The sink exists before the core, so it looks the state up on each error: empty until the core
  // is stored, and empty once the cell is gone, since the cell is held weakly.
  ScanErrorSink scan_errors = std::make_shared<std::function<void(std::string)>>([cell, emitter](std::string text) {
    std::weak_ptr<ClientState> state;
    if (auto held = cell.lock()) {
      if (auto core = held->get()) state = core->state();
    }
    binding::forward_link_error(*emitter, state, std::move(text));
  });
  const LinkLimits limits = link_limits_from_options(options);
  LinkResult link = co_await platform.make_link(limits, scan_errors);
  // A link failure becomes GenericFailure with the transport error's text.
  if (!link) co_return napi::status_error(napi_generic_failure, link.error().to_string());

  // 3. Automatic reconnection when asked for.
  SharedTransport transport;
  if (options.reconnect) {
    auto executor = platform.executor ? platform.executor() : std::nullopt;
    // Reconnection needs the supervisor's executor. An unset executor function and a stopped
    // runtime both end the build here.
    if (!executor) co_return napi::status_error(napi_generic_failure, "the task runtime is not running");
    ReconnectAttemptCallback on_attempt = [emitter](std::uint32_t attempt) {
      binding::forward_reconnecting(*emitter, attempt);
    };
    transport = std::make_shared<AutoReconnectTransport>(std::move(link).value(), *options.reconnect,
                                                         std::move(on_attempt), *executor, *platform.clock);
  } else {
    transport = SharedTransport(std::move(link).value());
  }

  // 4. The screen size, width first.
  RING_CO_TRY(width, checked_u16_option("hidWidth", options.hid_width));
  RING_CO_TRY(height, checked_u16_option("hidHeight", options.hid_height));

  // 5. The core.
  ClientConfig config = client_config_from_options(options);
  config.hid_width = width->value_or(0);
  config.hid_height = height->value_or(0);
  // Without a log slot the core gets no log listener.
  if (log_callback) config.log_listener = binding::log_record_listener(log_callback);
  auto made = platform.make_core(std::move(transport), std::move(config));
  if (!made) co_return napi::status_error(napi_generic_failure, made.error().to_string());
  std::shared_ptr<RingClientCore> core = std::move(made).value();

  // 6. The event sink: the core's events to the emitter; an audio overflow starts the
  // audio-overflow task (the core held weakly).
  binding::ClientEventForwarder forwarder;
  forwarder.events = events;
  forwarder.session = core->state();
  forwarder.audio_overflow_flag = audio_overflow;
  forwarder.start_task = platform.start_task;
  // The forwarder is installed on the core's own state, so it holds the core weakly. A failed
  // spawn is ignored.
  forwarder.start_audio_overflow = [weak = std::weak_ptr<RingClientCore>(core),
                                    spawn = platform.spawn](const std::shared_ptr<ClientState>&) {
    if (auto held = weak.lock(); held && spawn) (void)spawn(audio_overflow_task(std::move(held)));
  };
  core->state()->push_handle(binding::client_event_listener(std::move(forwarder)));

  // 7. Stored for good.
  {
    // The core is stored only after its listener is installed, so every body that gets it from the
    // cell finds its events wired.
    std::lock_guard guard(session->lock);
    session->core = core;
  }
  co_return core;
}

// Runs on the JavaScript thread and cannot await. The link is detached at once and the disconnect
// runs as a spawned task; without a spawner it is skipped. The emitter's close result is dropped.
void NativeRingClientApi::environment_cleanup() {
  closed->store(true, std::memory_order_release);
  dfu->cancel_active();
  (void)events->close();
  if (auto core = session->get()) {
    core->state()->detach_link();
    if (platform.spawn) (void)platform.spawn(background_disconnect_task(std::move(core)));
  }
}

// ---- Bodies ----------------------------------------------------------------------------------

asio::awaitable<MethodResult<std::uint32_t>> get_battery_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  auto core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The handshake's generation ties the query to the current link.
  auto generation = co_await (*core)->app_connect_handshake();
  if (!generation) co_return ring_failure(std::move(generation).error());
  CommandRequest request = cmd::QueryBattery{0};
  std::string kind = "battery";
  std::optional<std::uint8_t> subtype = 0;
  auto answer = co_await (*core)->send_command(std::move(request), std::move(kind), *generation, subtype);
  if (!answer) co_return ring_failure(std::move(answer).error());
  const auto* battery = answer->get<reply::Battery>();
  if (battery == nullptr) co_return ring_failure(RingError::expected_kind("battery", answer->kind_name()));
  // An absent percentage (the charging case) is reported as a DeviceFailure.
  if (!battery->percent) {
    co_return ring_failure(RingError(RingErrorKind::DeviceFailure, std::string(kBatteryChargingText)));
  }
  co_return static_cast<std::uint32_t>(*battery->percent);
}

asio::awaitable<MethodResult<std::monostate>> connect_body(std::shared_ptr<NativeRingClientApi> self,
                                                           std::tuple<std::string> args) {
  auto core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  auto connected = co_await (*core)->connect(std::move(std::get<0>(args)));
  if (!connected) co_return ring_failure(std::move(connected).error());
  co_return done();
}

asio::awaitable<MethodResult<std::monostate>> disconnect_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  // Uses the cell directly: no core means nothing was ever connected, so this succeeds without
  // building one.
  std::shared_ptr<RingClientCore> core = self->session->get();
  if (!core) co_return done();
  const std::shared_ptr<ClientState>& state = core->state();
  // A running connect attempt ends ("GATT connection attempt was cancelled").
  std::optional<async::CancelSignal> cancel;
  {
    // The cancel signal is taken out under the state lock but raised after the lock is released.
    // It is raised only when a connect attempt is waiting on it.
    ClientStateGuard g = state->lock();
    g->connect_attempt.reset();
    cancel = std::move(g->attempt_cancel);
    g->attempt_cancel.reset();
    g.release();
  }
  if (cancel) {
    if (cancel->watchers() > 0) cancel->raise();
    cancel.reset();
  }
  // The link goes; the loss is recorded as asked for, not as a drop. The core stays usable.
  auto transport = co_await core->transport_lock().lock();
  // Delivery is held while the link goes down, so no event is delivered until the loss is
  // recorded.
  DeliveryHold hold = state->hold_delivery();
  TransportResult result = co_await (*transport)->disconnect();
  {
    ClientStateGuard g = state->lock();
    // The loss is recorded as a shutdown together with whether the disconnect succeeded. The
    // transport lock is released while the state lock is still held.
    download::connection_lost(*g, *core->recording_marker(), LinkLossReport::shut_down(), result.ok());
    transport.unlock();
    g.release();
  }
  hold.resume();
  if (!result) co_return ring_failure(RingError(std::move(result).error()));
  co_return done();
}

asio::awaitable<MethodResult<std::monostate>> close_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  // Setting the flag first makes new bodies fail. Waiting for the update to go idle lets it
  // release its connections before the core disconnects.
  self->closed->store(true, std::memory_order_release);
  co_await self->dfu->cancel_and_wait_idle();
  RingResult<void> shut = ok_v;
  if (auto core = self->session->get()) shut = co_await core->disconnect();
  // The emitter is closed even when the disconnect failed.
  NapiResult<void> emitter = self->events->close();
  // A disconnect failure wins; the emitter's is then dropped.
  if (!shut) co_return ring_failure(std::move(shut).error());
  if (!emitter) co_return napi_failure(std::move(emitter).error());
  co_return done();
}

// ---- Background tasks ------------------------------------------------------------------------

asio::awaitable<void> audio_overflow_task(std::shared_ptr<RingClientCore> core) {
  const std::shared_ptr<ClientState>& state = core->state();
  std::uint64_t generation = 0;
  std::uint64_t marker = 0;
  {
    // Under the pump lock and a delivery hold, the link generation and the recording marker are
    // read together, so the stop below targets the link and the recording of this moment.
    async::AsyncMutexGuard turn = co_await core->pump_lock().lock();
    DeliveryHold hold = state->hold_delivery();
    generation = state->current_link();
    marker = core->recording_marker()->load(std::memory_order_acquire);
    ClientStateGuard g = state->lock();
    // A stream that stopRecording has finalized keeps its end and its outcome (the overflow came
    // from the audio its stop released).
    if (!g->audio.finalised) g->reset_session();
    g->emit(events::Error{std::string(kAudioOverflowText)});
    g.release();
  }
  // No recording runs (none started, or stopped already): nothing to stop.
  if (marker == 0) co_return;
  // The pump lock is taken again for the stop. If the marker read above was 7 and a new recording
  // has set it to 8 in the meantime, the comparison below returns without stopping anything.
  async::AsyncMutexGuard turn = co_await core->pump_lock().lock();
  // A recording started since then is left alone.
  if (core->recording_marker()->load(std::memory_order_acquire) != marker) co_return;
  std::optional<std::uint64_t> stream = marker;
  auto stopped = co_await commands::stop_recording_stream(core, generation, stream);
  if (!stopped) {
    ClientStateGuard g = state->lock();
    // A failed stop becomes an error event whose text is the prefix followed by the error.
    g->emit(events::Error{std::string(kAudioOverflowStopFailedPrefix) + stopped.error().to_string()});
    g.release();
  }
}

// Lets environment_cleanup disconnect without awaiting; the result is discarded.
asio::awaitable<void> background_disconnect_task(std::shared_ptr<RingClientCore> core) {
  (void)co_await core->disconnect();
}

}  // namespace ring
