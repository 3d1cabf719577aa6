/*
 * Binds the update classes NordicDfuBackend and RingOtaController to JavaScript and builds the
 * settings their native sides run with. read_ring_ota_controller_options reads an optional
 * nordicBackend record and the same keys at the top level, lets each top-level key override its
 * nested one, and derives native_nordic when it is not given. The update method converts its three
 * arguments on the calling thread, then runs update_body on a fresh strand, where
 * nordic_dfu_config feeds ble::RingOtaController::update and ota_progress_sink forwards progress
 * to the JavaScript callback. Delivery failures collect in an OtaProgressFailure shared by the
 * sink and the run, and finish_ota_update discards them so only the update's own result decides
 * success.
 */
#include "ringlink/src/native_api/ota.h"

#include <optional>
#include <utility>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "napi/callback.h"
#include "napi/classes.h"
#include "napi/fields.h"
#include "napi/value.h"
#include "ring-ble/src/ota_controller.h"
#include "ring-core/src/dfu/ota.h"
#include "ringlink/src/native_api/runtime.h"

namespace ring {

using napi::api;
using napi::CodedError;

namespace {

// Record name for failures on the controller's own keys; keys inside nordicBackend report under
// the back-end record's name.
constexpr std::string_view kControllerRecord = "NativeRingOtaControllerOptions";

// The `nordicBackend` key: an object read as NativeNordicDfuBackendOptions (`null` is no object).
NapiResult<NativeNordicDfuBackendOptions> read_nested_backend(napi_env env, napi_value value) {
  // Null has its own type here, so it is refused like any other non-object, whereas
  // read_nordic_dfu_backend_options alone would treat it as absent.
  RING_TRY(type, napi::type_of(env, value));
  if (*type != napi_object) {
    return napi::status_error(napi_object_expected,
                              "Failed to convert a JavaScript " + std::string(napi::js_type_name(*type)) +
                                  " value to an object");
  }
  return read_nordic_dfu_backend_options(env, value);
}

// The top-level value wins when present; otherwise the nested one is copied. Example: top
// scanTimeoutMs 5000 and nested 8000 give 5000; top absent gives 8000; both absent stays absent.
template <class T>
void take_first(std::optional<T>& effective, std::optional<T> top, const std::optional<T>& nested) {
  effective = top ? std::move(top) : nested;
}

}  // namespace

// Reads nativeNordic, then nordicBackend, then the eight top-level keys; the first failing key
// ends the reading, and undefined or null gives default settings.
NapiResult<RingOtaControllerSettings> read_ring_ota_controller_options(napi_env env, napi_value value) {
  RingOtaControllerSettings settings;
  RING_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return settings;
  napi_value object = **present;

  RING_TRY(native, read_optional_bool_field(env, object, kControllerRecord, "nativeNordic"));
  RING_TRY(nested, napi::read_optional_field<NativeNordicDfuBackendOptions>(env, object, kControllerRecord,
                                                                            "nordicBackend", &read_nested_backend));

  // The top-level keys, in the order of the back-end record.
  NativeNordicDfuBackendOptions top;
// Like RING_TRY_FIELD but writing into the local top record under the controller's record name;
// undefined right after its uses so it stays local to this function.
#define RING_TOP(target, reader, key)                             \
  do {                                                            \
    RING_TRY(read_, reader(env, object, kControllerRecord, key)); \
    top.target = std::move(read_).value();                        \
  } while (0)
  RING_TOP(device_id, read_optional_string_field, "deviceId");
  RING_TOP(bootloader_device_id, read_optional_string_field, "bootloaderDeviceId");
  RING_TOP(scan_timeout_ms, read_optional_u32_field, "scanTimeoutMs");
  RING_TOP(scan_stability_window_ms, read_optional_u32_field, "scanStabilityWindowMs");
  RING_TOP(bootloader_name, read_optional_string_field, "bootloaderName");
  RING_TOP(discover_delay_ms, read_optional_u32_field, "discoverDelayMs");
  RING_TOP(buttonless_timeout_ms, read_optional_u32_field, "buttonlessTimeoutMs");
  RING_TOP(gatt_operation_timeout_ms, read_optional_u32_field, "gattOperationTimeoutMs");
#undef RING_TOP

  // A missing nordicBackend merges as an all-absent record, so the top-level keys alone decide.
  const NativeNordicDfuBackendOptions inner = nested->value_or(NativeNordicDfuBackendOptions{});
  // Without nativeNordic, a nested record or a top-level deviceId or bootloaderDeviceId selects
  // the native back end. Example: {deviceId: "a"} gives true, {scanTimeoutMs: 1000} gives false,
  // {nativeNordic: false, deviceId: "a"} gives false.
  const bool backend_hint = nested->has_value() || top.device_id.has_value() || top.bootloader_device_id.has_value();
  NativeNordicDfuBackendOptions& e = settings.options;
  take_first(e.device_id, std::move(top.device_id), inner.device_id);
  take_first(e.bootloader_device_id, std::move(top.bootloader_device_id), inner.bootloader_device_id);
  take_first(e.scan_timeout_ms, top.scan_timeout_ms, inner.scan_timeout_ms);
  take_first(e.scan_stability_window_ms, top.scan_stability_window_ms, inner.scan_stability_window_ms);
  take_first(e.bootloader_name, std::move(top.bootloader_name), inner.bootloader_name);
  take_first(e.discover_delay_ms, top.discover_delay_ms, inner.discover_delay_ms);
  take_first(e.buttonless_timeout_ms, top.buttonless_timeout_ms, inner.buttonless_timeout_ms);
  take_first(e.gatt_operation_timeout_ms, top.gatt_operation_timeout_ms, inner.gatt_operation_timeout_ms);
  settings.native_nordic = native->value_or(backend_hint);
  return settings;
}

// Widens the u32 times to u64 with absence kept, copies the three strings, and takes the DFU
// options from update_dfu_options() rather than from the record.
NordicDfuConfig nordic_dfu_config(const NativeNordicDfuBackendOptions& options) {
  auto widen = [](const std::optional<std::uint32_t>& v) -> std::optional<std::uint64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  };
  NordicDfuConfig config;
  config.scanTimeoutMs = widen(options.scan_timeout_ms);
  config.scanStabilityWindowMs = widen(options.scan_stability_window_ms);
  config.discoverDelayMs = widen(options.discover_delay_ms);
  config.buttonlessTimeoutMs = widen(options.buttonless_timeout_ms);
  config.gattOperationTimeoutMs = widen(options.gatt_operation_timeout_ms);
  config.deviceId = options.device_id;
  config.bootloaderDeviceId = options.bootloader_device_id;
  config.bootloaderName = options.bootloader_name;
  config.options = update_dfu_options();
  return config;
}

