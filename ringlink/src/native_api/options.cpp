#include "ringlink/src/native_api/options.h"

#include "napi/value.h"

namespace ring {
namespace {

constexpr std::string_view kReconnectRecord = "NativeReconnectOptions";
constexpr std::string_view kClientRecord = "NativeRingClientOptions";
constexpr std::string_view kChargerRecord = "NativeChargerAdvBuild";

template <class T, class Convert>
NapiResult<std::optional<T>> read_optional(napi_env env, napi_value object, std::string_view record, const char* key,
                                           Convert convert) {
  return napi::read_optional_field<T>(env, object, record, key, convert);
}

#define RING_TRY_FIELD(target, expr)                                      \
  do {                                                                    \
    auto read_ = (expr);                                                  \
    if (!read_) return Err<StatusError>{std::move(read_).error()};        \
    target = std::move(read_).value();                                    \
  } while (0)

}  // namespace

NapiResult<std::optional<std::uint32_t>> read_optional_u32_field(napi_env env, napi_value object,
                                                                 std::string_view record, const char* key) {
  return read_optional<std::uint32_t>(env, object, record, key, &napi::to_u32);
}

NapiResult<std::optional<std::int32_t>> read_optional_i32_field(napi_env env, napi_value object,
                                                                std::string_view record, const char* key) {
  return read_optional<std::int32_t>(env, object, record, key, &napi::to_i32);
}

NapiResult<std::optional<std::string>> read_optional_string_field(napi_env env, napi_value object,
                                                                  std::string_view record, const char* key) {
  return read_optional<std::string>(env, object, record, key, &napi::to_string);
}

NapiResult<std::optional<bool>> read_optional_bool_field(napi_env env, napi_value object, std::string_view record,
                                                         const char* key) {
  return read_optional<bool>(env, object, record, key, &napi::to_bool);
}

StatusError missing_field(std::string_view key) {
  return StatusError(napi_invalid_arg, "Missing field `" + std::string(key) + "`");
}

NapiResult<NativeReconnectOptions> read_reconnect_options(napi_env env, napi_value object) {
  NativeReconnectOptions options;
  RING_TRY_FIELD(options.max_retries, read_optional_i32_field(env, object, kReconnectRecord, "maxRetries"));
  RING_TRY_FIELD(options.backoff_ms, read_optional_u32_field(env, object, kReconnectRecord, "backoffMs"));
  RING_TRY_FIELD(options.max_backoff_ms, read_optional_u32_field(env, object, kReconnectRecord, "maxBackoffMs"));
  return options;
}

NapiResult<std::optional<NativeReconnectOptions>> read_reconnect_field(napi_env env, napi_value options) {
  return read_optional<NativeReconnectOptions>(env, options, kClientRecord, "reconnect", &read_reconnect_options);
}

NapiResult<NativeChargerAdvBuild> read_charger_adv_build(napi_env env, napi_value object) {
  NativeChargerAdvBuild build;
  std::optional<std::string> mac;
  std::optional<std::uint32_t> battery;
  RING_TRY_FIELD(mac, read_optional_string_field(env, object, kChargerRecord, "mac"));
  if (!mac) return Err<StatusError>{missing_field("mac")};
  RING_TRY_FIELD(battery, read_optional_u32_field(env, object, kChargerRecord, "battery"));
  if (!battery) return Err<StatusError>{missing_field("battery")};
  build.mac = std::move(*mac);
  build.battery = *battery;
  RING_TRY_FIELD(build.charging, read_optional_u32_field(env, object, kChargerRecord, "charging"));
  RING_TRY_FIELD(build.ring_seated, read_optional_bool_field(env, object, kChargerRecord, "ringSeated"));
  RING_TRY_FIELD(build.ring_mac, read_optional_string_field(env, object, kChargerRecord, "ringMac"));
  RING_TRY_FIELD(build.ring_battery, read_optional_u32_field(env, object, kChargerRecord, "ringBattery"));
  if (build.battery > 255) return napi::status_error(napi_invalid_arg, "charger battery is outside the u8 range");
  if (build.charging && *build.charging > 255) {
    return napi::status_error(napi_invalid_arg, "charger charging is outside the u8 range");
  }
  if (build.ring_battery && *build.ring_battery > 255) {
    return napi::status_error(napi_invalid_arg, "ring battery is outside the u8 range");
  }
  return build;
}

}  // namespace ring
