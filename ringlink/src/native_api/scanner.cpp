/*
 * Implements the RingScanner class. scan, stopScan and close run as asynchronous bodies on the
 * binding runtime; onError and the constructor run on the JavaScript thread. NativeRingScanner
 * shares its state through three shared pointers (the client cell, the error slot and the closed
 * flag), so that the link's listeners, the core's event listener and the environment clean-up hook
 * can hold them without owning the scanner. obtain_client builds the session core on first use
 * under the cell's build mutex. close sets the flag before anything else, so a build still running
 * sees it and shuts its own core down.
 */
#include "ringlink/src/native_api/scanner.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "napi/callback.h"
#include "napi/classes.h"
#include "napi/value.h"
#include "ring-ble/src/ble_transport.h"
#include "ring-core/src/async/spawn.h"
#include "ringlink/src/native_api/js_error.h"
#include "ringlink/src/native_api/method_frame.h"
#include "ringlink/src/native_api/runtime.h"

namespace ring {

using napi::api;
using napi::CodedError;
using napi::NapiResult;

namespace {

// The one "closed" failure, with status napi_closing; obtain_client and onError both raise it.
CodedError closed_error() { return js_error::status_coded(napi_closing, std::string(kScannerClosedText)); }

// Starts a core's shut-down or scan stop without waiting for it; its result is ignored.
template <class Work>
void start_detached(Work work) {
  // With no runtime running (no environment has the module registered) the work is dropped without
  // running.
  auto executor = binding_executor();
  if (!executor) return;
  async::spawn(*executor, std::move(work));
}

// Both results are discarded: these run from the clean-up hook and from a listener, where no
// caller waits for an outcome.
asio::awaitable<void> end_scan_ignored(std::shared_ptr<RingClientCore> core) { (void)co_await core->end_scan(); }
asio::awaitable<void> disconnect_ignored(std::shared_ptr<RingClientCore> core) { (void)co_await core->disconnect(); }

// What the environment clean-up reaches: weak, so that it keeps no scanner alive.
struct CleanupTarget {
  // Set to true by the hook, so later method calls fail with the closed error.
  std::weak_ptr<std::atomic<bool>> closed;
  // Released by the hook through ListenerSlot::clear_weak.
  std::weak_ptr<ListenerSlot> error_slot;
  // Gives the hook the core to detach and disconnect, when one was built.
  std::weak_ptr<ScannerClientCell> client;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<RingClientCore>, CodedError>> NativeRingScanner::obtain_client() {
  // Checked before any lock, so a scanner closed before its first use never builds a link.
  if (closed->load()) co_return Err{closed_error()};
  // Fast path without the build mutex once the core exists.
  if (auto core = client->get()) co_return core;
  async::AsyncMutexGuard turn = co_await client->build.lock();
  // Checked again after the turn is taken: a caller that waited here behind a build gets the core
  // that build stored instead of building a second one.
  if (auto core = client->get()) co_return core;

  auto executor = binding_executor();
  // The runtime is gone, so neither a link nor a core can be made.
  if (!executor) co_return Err{js_error::status_coded(napi_generic_failure, "the task runtime is not running")};
  ble::BleTransportConfig link_config;
  // The scanner takes no options: fixed limits of 2000 ms discover delay, 8000 ms powered-on wait
  // and 10000 ms connect wait.
  link_config.discoverDelayMs = 2000;
  link_config.poweredOnTimeoutMs = 8000;
  link_config.connectTimeoutMs = 10000;
  auto built = co_await ble::BleTransport::create(link_config, *executor);
  // A failed link build leaves the cell empty, so the next call tries again.
  if (!built) co_return Err{js_error::generic_coded(built.error())};
  std::shared_ptr<ble::BleTransport> link(std::move(built).value());
  // The listener holds the cell weakly. Scan errors raised before the core is stored further down
  // are dropped, because report_scan_error finds no core in the cell yet.
  link->set_scan_error_listener(std::make_shared<std::function<void(std::string)>>(
      [cell = std::weak_ptr<ScannerClientCell>(client)](std::string text) { report_scan_error(cell, std::move(text)); }));
  // A failed core creation also leaves the cell empty; the link built above is then not stored
  // anywhere.
  RING_CO_TRY_MAP(made, RingClientCore::create(link, ClientConfig{}, *executor), js_error::generic_coded);
  std::shared_ptr<RingClientCore> core = std::move(made).value();
  // Every event of the core passes through forward_scanner_error; only Error events reach the
  // onError callback.
  core->state()->push_handle(std::make_shared<const EventListener>(
      [slot = error_slot](ClientEvent event) { forward_scanner_error(slot, event); }));
  {
    // The core is published under the plain mutex so that get() callers see it; the build turn
    // stays held until this coroutine returns.
    std::lock_guard guard(client->lock);
    client->core = core;
  }
  // A close that ran while the core was being built found nothing to shut down: do it here.
  if (closed->load()) {
    (void)co_await core->disconnect();
    // The core stays stored in the cell, so later calls still find it, but each of them fails on
    // the closed check at the top.
    co_return Err{closed_error()};
  }
  co_return core;
}

void NativeRingScanner::emit_error(const std::shared_ptr<ListenerSlot>& error_slot, std::string text) {
  // An empty pointer or a slot without a function drops the text silently.
  if (!error_slot || !error_slot->holds_function()) return;
  // A call that meets a closing environment takes the function out of the slot and forgets it;
  // any other failure is dropped.
  (void)error_slot->call(CallbackPayload::error_text(std::move(text)));
}

// Owns and frees the target that construct registered with the hook. Every reference in the target
// is weak, so a scanner that is already gone is simply skipped.
void NativeRingScanner::environment_cleanup(void* arg) {
  std::unique_ptr<CleanupTarget> target(static_cast<CleanupTarget*>(arg));
  if (auto closed = target->closed.lock()) closed->store(true);
  ListenerSlot::clear_weak(target->error_slot);
  if (auto cell = target->client.lock()) {
    if (auto core = cell->get()) {
      // The clean-up hook cannot wait, so the link is detached from the core's state first and the
      // disconnect only started in the background.
      core->state()->detach_link();
      start_detached(disconnect_ignored(core));
    }
  }
}

ScanListener scanner_scan_listener(std::shared_ptr<ListenerSlot> scan_slot, std::shared_ptr<ListenerSlot> error_slot,
                                   std::weak_ptr<RingClientCore> core) {
  // The core is held weakly, so the listener that begin_scan receives does not keep the core alive
  // through itself.
  return std::make_shared<const std::function<void(ScanDevice)>>(
      [scan_slot = std::move(scan_slot), error_slot = std::move(error_slot), core = std::move(core)](ScanDevice device) {
        // Once the scan callback has been cleared, devices are dropped without any error report.
        if (!scan_slot->holds_function()) return;
        const napi_status status = scan_slot->call(CallbackPayload::scan_device(std::move(device)));
        if (status == napi_ok) return;
        // The failed status picks the text: napi_queue_full gives a queue-full error, napi_closing
        // an environment-closing error, anything else a call-failed error that carries the status.
        CallbackError failure = status == napi_queue_full ? CallbackError::listener_queue_full("scan")
                                : status == napi_closing  ? CallbackError::environment_closing()
                                                          : CallbackError::call_failed("scan", status);
        NativeRingScanner::emit_error(error_slot, failure.to_string());
        // After a failed hand-over the scan is ended in the background, so a full or closing
        // callback does not keep receiving devices; no stop is started if the core is already
        // gone.
        if (auto held = core.lock()) start_detached(end_scan_ignored(std::move(held)));
      });
}

void report_scan_error(const std::weak_ptr<ScannerClientCell>& cell, std::string text) {
  // The link may outlive the scanner's cell; a released cell or an unbuilt core drops the text.
  auto held = cell.lock();
  if (!held) return;
  if (auto core = held->get()) core->state()->report_error(std::move(text));
}

void forward_scanner_error(const std::shared_ptr<ListenerSlot>& error_slot, const ClientEvent& event) {
  // std::get_if returns null for every other event type, so those events are ignored.
  if (const auto* error = std::get_if<events::Error>(&event)) NativeRingScanner::emit_error(error_slot, error->message);
}

namespace {

NapiResult<napi_value> construct(napi_env env, napi_callback_info info) {
  RING_TRY(call, napi::call_args<0>(env, info));
  // Made shared so that async bodies, listeners and the hook target can all share its pointers.
  auto native = std::make_shared<NativeRingScanner>();
  auto target = std::make_unique<CleanupTarget>(CleanupTarget{native->closed, native->error_slot, native->client});
  // The hook is registered before the object is wrapped. The target is released only once the hook
  // owns it, so a failed registration frees it through the unique_ptr.
  napi_status status = api().add_env_cleanup_hook(env, &NativeRingScanner::environment_cleanup, target.get());
  if (status != napi_ok) return napi::status_error(status, "");
  target.release();
  RING_CHECK(napi::wrap_native(env, call->this_value, native));
  // Reports the scanner, its client cell and one listener slot as external memory; the core and
  // link are not counted.
  native->memory.report(env, sizeof(NativeRingScanner) + sizeof(ScannerClientCell) + sizeof(ListenerSlot));
  return call->this_value;
}

napi_value scanner_new(napi_env env, napi_callback_info info) {
  auto made = construct(env, info);
  // A construction failure is thrown into JavaScript and nullptr is returned, as N-API expects
  // once an exception is pending.
  if (!made) {
    napi::throw_error(env, made.error());
    return nullptr;
  }
  return *made;
}

struct ScanArgs {
  std::shared_ptr<ListenerSlot> slot;
};

NapiResult<ScanArgs> scan_args(napi_env env, const napi::CallArgs<1>& call) {
  // A fresh slot for each scan call, so a new scan's callback never replaces the slot an earlier
  // scan's listener holds.
  auto slot = std::make_shared<ListenerSlot>("scan");
  // A value the slot refuses fails the conversion before any body runs.
  RING_CHECK(slot->set(env, call.args[0]));
  return ScanArgs{std::move(slot)};
}

// Conversion step of the methods that take no argument.
NapiResult<std::monostate> no_args(napi_env, const napi::CallArgs<0>&) { return std::monostate{}; }

asio::awaitable<MethodResult<std::monostate>> scan_body(std::shared_ptr<NativeRingScanner> self, ScanArgs args) {
  RING_CO_TRY(core, co_await self->obtain_client());
  // The listener is built only once the core exists, because it keeps a weak pointer to that core.
  auto listener = scanner_scan_listener(args.slot, self->error_slot, std::weak_ptr<RingClientCore>(*core));
  auto started = co_await (*core)->begin_scan(std::move(listener));
  if (!started) {
    // The scan did not start, so its callback is released here.
    args.slot->clear();
    co_return Err{js_error::generic_coded(started.error())};
  }
  co_return std::monostate{};
}

asio::awaitable<MethodResult<std::monostate>> stop_scan_body(std::shared_ptr<NativeRingScanner> self, std::monostate) {
  // stopScan on a scanner that never scanned still builds the link and the core.
  RING_CO_TRY(core, co_await self->obtain_client());
  RING_CO_CHECK_MAP(co_await (*core)->end_scan(), js_error::generic_coded);
  co_return std::monostate{};
}

asio::awaitable<MethodResult<std::monostate>> close_body(std::shared_ptr<NativeRingScanner> self, std::monostate) {
  // Set first: an obtain_client that is building right now sees the flag after it stores its core
  // and disconnects that core itself.
  self->closed->store(true);
  RingResult<void> shut = ok_v;
  if (auto core = self->client->get()) shut = co_await core->disconnect();
  // Cleared only after the disconnect, so Error events raised while it runs still reach onError;
  // it is cleared even when the disconnect fails.
  self->error_slot->clear();
  if (!shut) co_return Err{js_error::generic_coded(shut.error())};
  co_return std::monostate{};
}

// The argument is checked first, as in every method; then `this`, the closed flag, and only then
// is the callback taken.
napi_value scanner_on_error(napi_env env, napi_callback_info info) {
  auto call = napi::call_args<1>(env, info);
  if (!call) {
    napi::throw_error(env, call.error());
    return nullptr;
  }
  // A non-function argument is rejected before `this` is unwrapped.
  if (auto checked = require_function(env, call->args[0]); !checked) {
    napi::throw_error(env, checked.error());
    return nullptr;
  }
  auto native = napi::unwrap_native_this<NativeRingScanner>(env, call->this_value);
  if (!native) {
    napi::throw_error(env, native.error());
    return nullptr;
  }
  // Unlike the transports, a closed scanner refuses a new error callback.
  if ((*native)->closed->load()) {
    napi::throw_error(env, closed_error());
    return nullptr;
  }
  auto set = (*native)->error_slot->set(env, call->args[0]);
  if (!set) {
    napi::throw_error(env, set.error());
    return nullptr;
  }
  auto undefined = napi::make_undefined(env);
  // If even undefined cannot be made, nullptr is returned.
  return undefined ? *undefined : nullptr;
}

// The table binds each JavaScript method name to its handler; the asynchronous methods pair a
// conversion step with a body and run on binding_executor.
const napi::ClassRegistration<NativeRingScanner> kScannerClass(
    "RingScanner",
    {{"close", &async_method<NativeRingScanner, 0, std::monostate, std::monostate, &no_args, &close_body,
                             &undefined_result, &binding_executor>},
     {"constructor", &scanner_new, napi::kConstructor},
     {"onError", &scanner_on_error},
     {"scan", &async_method<NativeRingScanner, 1, ScanArgs, std::monostate, &scan_args, &scan_body, &undefined_result,
                            &binding_executor>},
     {"stopScan", &async_method<NativeRingScanner, 0, std::monostate, std::monostate, &no_args, &stop_scan_body,
                                &undefined_result, &binding_executor>}});

}  // namespace
}  // namespace ring