// Exact, case-sensitive match: only "nordic" has a back end, which is native-nordic or placeholder
// according to the controller's setting.
std::string_view backend_for_scheme(std::string_view scheme, bool native_nordic) {
  if (scheme != "nordic") return "unsupported";
  return native_nordic ? "native-nordic" : "placeholder";
}

std::string_view scheme_for_version(std::string_view version) { return ota_scheme_name(parse_ota_scheme(version)); }

// Keeps only the first non-ok status; later failures are dropped until take() empties the record.
// The lock keeps record and take consistent when they run concurrently.
void OtaProgressFailure::record(napi_status status) {
  if (status == napi_ok) return;
  std::lock_guard guard(lock_);
  if (record_.kind != Kind::None) return;
  // queue_full and closing get kinds of their own; any other status is Other, with the status kept
  // in every case.
  record_.kind = status == napi_queue_full ? Kind::QueueFull : status == napi_closing ? Kind::Closing : Kind::Other;
  record_.status = status;
}

OtaProgressFailure::Record OtaProgressFailure::take() {
  std::lock_guard guard(lock_);
  // Returns the stored record and leaves an empty one, so a second take() yields Kind::None.
  return std::exchange(record_, Record{});
}

// Each progress report becomes a JSON payload of percent and phase sent through the slot; the
// status of each call goes to failure, which keeps the first bad one.
DfuProgressSink ota_progress_sink(std::shared_ptr<ListenerSlot> slot, std::shared_ptr<OtaProgressFailure> failure) {
  return [slot = std::move(slot), failure = std::move(failure)](const OtaProgress& progress) {
    // Without a callback the slot is null, so progress is dropped and failure stays unchanged.
    if (!slot) return;
    // An empty slot answers napi_closing: after a closing environment nothing is called again.
    nlohmann::json payload = {{"percent", progress.percent}, {"phase", progress.phase}};
    failure->record(slot->call(CallbackPayload::json(std::move(payload))));
  };
}

