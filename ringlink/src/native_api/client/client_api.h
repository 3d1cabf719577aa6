// NativeRingClientApi: the native object behind one JavaScript RingClient, and the asynchronous
// bodies of its lifecycle methods. Nothing here calls Node-API itself: the bodies reach
// JavaScript only through the emitter and the log callback (threadsafe functions), so the C++
// tests run them over a FakeTransport on a manual clock (see ClientPlatform).
//
//   auto client = std::make_shared<NativeRingClientApi>(options, log_slot, ble_client_platform());
//   auto core = co_await client->connected_client();   // built on first use, once
//   co_await connect_body(client, {"ring-id"});
//
// The session cell holds at most one RingClientCore; it is built by the first body that needs
// it (one build at a time, a failed build is tried again by the next call) and never replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "napi/error.h"
#include "napi/memory.h"
#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/mutex.h"
#include "ring-core/src/client/client_core.h"
#include "ring-core/src/client/transport.h"
#include "ring-core/src/dfu/backend.h"
#include "ring-core/src/dfu/slot.h"
#include "ringlink/src/native_api/callbacks.h"
#include "ringlink/src/native_api/client_events.h"
#include "ringlink/src/native_api/method_frame.h"
#include "ringlink/src/native_api/options.h"

namespace ring {

inline constexpr std::string_view kClientClosedText = "RingClient is closed";
inline constexpr std::string_view kDfuInProgressText = "DFU in progress";
inline constexpr std::string_view kBatteryChargingText = "battery percentage is unavailable while charging";
inline constexpr std::string_view kAudioOverflowText = "audio callback queue overflow, recording session terminated";
inline constexpr std::string_view kAudioOverflowStopFailedPrefix = "stop command after audio callback overflow failed: ";

// The three time limits of the BLE link (milliseconds, 0: none), in the link's order.
struct LinkLimits {
  std::uint64_t discover_delay_ms = 2000;
  std::uint64_t powered_on_timeout_ms = 8000;
  std::uint64_t connect_timeout_ms = 10000;
  bool operator==(const LinkLimits&) const = default;
};

// Receives the link's scan errors ("BLE scan events backlogged, ...").
using ScanErrorSink = std::shared_ptr<std::function<void(std::string)>>;
using LinkResult = Result<std::unique_ptr<RingTransport>, TransportError>;
// Builds the link of a client's session and installs the scan-error sink on it.
using LinkFactory = std::function<asio::awaitable<LinkResult>(LinkLimits, ScanErrorSink)>;
// Builds the session core over the transport.
using CoreFactory = std::function<RingResult<std::shared_ptr<RingClientCore>>(SharedTransport, ClientConfig)>;
// Starts a detached task; false when nothing can run it (the runtime is gone).
using TaskSpawner = std::function<bool(asio::awaitable<void>)>;

// One firmware update of startOta (ota_methods.h): the selector as given, the package (borrowed
// until the update ends), the progress sink and the Nordic configuration; the native Nordic
// back-end is always on. Ends with the scheme name or the update's error text, and ends promptly
// (releasing every connection it holds) when its awaiting coroutine is cancelled.
struct ClientOtaUpdate {
  std::string selector;
  std::span<const std::uint8_t> package;
  DfuProgressSink sink;
  NordicDfuConfig config;
};
using OtaRunner = std::function<asio::awaitable<Result<std::string, std::string>>(ClientOtaUpdate)>;

// Where a client's session runs: the module's runtime and the BLE link in production
// (ble_client_platform, ring_client.cpp), fakes in tests.
struct ClientPlatform {
  LinkFactory make_link;
  CoreFactory make_core;
  // The executor of the reconnect supervisor; nothing while the runtime is gone.
  std::function<std::optional<asio::any_io_executor>()> executor;
  async::Clock* clock = &async::steady_clock();
  TaskSpawner spawn;                    // audio-overflow task, background disconnect
  binding::TaskStarter start_task;      // callback-failure task, the emitter's blocking log call
  OtaRunner run_ota;                    // startOta's update: the OTA controller over the BLE central
};

// The session cell: empty until the first build fills it, never emptied again.
struct ClientSessionCell {
  std::mutex lock;
  std::shared_ptr<RingClientCore> core;  // under lock
  async::AsyncMutex build;               // one build at a time

  std::shared_ptr<RingClientCore> get() {
    std::lock_guard guard(lock);
    return core;
  }
};

// The session settings of the options (the defaults of an absent key applied) and the link's
// time limits. The screen size is checked separately (checked_u16_option) when the core is built.
ClientConfig client_config_from_options(const NativeRingClientOptions& options);
LinkLimits link_limits_from_options(const NativeRingClientOptions& options);

struct NativeRingClientApi {
  static constexpr std::string_view kNativeName = "NativeRingClientApi";

  NativeRingClientApi(NativeRingClientOptions options, std::shared_ptr<ListenerSlot> log_callback,
                      ClientPlatform platform);

  const NativeRingClientOptions options;  // as read: absent keys stay absent
  const ClientPlatform platform;
  std::shared_ptr<ClientSessionCell> session = std::make_shared<ClientSessionCell>();
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DfuSlot> dfu = DfuSlot::create();
  std::shared_ptr<ListenerSlot> log_callback;  // null: none
  std::shared_ptr<binding::RingClientEvents> events;
  std::shared_ptr<std::atomic<bool>> audio_overflow = std::make_shared<std::atomic<bool>>(false);
  napi::ExternalMemory memory;  // JavaScript thread only

  // The shared first step of every body: "RingClient is closed" (Closing) after close, "DFU in
  // progress" (GenericFailure) while a firmware update holds the slot, else the session core,
  // built on first use. Runtime worker.
  asio::awaitable<napi::NapiResult<std::shared_ptr<RingClientCore>>> connected_client();

  // The environment's clean-up (JavaScript thread): closed, the update cancelled, the emitter
  // closed, and an existing core's link detached and disconnected in the background.
  void environment_cleanup();

 private:
  asio::awaitable<napi::NapiResult<std::shared_ptr<RingClientCore>>> build_core();
};

// ---- Bodies ----------------------------------------------------------------------------------

using NoArgs = std::tuple<>;

// getBattery: the percentage of a type-0 battery query (after the APP_CONNECT handshake).
asio::awaitable<MethodResult<std::uint32_t>> get_battery_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
// connect(deviceId): the core's connect procedure.
asio::awaitable<MethodResult<std::monostate>> connect_body(std::shared_ptr<NativeRingClientApi> self,
                                                           std::tuple<std::string> args);
// disconnect(): the explicit disconnect; builds nothing, checks neither the closed flag nor the
// DFU slot.
asio::awaitable<MethodResult<std::monostate>> disconnect_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
// close(): closed flag, update cancelled and waited for, core shut down, emitter closed.
asio::awaitable<MethodResult<std::monostate>> close_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);

// ---- Background tasks ------------------------------------------------------------------------

// After an audio listener's queue overflowed: reports it and ends the recording session (a
// stream that a stop has finalized already stays as it is) and, while a recording runs and no new
// one started meanwhile, sends the recording stop on the link of that moment.
asio::awaitable<void> audio_overflow_task(std::shared_ptr<RingClientCore> core);
// The environment clean-up's disconnect; its result is dropped.
asio::awaitable<void> background_disconnect_task(std::shared_ptr<RingClientCore> core);

}  // namespace ring
