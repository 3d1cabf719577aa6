// The eleven module functions of ringlink: advertisement data for JavaScript, the RingClient
// vocabulary and the resolved reconnection settings. All synchronous, on the JavaScript thread.
#include <limits>

#include "napi/callback.h"
#include "napi/classes.h"
#include "napi/value.h"
#include "ring-core/src/protocol/advertisement.h"
#include "ringlink/src/native_api/names.h"
#include "ringlink/src/native_api/options.h"
#include "ringlink/src/native_api/records.h"

namespace ring {
namespace {

using napi::NapiResult;

// The manufacturer-data argument: undefined and null mean no data.
NapiResult<std::optional<Bytes>> data_argument(napi_env env, napi_callback_info info) {
  RING_TRY(args, napi::call_args<1>(env, info));
  return napi::to_optional_bytes(env, args->args[0]);
}

NapiResult<napi_value> boolean(napi_env env, bool value) { return napi::make_bool(env, value); }

// Takes the id, name, rssi and optional manufacturer data, in that order.
NapiResult<napi_value> to_scan_device(napi_env env, napi_callback_info info) {
  RING_TRY(args, napi::call_args<4>(env, info));
  RING_TRY(id, napi::to_string(env, args->args[0]));
  RING_TRY(name, napi::to_string(env, args->args[1]));
  RING_TRY(rssi, napi::to_i32(env, args->args[2]));
  RING_TRY(data, napi::to_optional_bytes(env, args->args[3]));
  // rssi is read as i32 and must fit i16 before it is narrowed. -40 passes, while 40000 fails with
  // InvalidArg.
  if (*rssi < std::numeric_limits<std::int16_t>::min() || *rssi > std::numeric_limits<std::int16_t>::max()) {
    return napi::status_error(napi_invalid_arg, "rssi is outside the i16 range");
  }
  auto device = ScanDevice::make(std::move(*id), std::move(*name), static_cast<std::int16_t>(*rssi), std::move(*data));
  return scan_device_object(env, device);
}

NapiResult<napi_value> build_charger_adv(napi_env env, napi_callback_info info) {
  RING_TRY(args, napi::call_args<1>(env, info));
  RING_TRY(build, read_charger_adv_build(env, args->args[0]));
  // The view points into build, which lives until the end of this function and so outlasts the
  // call below.
  std::optional<std::string_view> ring_mac;
  if (build->ring_mac) ring_mac = *build->ring_mac;
  std::optional<std::uint8_t> ring_battery;
  if (build->ring_battery) ring_battery = static_cast<std::uint8_t>(*build->ring_battery);
  // A missing charging field counts as 0, and a missing ringSeated as false.
  auto bytes = scanner::build_charger_adv(build->mac, static_cast<std::uint8_t>(build->charging.value_or(0)),
                                          build->ring_seated.value_or(false), ring_mac,
                                          static_cast<std::uint8_t>(build->battery), ring_battery);
  // A builder failure becomes InvalidArg carrying the builder's own message.
  if (!bytes) return napi::status_error(napi_invalid_arg, std::move(bytes).error());
  return napi::make_buffer(env, *bytes);
}

// Returns null when no data was given or the data does not parse.
NapiResult<napi_value> parse_charger_adv(napi_env env, napi_callback_info info) {
  RING_TRY(data, data_argument(env, info));
  std::optional<scanner::ChargerAdvInfo> parsed;
  if (*data) parsed = scanner::parse_charger_adv(**data);
  if (!parsed) return napi::make_null(env);
  RING_TRY(mac, napi::make_string(env, parsed->mac));
  RING_TRY(charging, napi::make_u32(env, parsed->charging));
  RING_TRY(seated, napi::make_bool(env, parsed->ring_seated));
  RING_TRY(paired, napi::make_bool(env, parsed->ring_paired));
  // mac, charging, ringSeated and ringPaired are always set. The three optional fields below are
  // added only when parsed, so JavaScript sees the key absent rather than set to undefined.
  RING_TRY(object, napi::create_js_object(env, {napi::value_property("mac", *mac),
                                                napi::value_property("charging", *charging),
                                                napi::value_property("ringSeated", *seated),
                                                napi::value_property("ringPaired", *paired)}));
  if (parsed->battery) {
    RING_TRY(battery, napi::make_u32(env, *parsed->battery));
    RING_TRY(set, napi::set_property(env, *object, "battery", *battery));
  }
  if (parsed->ring_mac) {
    RING_TRY(ring_mac, napi::make_string(env, *parsed->ring_mac));
    RING_TRY(set, napi::set_property(env, *object, "ringMac", *ring_mac));
  }
  if (parsed->ring_battery) {
    RING_TRY(ring_battery, napi::make_u32(env, *parsed->ring_battery));
    RING_TRY(set, napi::set_property(env, *object, "ringBattery", *ring_battery));
  }
  return *object;
}

NapiResult<napi_value> parse_ring_adv_mac(napi_env env, napi_callback_info info) {
  RING_TRY(data, data_argument(env, info));
  std::optional<std::string> mac;
  if (*data) mac = scanner::parse_ring_adv_mac(**data);
  if (!mac) return napi::make_null(env);
  return napi::make_string(env, *mac);
}

// Returns null for missing or unparsable data. protocolVersion is added only when the
// advertisement carries it.
NapiResult<napi_value> parse_ring_adv_status(napi_env env, napi_callback_info info) {
  RING_TRY(data, data_argument(env, info));
  std::optional<scanner::RingAdvStatus> status;
  if (*data) status = scanner::parse_ring_adv_status(**data);
  if (!status) return napi::make_null(env);
  RING_TRY(charging, napi::make_u32(env, status->charging));
  RING_TRY(binding, napi::make_u32(env, status->binding));
  RING_TRY(object, napi::create_js_object(env, {napi::value_property("charging", *charging),
                                                napi::value_property("binding", *binding)}));
  if (status->protocol_version) {
    RING_TRY(version, napi::make_u32(env, *status->protocol_version));
    RING_TRY(set, napi::set_property(env, *object, "protocolVersion", *version));
  }
  return *object;
}

// The battery level comes back as a plain number, or null.
NapiResult<napi_value> parse_ring_adv_battery(napi_env env, napi_callback_info info) {
  RING_TRY(data, data_argument(env, info));
  std::optional<std::uint8_t> battery;
  if (*data) battery = scanner::parse_ring_adv_battery(**data);
  if (!battery) return napi::make_null(env);
  return napi::make_u32(env, *battery);
}

NapiResult<napi_value> ring_client_event_names(napi_env env, napi_callback_info info) {
  // Any arguments passed are read but not used.
  RING_TRY(args, napi::call_args<0>(env, info));
  return napi::make_string_array(env, RING_CLIENT_EVENT_NAMES);
}

NapiResult<napi_value> ring_client_method_names(napi_env env, napi_callback_info info) {
  RING_TRY(args, napi::call_args<0>(env, info));
  return napi::make_string_array(env, RING_CLIENT_METHOD_NAMES);
}

// Missing data answers false rather than null.
NapiResult<napi_value> is_ring_manufacturer_data(napi_env env, napi_callback_info info) {
  RING_TRY(data, data_argument(env, info));
  return boolean(env, *data && scanner::is_ring_manufacturer_data(**data));
}

NapiResult<napi_value> is_charger_manufacturer_data(napi_env env, napi_callback_info info) {
  RING_TRY(data, data_argument(env, info));
  return boolean(env, *data && scanner::is_charger_manufacturer_data(**data));
}

// Undefined or null resolves the defaults from a default-built NativeReconnectOptions. Any other
// value must read as reconnect options, or the reader's error is returned.
NapiResult<napi_value> resolve_reconnect_options(napi_env env, napi_callback_info info) {
  RING_TRY(args, napi::call_args<1>(env, info));
  napi_value given = args->args[0];
  napi_valuetype type = napi_undefined;
  napi_status status = napi::api().type_of(env, given, &type);
  if (status != napi_ok) return napi::status_error(status, "Failed to read the type of an optional JavaScript value");
  NativeReconnectOptions options;
  if (type != napi_undefined && type != napi_null) {
    RING_TRY(read, read_reconnect_options(env, given));
    options = *read;
  }
  // The resolved settings are written to a fresh object: maxRetries as i32, and both backoffs as
  // u32.
  const ReconnectSettings settings = resolve_reconnect_options(options);
  RING_TRY(object, napi::create_js_object(env, std::span<const napi_property_descriptor>{}));
  RING_TRY(max_retries, napi::make_i32(env, settings.max_retries));
  RING_TRY(set_retries, napi::set_property(env, *object, "maxRetries", *max_retries));
  RING_TRY(backoff, napi::make_u32(env, settings.backoff_ms));
  RING_TRY(set_backoff, napi::set_property(env, *object, "backoffMs", *backoff));
  RING_TRY(max_backoff, napi::make_u32(env, settings.max_backoff_ms));
  RING_TRY(set_max_backoff, napi::set_property(env, *object, "maxBackoffMs", *max_backoff));
  return *object;
}

// Recorded when the library is loaded, in this order.
#define RING_MODULE_FUNCTION(js_name, native) \
  const napi::FunctionRegistration kRegister_##native(js_name, #native, &napi::js_callback<&native>)

// Each line defines a namespace-scope FunctionRegistration, kRegister_<native>, whose constructor
// runs at static initialisation. Within this file they run top to bottom, so
// isChargerManufacturerData is registered last.
RING_MODULE_FUNCTION("toScanDevice", to_scan_device);
RING_MODULE_FUNCTION("buildChargerAdv", build_charger_adv);
RING_MODULE_FUNCTION("parseChargerAdv", parse_charger_adv);
RING_MODULE_FUNCTION("parseRingAdvMac", parse_ring_adv_mac);
RING_MODULE_FUNCTION("parseRingAdvStatus", parse_ring_adv_status);
RING_MODULE_FUNCTION("parseRingAdvBattery", parse_ring_adv_battery);
RING_MODULE_FUNCTION("ringClientEventNames", ring_client_event_names);
RING_MODULE_FUNCTION("ringClientMethodNames", ring_client_method_names);
RING_MODULE_FUNCTION("isRingManufacturerData", is_ring_manufacturer_data);
RING_MODULE_FUNCTION("resolveReconnectOptions", resolve_reconnect_options);
RING_MODULE_FUNCTION("isChargerManufacturerData", is_charger_manufacturer_data);

}  // namespace
}  // namespace ring