MethodResult<std::string> finish_ota_update(Result<std::string, std::string> update, OtaProgressFailure& failure) {
  // A failed delivery is no failure of the update: the image is on the ring (or the update's own
  // error says why not), and reporting a finished flash as failed would make the caller flash again.
  (void)failure.take();
  // The update's error text becomes the message, coded with the name of napi_generic_failure; a
  // success returns the update's string unchanged.
  if (!update) return Err{CodedError{std::string(napi::status_name(napi_generic_failure)), std::move(update).error()}};
  return std::move(update).value();
}

namespace {

// ---- NordicDfuBackend ----

NapiResult<napi_value> backend_construct(napi_env env, napi_callback_info info) {
  // The options are read before the native object exists, so an option failure leaves this
  // unwrapped.
  RING_TRY(call, napi::call_args<1>(env, info));
  RING_TRY(options, read_nordic_dfu_backend_options(env, call->args[0]));
  auto native = std::make_shared<NativeNordicDfuBackend>();
  native->options = std::move(options).value();
  RING_CHECK(napi::wrap_native(env, call->this_value, native));
  // Reports the struct size plus the lengths of the three optional strings to the memory
  // accounting, once the wrap has succeeded.
  native->memory.report(env, sizeof(NativeNordicDfuBackend) + (native->options.device_id ? native->options.device_id->size() : 0) +
                                 (native->options.bootloader_device_id ? native->options.bootloader_device_id->size() : 0) +
                                 (native->options.bootloader_name ? native->options.bootloader_name->size() : 0));
  return call->this_value;
}

NapiResult<napi_value> backend_device_id(napi_env env, napi_callback_info info) {
  RING_TRY(call, napi::call_args<0>(env, info));
  RING_TRY(native, napi::unwrap_native_this<NativeNordicDfuBackend>(env, call->this_value));
  // deviceId answers null when not configured, else the configured string.
  if (!(*native)->options.device_id) return napi::make_null(env);
  return napi::make_string(env, *(*native)->options.device_id);
}

// ---- RingOtaController ----

std::size_t options_bytes(const NativeNordicDfuBackendOptions& o) {
  // Counts the text of the three strings, added to sizeof for the controller's memory report.
  auto size = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  return size(o.device_id) + size(o.bootloader_device_id) + size(o.bootloader_name);
}

NapiResult<napi_value> controller_construct(napi_env env, napi_callback_info info) {
  RING_TRY(call, napi::call_args<1>(env, info));
  RING_TRY(settings, read_ring_ota_controller_options(env, call->args[0]));
  auto native = std::make_shared<NativeRingOtaController>();
  native->settings = std::move(settings).value();
  RING_CHECK(napi::wrap_native(env, call->this_value, native));
  native->memory.report(env, sizeof(NativeRingOtaController) + options_bytes(native->settings.options));
  return call->this_value;
}

// A synchronous method of one string argument answering a fixed text.
template <std::string_view (*Answer)(std::string_view, const NativeRingOtaController&)>
NapiResult<napi_value> string_query(napi_env env, napi_callback_info info) {
  // The argument is converted before this is unwrapped, so a bad argument fails before a wrong
  // receiver is noticed.
  RING_TRY(call, napi::call_args<1>(env, info));
  RING_TRY(text, napi::to_string(env, call->args[0]));
  RING_TRY(native, napi::unwrap_native_this<NativeRingOtaController>(env, call->this_value));
  return napi::make_string(env, Answer(*text, **native));
}

// backendForScheme depends on the instance's native_nordic; schemeForVersion ignores the instance.
std::string_view answer_backend(std::string_view scheme, const NativeRingOtaController& self) {
  return backend_for_scheme(scheme, self.settings.native_nordic);
}
std::string_view answer_scheme(std::string_view version, const NativeRingOtaController&) {
  return scheme_for_version(version);
}

// Everything update_body needs, converted on the calling thread before the run starts.
struct UpdateArgs {
  std::string selector;
  std::vector<std::uint8_t> firmware;
  std::shared_ptr<ListenerSlot> progress;  // none without a callback
};

// Reads selector, firmware bytes and progress callback in argument order; the first failure ends
// it before any slot is created.
NapiResult<UpdateArgs> update_args(napi_env env, const napi::CallArgs<3>& call) {
  UpdateArgs args;
  RING_TRY(selector, napi::to_string(env, call.args[0]));
  args.selector = std::move(selector).value();
  RING_TRY(firmware, napi::to_bytes(env, call.args[1]));
  args.firmware = std::move(firmware).value();
  RING_TRY(type, napi::type_of(env, call.args[2]));
  if (*type != napi_undefined && *type != napi_null) {
    // The host itself would answer InvalidArg for a value that is no function.
    if (*type != napi_function) return napi::status_error(napi_function_expected, "Failed to create threadsafe function");
    // The slot is created and set with the function here, on the calling thread; a slot exists
    // only when a function was given.
    args.progress = std::make_shared<ListenerSlot>(std::string(kOtaProgressCallbackName));
    RING_CHECK(args.progress->set(env, call.args[2]));
  }
  return args;
}

// Each update runs on a strand of its own: the DFU central's tasks and the run's waits share it,
// and Asio's per-operation cancellation is not thread-safe.
std::optional<asio::any_io_executor> update_executor() {
  // No binding executor yields nullopt; otherwise each call makes a new strand over it, so two
  // updates never share one.
  auto executor = binding_executor();
  if (!executor) return std::nullopt;
  return asio::any_io_executor(asio::make_strand(*executor));
}

asio::awaitable<MethodResult<std::string>> update_body(std::shared_ptr<NativeRingOtaController> self,
                                                       UpdateArgs args) {
  // The coroutine's executor is the strand from update_executor; it is passed on so the update's
  // work runs on it.
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Shared by the sink and this frame: the sink records delivery failures, finish_ota_update takes
  // them.
  auto failure = std::make_shared<OtaProgressFailure>();
  ble::OtaUpdateInput input;
  input.selector = args.selector;
  input.package = args.firmware;  // lives in this frame until the update ends
  input.sink = ota_progress_sink(args.progress, failure);
  input.config = nordic_dfu_config(self->settings.options);
  input.native_nordic = self->settings.native_nordic;
  auto result = co_await ble::RingOtaController::update(std::move(input), strand);
  // The callback slot is cleared once update returns, on success or failure, before the result is
  // shaped.
  if (args.progress) args.progress->clear();
  co_return finish_ota_update(std::move(result), *failure);
}

// Turns the update's string into the JavaScript result of update.
NapiResult<napi_value> string_result(napi_env env, std::string text) { return napi::make_string(env, text); }

// Registers the JavaScript class names and their methods; update is an async method of three
// arguments built from update_args, update_body, string_result and update_executor.
const napi::ClassNameRegistration<NativeNordicDfuBackend> kBackendName("NordicDfuBackend");
const napi::ClassNameRegistration<NativeRingOtaController> kControllerName("RingOtaController");
const napi::ClassPropertiesRegistration<NativeNordicDfuBackend> kBackendProperties(
    {{"constructor", &napi::js_callback<&backend_construct>, napi::kConstructor},
     {"deviceId", &napi::js_callback<&backend_device_id>}});
const napi::ClassPropertiesRegistration<NativeRingOtaController> kControllerProperties(
    {{"backendForScheme", &napi::js_callback<&string_query<&answer_backend>>},
     {"constructor", &napi::js_callback<&controller_construct>, napi::kConstructor},
     {"schemeForVersion", &napi::js_callback<&string_query<&answer_scheme>>},
     {"update", &async_method<NativeRingOtaController, 3, UpdateArgs, std::string, &update_args, &update_body,
                              &string_result, &update_executor>}});

}  // namespace
}  // namespace ring
