// The JavaScript class RingClient: the constructor, the method rows (method_table.h), the
// listener and synchronous methods, and the BLE platform its sessions run on. Like every class,
// its members are defined on the prototype in ascending byte order of their names by
// napi::define_class, so that a call on an object of another class reaches the type-tagged
// unwrap and fails with its text.
#include <node_api.h>

#include <memory>
#include <utility>
#include <vector>

#include "napi/callback.h"
#include "napi/classes.h"
#include "napi/value.h"
#include "ring-ble/src/ble_transport.h"
#include "ring-core/src/async/spawn.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/client/device_rows.h"
#include "ringlink/src/native_api/client/file_methods.h"
#include "ringlink/src/native_api/client/health_methods.h"
#include "ringlink/src/native_api/client/method_table.h"
#include "ringlink/src/native_api/client/recording_methods.h"
#include "ringlink/src/native_api/client/ota_methods.h"
#include "ringlink/src/native_api/js_error.h"
#include "ringlink/src/native_api/options.h"
#include "ringlink/src/native_api/runtime.h"

namespace ring {

using napi::api;
using napi::NapiResult;
using napi::StatusError;

namespace {

// ---- The BLE platform --------------------------------------------------------------------------

asio::awaitable<LinkResult> ble_link(LinkLimits limits, ScanErrorSink scan_errors) {
  // Looks up the binding executor on every call, so a runtime that has stopped since the platform
  // was built is seen here. Without an executor the link fails with a plain transport error before
  // any BLE transport is built.
  auto executor = binding_executor();
  if (!executor) co_return Err{TransportError::plain("the task runtime is not running")};
  ble::BleTransportConfig config;
  config.discoverDelayMs = limits.discover_delay_ms;
  config.poweredOnTimeoutMs = limits.powered_on_timeout_ms;
  config.connectTimeoutMs = limits.connect_timeout_ms;
  // A failed create ends the coroutine with that error as the link result; `built` is only used
  // after it succeeded.
  RING_CO_TRY(built, co_await ble::BleTransport::create(config, *executor));
  std::unique_ptr<ble::BleTransport> link = std::move(built).value();
  // The scan-error sink is attached while the concrete BLE type is still known, because after the
  // conversion below only the RingTransport interface remains.
  link->set_scan_error_listener(std::move(scan_errors));
  co_return std::unique_ptr<RingTransport>(std::move(link));
}

// Same executor check as ble_link, but reported as an Internal RingError because the core's result
// type carries RingError rather than a transport error.
RingResult<std::shared_ptr<RingClientCore>> ble_core(SharedTransport transport, ClientConfig config) {
  auto executor = binding_executor();
  if (!executor) return Err(RingError(RingErrorKind::Internal, "the task runtime is not running"));
  return RingClientCore::create(std::move(transport), std::move(config), *executor);
}

// Returns false when the runtime is not running; the task is then dropped without running, and the
// caller must treat the spawn as not having happened.
bool spawn_on_runtime(asio::awaitable<void> task) {
  auto executor = binding_executor();
  if (!executor) return false;
  async::spawn(*executor, std::move(task));
  return true;
}

// Only function pointers and callables are stored, and the executor is read through
// binding_executor at each use rather than captured. A platform built before the runtime starts,
// or one that outlives it, therefore reflects the runtime's current state.
ClientPlatform ble_client_platform() {
  ClientPlatform platform;
  platform.make_link = &ble_link;
  platform.make_core = &ble_core;
  platform.executor = &binding_executor;
  platform.clock = &async::steady_clock();
  platform.spawn = &spawn_on_runtime;
  platform.start_task = binding::binding_task_starter();
  platform.run_ota = ble_ota_runner();
  return platform;
}

// ---- Synchronous frame -------------------------------------------------------------------------

// Throws; a JavaScript exception already pending is what the caller sees.
napi_value thrown(napi_env env, const StatusError& error) {
  // With kKeep, a JavaScript exception that is already pending stays the one the caller sees, and
  // this error is dropped. Returning nullptr is the Node-API convention for "exception thrown".
  napi::throw_error(env, error, napi::PendingException::kKeep);
  return nullptr;
}

// Reads exactly N arguments and `this`, runs Work, and turns a failure in either step into a
// thrown exception. Extra JavaScript arguments are not passed to Work.
template <std::size_t N, NapiResult<napi_value> (*Work)(napi_env, const napi::CallArgs<N>&)>
napi_value sync_method(napi_env env, napi_callback_info info) {
  auto call = napi::call_args<N>(env, info, kMethodCallFailure);
  if (!call) return thrown(env, call.error());
  auto value = Work(env, *call);
  if (!value) return thrown(env, value.error());
  return *value;
}

// The event name (string), then `this`.
struct ListenerCall {
  std::string name;
  std::shared_ptr<NativeRingClientApi> native;
};
template <std::size_t N>
NapiResult<ListenerCall> listener_call(napi_env env, const napi::CallArgs<N>& call) {
  RING_TRY(name, napi::to_string(env, call.args[0]));
  RING_TRY(native, napi::unwrap_native_this<NativeRingClientApi>(env, call.this_value));
  return ListenerCall{std::move(name).value(), std::move(native).value()};
}

// Once selects between on() and once(). Returning `this` lets JavaScript chain the calls.
template <bool Once>
NapiResult<napi_value> add_listener(napi_env env, const napi::CallArgs<3>& call) {
  RING_TRY(target, listener_call(env, call));
  // args[1] is passed on unchecked; make_listener_tsfn rejects it if it is not a function.
  RING_CHECK(target->native->events->add_listener(env, target->name, call.args[1], Once));
  return call.this_value;
}

// Whether a listener was actually removed is discarded by RING_CHECK; off() returns `this` either
// way.
NapiResult<napi_value> remove_listener(napi_env env, const napi::CallArgs<4>& call) {
  RING_TRY(target, listener_call(env, call));
  RING_CHECK(target->native->events->remove_listener(env, target->name, call.args[1]));
  return call.this_value;
}

// Registers a persistent historyRecord listener, like on('historyRecord', fn), but returns
// undefined rather than `this`.
NapiResult<napi_value> on_history_auto(napi_env env, const napi::CallArgs<1>& call) {
  RING_TRY(native, napi::unwrap_native_this<NativeRingClientApi>(env, call.this_value));
  RING_CHECK((*native)->events->add_listener(env, "historyRecord", call.args[0], false));
  auto undefined = napi::make_undefined(env);
  if (!undefined) return napi::status_error(undefined.error().status, "Failed to create napi undefined value");
  return *undefined;
}

NapiResult<napi_value> get_state(napi_env env, const napi::CallArgs<0>& call) {
  RING_TRY(native, napi::unwrap_native_this<NativeRingClientApi>(env, call.this_value));
  // Idle is reported whenever no session core exists, for example before connect or after close.
  ConnectionState state = ConnectionState::Idle;
  if (auto core = (*native)->session->get()) {
    ClientStateGuard g = core->state()->lock();
    state = g->state;
    // The client-state lock is released before the JavaScript string is created, so no Node-API
    // allocation happens while the core's state is held.
    g.release();
  }
  return napi::make_string(env, connection_state_name(state));
}

NapiResult<napi_value> take_logs(napi_env env, const napi::CallArgs<0>& call) {
  RING_TRY(native, napi::unwrap_native_this<NativeRingClientApi>(env, call.this_value));
  std::vector<LogRecord> records;
  // With no session the array is empty; otherwise the records come from the core's state by
  // take_logs.
  if (auto core = (*native)->session->get()) records = core->state()->take_logs();
  napi_value array = nullptr;
  napi_status status = api().create_array_with_length(env, records.size(), &array);
  if (status != napi_ok) return napi::status_error(status, "Failed to create napi Array");
  for (std::size_t i = 0; i < records.size(); ++i) {
    RING_TRY(entry, binding::log_entry_object(env, records[i].entry));
    // The index fits in 32 bits because create_array_with_length already succeeded with this
    // length.
    status = api().set_element(env, array, static_cast<std::uint32_t>(i), *entry);
    if (status != napi_ok) return napi::status_error(status, "Failed to set element with index `" + std::to_string(i) + "`");
  }
  return array;
}

// Only checks that `this` is a RingClient, so a wrong receiver fails with the unwrap error. Every
// valid call then goes to reject_live_rssi.
NapiResult<napi_value> read_rssi(napi_env env, const napi::CallArgs<1>& call) {
  RING_CHECK(napi::unwrap_native_this<NativeRingClientApi>(env, call.this_value));
  return reject_live_rssi(env);
}

// ---- Constructor -------------------------------------------------------------------------------

// What the environment clean-up reaches: weak, so that it keeps no client alive.
void client_environment_cleanup(void* arg) {
  // Takes ownership of the heap weak_ptr that construct registered, so it is deleted after this
  // single run. A client already destroyed is simply skipped.
  std::unique_ptr<std::weak_ptr<NativeRingClientApi>> target(static_cast<std::weak_ptr<NativeRingClientApi>*>(arg));
  if (auto native = target->lock()) native->environment_cleanup();
}

NapiResult<napi_value> construct(napi_env env, const napi::CallArgs<3>& call) {
  // Options are read first; a bad options object fails before any native state or hook exists.
  RING_TRY(options, read_ring_client_options(env, call.args[0]));
  std::shared_ptr<ListenerSlot> log_callback;
  RING_TRY(log_kind, napi::type_of(env, call.args[1]));
  // The log callback is optional. Both undefined and null mean no log slot, and every other value
  // must be accepted by ListenerSlot::set.
  if (*log_kind != napi_undefined && *log_kind != napi_null) {
    log_callback = std::make_shared<ListenerSlot>("log");
    RING_CHECK(log_callback->set(env, call.args[1]));
  }
  auto native = std::make_shared<NativeRingClientApi>(std::move(options).value(), std::move(log_callback),
                                                      ble_client_platform());
  auto target = std::make_unique<std::weak_ptr<NativeRingClientApi>>(native);
  // The clean-up hook is registered before wrapping. If wrapping fails, the hook is removed and
  // its argument deleted, so no hook is left pointing at a client that JavaScript never got.
  napi_status status = api().add_env_cleanup_hook(env, &client_environment_cleanup, target.get());
  if (status != napi_ok) return napi::status_error(status, "Failed to add environment clean-up hook");
  // Ownership of the weak_ptr passes to the hook only after registration succeeded; on an earlier
  // failure, `target` still frees it.
  auto* hook_arg = target.release();
  auto wrapped = napi::wrap_native(env, call.this_value, native);
  if (!wrapped) {
    api().remove_env_cleanup_hook(env, &client_environment_cleanup, hook_arg);
    delete hook_arg;
    return Err<StatusError>{std::move(wrapped).error()};
  }
  // Reports the size of the three native parts to the host's memory accounting, counting only
  // their object sizes.
  native->memory.report(env, sizeof(NativeRingClientApi) + sizeof(ClientSessionCell) + sizeof(binding::RingClientEvents));
  return call.this_value;
}

// ---- The class ---------------------------------------------------------------------------------

using namespace client_rows;  // NOLINT: the rows read as a table

// napi::define_class sorts members by name, so the order of this table and of the appended rows
// does not matter. Each append function adds its own group of client_method rows.
std::vector<napi::PropertyDescriptor> ring_client_members() {
  std::vector<napi::PropertyDescriptor> members = {
      {"constructor", &sync_method<3, &construct>, napi::kConstructor},
      // Lifecycle and reference method.
      client_method<result::Undefined, &close_body>("close"),
      client_method<result::Undefined, &connect_body, arg::String>("connect"),
      client_method<result::Undefined, &disconnect_body>("disconnect"),
      client_method<result::U32, &get_battery_body>("getBattery"),
      // Listener and synchronous methods.
      {"getState", &sync_method<0, &get_state>},
      {"off", &sync_method<4, &remove_listener>},
      {"on", &sync_method<3, &add_listener<false>>},
      {"onHistoryAuto", &sync_method<1, &on_history_auto>},
      {"once", &sync_method<3, &add_listener<true>>},
      {"readRssi", &sync_method<1, &read_rssi>},
      {"takeLogs", &sync_method<0, &take_logs>},
  };
  append_device_methods(members);
  append_health_methods(members);
  append_recording_methods(members);
  append_file_methods(members);
  append_ota_methods(members);
  return members;
}

// Constructed during static initialisation of the module, which records the class name and the
// full member list before any JavaScript can reach the class.
struct RingClientRegistration {
  RingClientRegistration() {
    napi::record_class_name(NativeRingClientApi::kNativeName, "RingClient");
    napi::record_class_properties(NativeRingClientApi::kNativeName, ring_client_members());
  }
};
const RingClientRegistration kRingClientClass;

}  // namespace
}  // namespace ring
