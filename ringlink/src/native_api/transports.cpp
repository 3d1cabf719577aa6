/*
 * Implements the NobleTransport and ReconnectingTransport classes over a BLE link. One set of
 * templated method bodies serves both classes; overloads chosen by type (build_link, make_native,
 * cleanup_slots, takes_signal_out) supply the differences. Each object's TransportCell holds an
 * async mutex and a link built on first use; obtain_link returns that link with the lock held for
 * one operation. A connect registers with ConnectCancellation, so disconnect and close can raise
 * its cancel signal. Listeners running on the link's threads hand their payloads to ListenerSlots.
 * The environment clean-up reaches each object weakly and closes the link in the background.
 */
#include "ringlink/src/native_api/transports.h"

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "napi/classes.h"
#include "napi/value.h"
#include "ring-core/src/async/race.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/client/link_id.h"
#include "ringlink/src/native_api/cancel.h"
#include "ringlink/src/native_api/js_error.h"
#include "ringlink/src/native_api/method_frame.h"
#include "ringlink/src/native_api/runtime.h"

namespace ring {

using napi::api;
using napi::NapiResult;

// ---- ConnectCancellation -------------------------------------------------------------------

std::optional<ConnectCancellation::Attempt> ConnectCancellation::begin() {
  // Only one attempt can hold a signal at a time: while a sender exists the call returns nothing
  // and the connect body reports busy.
  std::lock_guard guard(lock_);
  if (sender_) return std::nullopt;
  auto [tx, rx] = async::watch<bool>(false);
  // The counter numbers every attempt: the first gets 1 and the next 2, so finish can tell a stale
  // attempt from the current one.
  attempt_ = ++counter_;
  sender_.emplace(std::move(tx));
  return Attempt{attempt_, std::move(rx)};
}

// Drops the signal only for the attempt that still owns it. For example, attempt 1 whose sender
// raise(true) already took out, while attempt 2 now runs, leaves attempt 2's signal in place.
void ConnectCancellation::finish(std::uint64_t number) {
  // Declared before the guard, so the sender is destroyed after the lock is released.
  std::optional<async::WatchSender<bool>> dropped;  // dropped after the lock is released
  std::lock_guard guard(lock_);
  if (!sender_ || attempt_ != number) return;
  dropped.swap(sender_);
}

// Sends the cancel value to the current attempt. take_out true frees the slot at once so a new
// begin succeeds; false keeps the sender, so begin is refused until the cancelled attempt calls
// finish.
void ConnectCancellation::raise(bool take_out) {
  std::optional<async::WatchSender<bool>> dropped;
  std::lock_guard guard(lock_);
  if (!sender_) return;
  sender_->send(true);
  if (take_out) dropped.swap(sender_);
}

ble::BleTransportConfig NativeNobleTransport::link_config() const {
  ble::BleTransportConfig config;
  // Defaults when the option is absent: 2000 ms discover delay, 8000 ms powered-on wait, 10000 ms
  // connect wait.
  config.discoverDelayMs = options.discover_delay_ms.value_or(2000);
  config.poweredOnTimeoutMs = options.powered_on_timeout_ms.value_or(8000);
  config.connectTimeoutMs = options.connect_timeout_ms.value_or(10000);
  return config;
}

namespace {

template <class R>
using LinkResult = Result<R, CodedError>;
using js_error::generic_coded;  // a link failure: GenericFailure with the error's display
using js_error::status_coded;

// Each class brings its own closed text through kClosedText; the status is always napi_closing.
template <class T>
CodedError closed_error() {
  return status_coded(napi_closing, std::string(T::kClosedText));
}

// Tag overloads, evaluated at compile time, that choose how disconnect and close treat a running
// connect's signal: NobleTransport takes it out, ReconnectingTransport keeps it.
constexpr bool takes_signal_out(const NativeNobleTransport*) { return true; }
constexpr bool takes_signal_out(const NativeReconnectingTransport*) { return false; }

// ---- Listeners on the link (the link's threads) ----------------------------------------------

NotifyListener notify_listener(std::shared_ptr<ListenerSlot> slot, std::shared_ptr<ListenerSlot> error_slot) {
  // Each notification's bytes are moved into the payload and handed to the notify slot; the error
  // slot goes with them for hand to report a failed delivery.
  return [slot = std::move(slot), error_slot = std::move(error_slot)](std::vector<std::uint8_t> bytes) {
    slot->hand(CallbackPayload::bytes(std::move(bytes)), error_slot);
  };
}

DisconnectListener disconnect_listener(std::shared_ptr<ListenerSlot> slot, std::shared_ptr<ListenerSlot> error_slot) {
  // The link token of the report is not handed on.
  return [slot = std::move(slot), error_slot = std::move(error_slot)](std::optional<std::uint64_t>) {
    // The disconnect callback is called with no payload.
    slot->hand(CallbackPayload::none(), error_slot);
  };
}

// The link's scan errors go to the error callback as they are; a call that meets a closing
// environment empties the slot, other failures are dropped.
ble::BleTransport::ScanErrorListener scan_error_listener(std::shared_ptr<ListenerSlot> error_slot) {
  // Calls the slot directly instead of going through hand, so a failed delivery of an error is
  // never reported back to the error slot itself.
  return std::make_shared<std::function<void(std::string)>>([error_slot = std::move(error_slot)](std::string text) {
    if (error_slot->holds_function()) (void)error_slot->call(CallbackPayload::error_text(std::move(text)));
  });
}

// ---- Building the link ------------------------------------------------------------------------

asio::awaitable<LinkResult<std::unique_ptr<ble::BleTransport>>> build_ble(ble::BleTransportConfig config,
                                                                         asio::any_io_executor executor,
                                                                         std::shared_ptr<ListenerSlot> error_slot) {
  // Shared by both classes: creates the BLE link and attaches the scan error listener before the
  // link is returned.
  RING_CO_TRY_MAP(built, co_await ble::BleTransport::create(config, executor), generic_coded);
  std::unique_ptr<ble::BleTransport> link = std::move(built).value();
  link->set_scan_error_listener(scan_error_listener(std::move(error_slot)));
  co_return link;
}

asio::awaitable<LinkResult<std::unique_ptr<ble::BleTransport>>> build_link(NativeNobleTransport& self,
                                                                          asio::any_io_executor executor) {
  // NobleTransport sets its notify and disconnect listeners on the bare link.
  RING_CO_TRY(built, co_await build_ble(self.link_config(), executor, self.error_slot));
  std::unique_ptr<ble::BleTransport> link = std::move(built).value();
  link->set_notify_listener(notify_listener(self.notify_slot, self.error_slot));
  link->set_disconnect_listener(disconnect_listener(self.disconnect_slot, self.error_slot));
  co_return link;
}

asio::awaitable<LinkResult<std::unique_ptr<AutoReconnectTransport>>> build_link(NativeReconnectingTransport& self,
                                                                               asio::any_io_executor executor) {
  // The class takes no BLE limits of its own.
  const ble::BleTransportConfig config{};
  // A failed build returns before the wrapper exists, so no listener has been attached yet.
  RING_CO_TRY(built, co_await build_ble(config, executor, self.error_slot));
  // Each reconnect attempt number goes to the onReconnecting slot; failures of that delivery are
  // reported to the error slot.
  ReconnectAttemptCallback on_attempt = [slot = self.reconnecting_slot, error_slot = self.error_slot](
                                            std::uint32_t attempt) {
    slot->hand(CallbackPayload::attempt(attempt), error_slot);
  };
  auto wrapper = std::make_unique<AutoReconnectTransport>(std::move(built).value(), self.options, std::move(on_attempt),
                                                          executor);
  // The listeners go on the wrapper instead of the inner link, so notifications and disconnects
  // arrive through AutoReconnectTransport.
  wrapper->set_notify_listener(notify_listener(self.notify_slot, self.error_slot));
  wrapper->set_disconnect_listener(disconnect_listener(self.disconnect_slot, self.error_slot));
  co_return wrapper;
}

// ---- Obtaining the link -----------------------------------------------------------------------

// The link with the cell's lock held; the caller runs one operation and then lets the lock go.
template <class Link>
struct HeldLink {
  // Keeps the cell's lock; releasing or destroying it lets the next operation in.
  async::AsyncMutexGuard guard;
  // Points into the cell and is used only while guard is held.
  Link* link = nullptr;
};

template <class T>
asio::awaitable<LinkResult<HeldLink<typename T::Link>>> obtain_link(std::shared_ptr<T> self) {
  // The acquire load is paired with the flag's stores and checked before waiting on the lock, so a
  // closed object does not queue behind a running operation.
  if (self->closed->load(std::memory_order_acquire)) co_return Err{closed_error<T>()};
  async::AsyncMutexGuard guard = co_await self->link->lock.lock();
  // The link is built under the cell's lock, so two concurrent first calls build only one link.
  if (!self->link->link) {
    auto executor = binding_executor();
    if (!executor) co_return Err{status_coded(napi_generic_failure, "the task runtime is not running")};
    RING_CO_TRY(built, co_await build_link(*self, *executor));  // the cell stays empty: the next call builds again
    // Stored only on success; a failed build returns before this line.
    self->link->link = std::move(built).value();
  }
  // A close that ran while this call waited or built found no link to close: close it here.
  if (self->closed->load(std::memory_order_acquire)) {
    (void)co_await self->link->link->close();
    // The cell keeps its link after this close, so a later close or clean-up closes it again.
    co_return Err{closed_error<T>()};
  }
  HeldLink<typename T::Link> held;
  // The guard moves into the result, so the lock stays held until the caller drops the HeldLink.
  held.guard = std::move(guard);
  held.link = self->link->link.get();
  co_return held;
}

// ---- Method bodies (runtime workers) ------------------------------------------------------------

using Done = MethodResult<std::monostate>;

struct ScanArgs {
  std::shared_ptr<ListenerSlot> slot;
};
struct ConnectArgs {
  std::string device_id;
};
struct WriteArgs {
  // Holds the frame bytes that write_args copied.
  std::vector<std::uint8_t> frame;
};

template <class T>
asio::awaitable<Done> scan_body(std::shared_ptr<T> self, ScanArgs args) {
  // The listener is made before the link is obtained; it captures the scan's own slot and the
  // shared error slot.
  ScanListener listener = std::make_shared<const std::function<void(ScanDevice)>>(
      [slot = args.slot, error_slot = self->error_slot](ScanDevice device) {
        slot->hand(CallbackPayload::scan_device(std::move(device)), error_slot);
      });
  auto held = co_await obtain_link(self);
  if (!held) {
    // The scan never started, so its callback is released on this path as well.
    args.slot->clear();
    co_return Err{std::move(held).error()};
  }
  auto started = co_await held->link->start_scan(std::move(listener));
  // The lock is released right after the scan starts, so stopScan and writes can run while devices
  // arrive.
  held->guard.unlock();
  if (!started) {
    args.slot->clear();  // the scan did not start: its callback goes
    co_return Err{generic_coded(started.error())};
  }
  co_return std::monostate{};
}

template <class T>
asio::awaitable<Done> stop_scan_body(std::shared_ptr<T> self, std::monostate) {
  // The lock is held until the HeldLink is destroyed at the end of the coroutine, so stop_scan
  // never overlaps another operation.
  RING_CO_TRY(held, co_await obtain_link(self));
  RING_CO_CHECK_MAP(co_await held->link->stop_scan(), generic_coded);
  co_return std::monostate{};
}

template <class T>
asio::awaitable<Done> write_command_body(std::shared_ptr<T> self, WriteArgs args) {
  RING_CO_TRY(held, co_await obtain_link(self));
  // The span views args.frame, which lives in the coroutine frame for the whole write.
  const std::span<const std::uint8_t> frame(args.frame);
  RING_CO_CHECK_MAP(co_await held->link->write_command(frame), generic_coded);
  co_return std::monostate{};
}

// Runs `disconnect` of a built link, the cell's lock held; succeeds when none was built.
template <class T>
asio::awaitable<Done> disconnect_held(std::shared_ptr<T> self, async::AsyncMutexGuard guard) {
  // Never builds a link: with none built it succeeds at once. The guard parameter only keeps the
  // lock held until this coroutine returns.
  if (!self->link->link) co_return std::monostate{};
  RING_CO_CHECK_MAP(co_await self->link->link->disconnect(), generic_coded);
  co_return std::monostate{};
}

template <class T>
asio::awaitable<Done> disconnect_if_built(std::shared_ptr<T> self) {
  // Waits for the cell's lock first, so the disconnect runs after any operation already holding
  // it.
  co_return co_await disconnect_held(self, co_await self->link->lock.lock());
}

template <class T>
asio::awaitable<Done> disconnect_body(std::shared_ptr<T> self, std::monostate) {
  // A running connect ends with its cancellation failure; a NobleTransport forgets its signal at
  // once, a ReconnectingTransport keeps it until the cancelled connect has cleaned up (a connect
  // meanwhile is refused).
  if constexpr (takes_signal_out(static_cast<T*>(nullptr))) {
    // A connect called after this disconnect may start while the cancelled one still cleans up:
    // the disconnect takes its place at the link before it lets the running connect go, so that
    // the later connect runs after it and keeps its link.
    async::AsyncMutexPlace place = self->link->lock.queue(co_await asio::this_coro::executor);
    // The queue place is taken before the signal is raised; a connect that begins after the raise
    // therefore waits behind this disconnect at the lock.
    self->cancellation.raise(true);
    co_return co_await disconnect_held(self, co_await place.acquire());
  } else {
    // The signal stays with the cancelled connect, so begin keeps refusing new connects until that
    // connect calls finish.
    self->cancellation.raise(false);
    // Waits for the lock, which the cancelled connect releases once its race and clean-up are
    // done.
    co_return co_await disconnect_if_built(self);
  }
}

template <class T>
void clear_callbacks_on_close(T& self) {
  // Clears only the callbacks of the link's own events; the error slot is left alone, so errors
  // raised later still reach onError.
  self.notify_slot->clear();
  self.disconnect_slot->clear();
  if constexpr (std::is_same_v<T, NativeReconnectingTransport>) self.reconnecting_slot->clear();
}

template <class T>
asio::awaitable<Done> close_body(std::shared_ptr<T> self, std::monostate) {
  // Set before anything else, so a connect or build that is still running sees it in obtain_link
  // and closes the link itself.
  self->closed->store(true);
  // Ends a connect that holds the cell's lock, so the lock below is released and the close can
  // run.
  self->cancellation.raise(takes_signal_out(self.get()));
  TransportResult shut = ok_v;
  {
    async::AsyncMutexGuard guard = co_await self->link->lock.lock();
    // The link stays in the cell after its close; later calls fail on the closed flag before they
    // reach it.
    if (self->link->link) shut = co_await self->link->link->close();
  }
  // The error callback stays; a running scan's callback goes with the link's close.
  clear_callbacks_on_close(*self);
  // Callbacks are already cleared when a failed close is reported.
  if (!shut) co_return Err{generic_coded(shut.error())};
  co_return std::monostate{};
}

// NobleTransport: the BLE connect procedure under the cell's lock, then the clean-up of a failed
// connect that left a peripheral behind.
asio::awaitable<Done> noble_connect_steps(std::shared_ptr<NativeNobleTransport> self, std::string device_id,
                                          async::WatchReceiver<bool> cancelled) {
  // The lock is held from here until this function returns, so a disconnect waits until the
  // connect and its clean-up are over.
  RING_CO_TRY(held, co_await obtain_link(self));
  // Each attempt gets a fresh link token from next_link_id.
  const std::uint64_t link_token = next_link_id();
  // The watch receiver becomes the cancel token, so raise can end establish_session.
  async::CancelToken cancel(std::move(cancelled));
  TransportResult established = co_await held->link->establish_session(device_id, link_token, std::move(cancel));
  // Clean-up runs only when the failed connect left a peripheral; otherwise the first error stands
  // alone.
  if (!established && held->link->has_peripheral()) {
    TransportResult cleanup = co_await held->link->disconnect();
    if (!cleanup) {
      // Both texts are joined, for example "E1; GATT connect cleanup failed: E2", so the caller
      // sees the connect error and the clean-up error together.
      established = Err{TransportError::plain(established.error().to_string() + "; GATT connect cleanup failed: " +
                                              cleanup.error().to_string())};
    }
  }
  if (!established) co_return Err{generic_coded(established.error())};
  co_return std::monostate{};
}

asio::awaitable<Done> noble_connect_body(std::shared_ptr<NativeNobleTransport> self, ConnectArgs args) {
  auto attempt = self->cancellation.begin();
  // A second connect while one holds the signal fails with napi_invalid_arg and the busy text,
  // without touching the link.
  if (!attempt) co_return Err{status_coded(napi_invalid_arg, std::string(kNobleConnectBusyText))};
  Done result = co_await noble_connect_steps(self, std::move(args.device_id), std::move(attempt->cancelled));
  // Only this attempt's signal: a connect that a disconnect let through meanwhile keeps its own.
  self->cancellation.finish(attempt->number);
  co_return result;
}

// ReconnectingTransport: the wrapper's connect raced against the cancel signal.
asio::awaitable<void> reconnecting_connect_branch(std::shared_ptr<NativeReconnectingTransport> self,
                                                  std::string device_id, std::shared_ptr<std::optional<Done>> out) {
  // The result goes into the shared optional instead of being returned, because race abandons the
  // losing branch and only this slot survives it.
  auto held = co_await obtain_link(self);
  if (!held) {
    out->emplace(Err{std::move(held).error()});
    co_return;
  }
  const std::uint64_t link_token = next_link_id();
  // The wrapper's connect takes the device id and a fresh link token; AutoReconnectTransport
  // decides how it reconnects later.
  TransportResult connected = co_await held->link->connect(std::move(device_id), link_token);
  if (!connected) {
    out->emplace(Err{generic_coded(connected.error())});
  } else {
    out->emplace(std::monostate{});
  }
}

asio::awaitable<Done> reconnecting_connect_race(std::shared_ptr<NativeReconnectingTransport> self,
                                                std::string device_id, async::WatchReceiver<bool> cancelled) {
  // Shared with the branch so that its outcome can still be read after the race.
  auto out = std::make_shared<std::optional<Done>>();
  asio::awaitable<void> cancel_wait = wait_cancel_signal(std::move(cancelled));
  asio::awaitable<void> work = reconnecting_connect_branch(self, std::move(device_id), out);
  // Index 0 is the cancel wait and index 1 the work branch.
  const std::size_t winner = co_await async::race(std::move(cancel_wait), std::move(work));
  // Only a finished branch's result is returned; every other outcome is treated as a cancellation.
  if (winner == 1 && out->has_value()) co_return std::move(**out);
  // Cancelled: the abandoned branch has let the cell's lock go.
  Done cleanup = co_await disconnect_if_built(self);
  // A clean disconnect gives napi_cancelled with the cancelled text.
  if (cleanup) co_return Err{status_coded(napi_cancelled, std::string(kConnectCancelledText))};
  // A failed clean-up gives a generic failure whose text joins the cancelled text, the clean-up's
  // code and its message.
  co_return Err{status_coded(napi_generic_failure, std::string(kConnectCancelledText) +
                                                       "; disconnect cleanup failed: " + cleanup.error().code + ", " +
                                                       cleanup.error().message)};
}

// co_spawn hands its value back default-constructed first: the result travels in an optional.
asio::awaitable<std::optional<Done>> reconnecting_connect_on_strand(std::shared_ptr<NativeReconnectingTransport> self,
                                                                    std::string device_id,
                                                                    async::WatchReceiver<bool> cancelled) {
  // Wraps the result in an optional, so an empty optional can only be the default value co_spawn
  // hands back.
  Done result = co_await reconnecting_connect_race(std::move(self), std::move(device_id), std::move(cancelled));
  co_return std::optional<Done>(std::move(result));
}

asio::awaitable<Done> reconnecting_connect_body(std::shared_ptr<NativeReconnectingTransport> self, ConnectArgs args) {
  auto attempt = self->cancellation.begin();
  if (!attempt) co_return Err{status_coded(napi_invalid_arg, std::string(kReconnectingConnectBusyText))};
  // The default outcome when no runtime exists, so the race never starts.
  Done result = Err{status_coded(napi_generic_failure, "the task runtime is not running")};
  if (auto executor = binding_executor()) {
    // The race runs on a strand of its own: per-operation cancellation is not thread-safe.
    auto strand = asio::make_strand(*executor);
    auto race = reconnecting_connect_on_strand(self, std::move(args.device_id), std::move(attempt->cancelled));
    // The race runs on its own strand, and this body waits for it to end.
    std::optional<Done> raced = co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
    // An empty optional leaves the default generic failure in result.
    if (raced) result = std::move(*raced);
  }
  // Runs on every path after begin succeeded, including a missing runtime, so the attempt's signal
  // is always released.
  self->cancellation.finish(attempt->number);
  co_return result;
}

// ---- JavaScript thread ------------------------------------------------------------------------

NapiResult<ScanArgs> scan_args(napi_env env, const napi::CallArgs<1>& call) {
  // A fresh slot per scan call, like the scanner's.
  auto slot = std::make_shared<ListenerSlot>("scan");
  RING_CHECK(slot->set(env, call.args[0]));
  return ScanArgs{std::move(slot)};
}

NapiResult<ConnectArgs> connect_args(napi_env env, const napi::CallArgs<1>& call) {
  // The argument becomes the device id as a string; a failed conversion ends the call before the
  // body runs.
  RING_TRY(id, napi::to_string(env, call.args[0]));
  return ConnectArgs{std::move(id).value()};
}

// The bytes are copied here, so that the body never reads the Buffer.
NapiResult<WriteArgs> write_args(napi_env env, const napi::CallArgs<1>& call) {
  // A failed conversion to bytes ends the call before the body runs.
  RING_TRY(bytes, napi::to_bytes(env, call.args[0]));
  return WriteArgs{std::move(bytes).value()};
}

NapiResult<std::monostate> no_args(napi_env, const napi::CallArgs<0>&) { return std::monostate{}; }

// Throws the error into JavaScript and returns nullptr, as N-API expects once an exception is
// pending.
napi_value throw_and_null(napi_env env, const napi::StatusError& error) {
  napi::throw_error(env, error);
  return nullptr;
}

// The argument is checked before `this` is looked at, as in every method.
template <class T, auto Slot>
napi_value set_callback(napi_env env, napi_callback_info info) {
  // Slot is a pointer to the object's shared_ptr<ListenerSlot> member, so one handler serves
  // onNotify, onDisconnect, onError and onReconnecting. It does not check the closed flag, so a
  // callback can still be set after close.
  auto call = napi::call_args<1>(env, info);
  if (!call) return throw_and_null(env, call.error());
  if (auto checked = require_function(env, call->args[0]); !checked) return throw_and_null(env, checked.error());
  auto native = napi::unwrap_native_this<T>(env, call->this_value);
  if (!native) return throw_and_null(env, native.error());
  auto set = ((*native).get()->*Slot)->set(env, call->args[0]);
  if (!set) return throw_and_null(env, set.error());
  auto undefined = napi::make_undefined(env);
  return undefined ? *undefined : nullptr;
}

template <class T>
napi_value read_rssi(napi_env env, napi_callback_info info) {
  auto call = napi::call_args<0>(env, info);
  if (!call) return throw_and_null(env, call.error());
  auto native = napi::unwrap_native_this<T>(env, call->this_value);
  if (!native) return throw_and_null(env, native.error());
  auto rejected = reject_live_rssi(env);
  if (!rejected) return throw_and_null(env, rejected.error());
  return *rejected;
}

// What the environment clean-up reaches: weak, so that it keeps no transport alive.
template <class T>
struct CleanupTarget {
  // Weak, like every field here, so the hook never keeps the transport alive.
  std::weak_ptr<std::atomic<bool>> closed;
  // The object's listener slots, taken from cleanup_slots; each is cleared through clear_weak.
  std::vector<std::weak_ptr<ListenerSlot>> slots;
  // Lets the hook close a link that the object built.
  std::weak_ptr<TransportCell<typename T::Link>> cell;
};

template <class Link>
asio::awaitable<void> close_link_ignored(std::shared_ptr<TransportCell<Link>> cell) {
  // Waits for the lock, so the close runs after the operation holding the lock.
  async::AsyncMutexGuard guard = co_await cell->lock.lock();
  if (cell->link) (void)co_await cell->link->close();
}

template <class T>
void environment_cleanup_of(void* arg) {
  // Takes ownership of the target registered by construct and frees it when the hook ends.
  std::unique_ptr<CleanupTarget<T>> target(static_cast<CleanupTarget<T>*>(arg));
  if (auto closed = target->closed.lock()) closed->store(true);
  for (const auto& slot : target->slots) ListenerSlot::clear_weak(slot);
  // A running connect's signal is left alone; the link's close ends what runs on it.
  if (auto cell = target->cell.lock()) {
    // With no runtime left, the link is not closed by this hook.
    if (auto executor = binding_executor()) async::spawn(*executor, close_link_ignored(std::move(cell)));
  }
}

// The null pointer argument only picks the overload; the options are read and checked before any
// native object exists.
NapiResult<std::shared_ptr<NativeNobleTransport>> make_native(napi_env env, napi_value options,
                                                              const NativeNobleTransport*) {
  RING_TRY(read, read_noble_transport_options(env, options));
  auto native = std::make_shared<NativeNobleTransport>();
  native->options = *read;
  return native;
}

// ReconnectingTransport reads its options through read_reconnect_options_argument, which differ
// from NobleTransport's; they go to the AutoReconnectTransport wrapper.
NapiResult<std::shared_ptr<NativeReconnectingTransport>> make_native(napi_env env, napi_value options,
                                                                     const NativeReconnectingTransport*) {
  RING_TRY(read, read_reconnect_options_argument(env, options));
  auto native = std::make_shared<NativeReconnectingTransport>();
  native->options = *read;
  return native;
}

// The slots the clean-up hook clears: three for NobleTransport, four for ReconnectingTransport
// (the reconnecting slot too).
std::vector<std::weak_ptr<ListenerSlot>> cleanup_slots(const NativeNobleTransport& self) {
  return {self.notify_slot, self.disconnect_slot, self.error_slot};
}
std::vector<std::weak_ptr<ListenerSlot>> cleanup_slots(const NativeReconnectingTransport& self) {
  return {self.notify_slot, self.disconnect_slot, self.reconnecting_slot, self.error_slot};
}

template <class T>
NapiResult<napi_value> construct(napi_env env, napi_callback_info info) {
  // Takes exactly one argument, the options value.
  RING_TRY(call, napi::call_args<1>(env, info));
  RING_TRY(made, make_native(env, call->args[0], static_cast<const T*>(nullptr)));
  std::shared_ptr<T> native = std::move(made).value();
  auto target = std::make_unique<CleanupTarget<T>>(CleanupTarget<T>{native->closed, cleanup_slots(*native), native->link});
  // The static hook of T forwards to environment_cleanup_of<T>. As with the scanner, the target is
  // released only after the hook has taken it.
  napi_status status = api().add_env_cleanup_hook(env, &T::environment_cleanup, target.get());
  if (status != napi_ok) return napi::status_error(status, "");
  target.release();
  RING_CHECK(napi::wrap_native(env, call->this_value, native));
  // Reports the object, its cell and five listener slots as external memory, the same count for
  // both classes.
  native->memory.report(env, sizeof(T) + sizeof(TransportCell<typename T::Link>) + 5 * sizeof(ListenerSlot));
  return call->this_value;
}

template <class T>
napi_value transport_new(napi_env env, napi_callback_info info) {
  auto made = construct<T>(env, info);
  if (!made) return throw_and_null(env, made.error());
  return *made;
}

// Binds a conversion step and a body to async_method; every transport method resolves with
// undefined and runs on binding_executor.
template <class T, std::size_t N, class Args, NapiResult<Args> (*Convert)(napi_env, const napi::CallArgs<N>&),
          asio::awaitable<Done> (*Body)(std::shared_ptr<T>, Args)>
constexpr napi_callback method =
    &async_method<T, N, Args, std::monostate, Convert, Body, &undefined_result, &binding_executor>;

using Noble = NativeNobleTransport;
using Reconnecting = NativeReconnectingTransport;

// The two tables differ only in onReconnecting and in the connect bodies.
const napi::ClassRegistration<Noble> kNobleClass(
    "NobleTransport",
    {{"close", method<Noble, 0, std::monostate, &no_args, &close_body<Noble>>},
     {"connect", method<Noble, 1, ConnectArgs, &connect_args, &noble_connect_body>},
     {"constructor", &transport_new<Noble>, napi::kConstructor},
     {"disconnect", method<Noble, 0, std::monostate, &no_args, &disconnect_body<Noble>>},
     {"onDisconnect", &set_callback<Noble, &Noble::disconnect_slot>},
     {"onError", &set_callback<Noble, &Noble::error_slot>},
     {"onNotify", &set_callback<Noble, &Noble::notify_slot>},
     {"readRssi", &read_rssi<Noble>},
     {"scan", method<Noble, 1, ScanArgs, &scan_args, &scan_body<Noble>>},
     {"stopScan", method<Noble, 0, std::monostate, &no_args, &stop_scan_body<Noble>>},
     {"writeCommand", method<Noble, 1, WriteArgs, &write_args, &write_command_body<Noble>>}});

const napi::ClassRegistration<Reconnecting> kReconnectingClass(
    "ReconnectingTransport",
    {{"close", method<Reconnecting, 0, std::monostate, &no_args, &close_body<Reconnecting>>},
     {"connect", method<Reconnecting, 1, ConnectArgs, &connect_args, &reconnecting_connect_body>},
     {"constructor", &transport_new<Reconnecting>, napi::kConstructor},
     {"disconnect", method<Reconnecting, 0, std::monostate, &no_args, &disconnect_body<Reconnecting>>},
     {"onDisconnect", &set_callback<Reconnecting, &Reconnecting::disconnect_slot>},
     {"onError", &set_callback<Reconnecting, &Reconnecting::error_slot>},
     {"onNotify", &set_callback<Reconnecting, &Reconnecting::notify_slot>},
     {"onReconnecting", &set_callback<Reconnecting, &Reconnecting::reconnecting_slot>},
     {"readRssi", &read_rssi<Reconnecting>},
     {"scan", method<Reconnecting, 1, ScanArgs, &scan_args, &scan_body<Reconnecting>>},
     {"stopScan", method<Reconnecting, 0, std::monostate, &no_args, &stop_scan_body<Reconnecting>>},
     {"writeCommand", method<Reconnecting, 1, WriteArgs, &write_args, &write_command_body<Reconnecting>>}});

}  // namespace

// The host calls this static function with the target pointer given at registration; it forwards
// to the shared template.
void NativeNobleTransport::environment_cleanup(void* arg) { environment_cleanup_of<NativeNobleTransport>(arg); }
void NativeReconnectingTransport::environment_cleanup(void* arg) {
  environment_cleanup_of<NativeReconnectingTransport>(arg);
}

}  // namespace ring
