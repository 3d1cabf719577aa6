/*
 * Turns JavaScript option objects and method arguments into native records, one key at a time in a
 * fixed order, through napi::read_optional_field and the napi conversion helpers. Each top-level
 * reader first asks napi::optional_object whether the argument is present. The option readers then
 * return an all-absent record, while the holiday and download readers keep the absence in an
 * ArgumentRecord so their required keys fail with missing_field. RING_TRY_FIELD chains the reads
 * so the first failing key ends the record. Range checks that need several keys, such as the u8
 * limits of the charger record, run only after all keys are read.
 */
#include "ringlink/src/native_api/options.h"

#include <string>

#include "napi/value.h"

namespace ring {
namespace {

// Record names passed to the key reader; they name the record in the text of a conversion failure,
// so renaming one changes the messages callers see.
constexpr std::string_view kReconnectRecord = "NativeReconnectOptions";
constexpr std::string_view kClientRecord = "NativeRingClientOptions";
constexpr std::string_view kChargerRecord = "NativeChargerAdvBuild";
constexpr std::string_view kDfuRecord = "NativeNordicDfuBackendOptions";
constexpr std::string_view kHolidayRecord = "NativeHolidaySetting";
constexpr std::string_view kDownloadRecord = "NativeDownloadResult";

// Shared by the four typed readers below and by the record readers; Convert turns the key's value
// into T and is used only for a present key.
template <class T, class Convert>
NapiResult<std::optional<T>> read_optional(napi_env env, napi_value object, std::string_view record, const char* key,
                                           Convert convert) {
  return napi::read_optional_field<T>(env, object, record, key, convert);
}

// Runs expr through RING_TRY into a local read_ and moves its value into target. The do/while(0)
// makes the macro a single statement and scopes read_, so every use in one function gets a fresh
// one. Target is assigned only after the read succeeded.
#define RING_TRY_FIELD(target, expr)   \
  do {                                 \
    RING_TRY(read_, expr);             \
    target = std::move(read_).value(); \
  } while (0)

// The record argument of a RingClient method (setHolidaySetting, decodeDownloadedAudio):
// `undefined` and `null` have every key absent, so the reading fails on the first required key
// with "Missing field `<key>`", as for an empty object; any other value is read key by key.
using ArgumentRecord = std::optional<napi_value>;

// Wraps napi::optional_object so read_holiday_setting and read_download_result can keep an absent
// argument instead of returning early.
NapiResult<ArgumentRecord> argument_record(napi_env env, napi_value value) { return napi::optional_object(env, value); }

template <class T, class Convert>
NapiResult<std::optional<T>> record_key(napi_env env, const ArgumentRecord& object, std::string_view record,
                                        const char* key, Convert convert) {
  // An absent record answers every key as absent without asking the host, so required() then
  // reports the first required key as missing.
  if (!object) return std::optional<T>{};
  return read_optional<T>(env, *object, record, key, convert);
}

}  // namespace

// The typed readers fix the converter for one key type; each passes absence and the converter's
// failure through unchanged.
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

// Code InvalidArg; the text quotes the key in backticks, e.g. key "year" gives "Missing field
// `year`".
StatusError missing_field(std::string_view key) {
  return StatusError(napi_invalid_arg, "Missing field `" + std::string(key) + "`");
}

// Reads the three keys in order, each optional; the first failing key ends the reading and later
// keys are not read.
NapiResult<NativeReconnectOptions> read_reconnect_options(napi_env env, napi_value object) {
  // The host would throw its own TypeError reading keys of null or undefined: refuse it here.
  RING_TRY(kind, napi::type_of(env, object));
  // Null and undefined both fail here with object_expected, so this reader alone never yields an
  // all-absent record; read_reconnect_options_argument handles those values before calling it.
  if (*kind == napi_null || *kind == napi_undefined) return napi::status_error(napi_object_expected, "Failed to get property");
  NativeReconnectOptions options;
  RING_TRY_FIELD(options.max_retries, read_optional_i32_field(env, object, kReconnectRecord, "maxRetries"));
  RING_TRY_FIELD(options.backoff_ms, read_optional_u32_field(env, object, kReconnectRecord, "backoffMs"));
  RING_TRY_FIELD(options.max_backoff_ms, read_optional_u32_field(env, object, kReconnectRecord, "maxBackoffMs"));
  return options;
}

NapiResult<NativeReconnectOptions> read_reconnect_options_argument(napi_env env, napi_value value) {
  RING_TRY(present, napi::optional_object(env, value));
  // undefined or null: the default-constructed record, with no key read.
  if (!present->has_value()) return NativeReconnectOptions{};
  return read_reconnect_options(env, **present);
}

// Same shape as read_reconnect_options_argument, but the keys are read inline; the record name is
// local because only this function uses it.
NapiResult<NativeNobleTransportOptions> read_noble_transport_options(napi_env env, napi_value value) {
  constexpr std::string_view kRecord = "NativeNobleTransportOptions";
  NativeNobleTransportOptions options;
  RING_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return options;
  napi_value object = **present;
  RING_TRY_FIELD(options.discover_delay_ms, read_optional_u32_field(env, object, kRecord, "discoverDelayMs"));
  RING_TRY_FIELD(options.powered_on_timeout_ms, read_optional_u32_field(env, object, kRecord, "poweredOnTimeoutMs"));
  RING_TRY_FIELD(options.connect_timeout_ms, read_optional_u32_field(env, object, kRecord, "connectTimeoutMs"));
  return options;
}

// read_reconnect_options is the converter, so a reconnect key holding null reaches its null check
// and fails with "Failed to get property", while an undefined key stays absent.
NapiResult<std::optional<NativeReconnectOptions>> read_reconnect_field(napi_env env, napi_value options) {
  return read_optional<NativeReconnectOptions>(env, options, kClientRecord, "reconnect", &read_reconnect_options);
}

// Unlike the option readers, no presence check runs first: the reads go straight at the value, so
// undefined and null fail on mac.
NapiResult<NativeChargerAdvBuild> read_charger_adv_build(napi_env env, napi_value object) {
  NativeChargerAdvBuild build;
  std::optional<std::string> mac;
  std::optional<std::uint32_t> battery;
  RING_TRY_FIELD(mac, read_optional_string_field(env, object, kChargerRecord, "mac"));
  // Required keys are checked right after their own read: a missing mac fails before battery is
  // read at all.
  if (!mac) return Err<StatusError>{missing_field("mac")};
  RING_TRY_FIELD(battery, read_optional_u32_field(env, object, kChargerRecord, "battery"));
  if (!battery) return Err<StatusError>{missing_field("battery")};
  build.mac = std::move(*mac);
  build.battery = *battery;
  // The remaining keys stay optional and are stored directly in the record.
  RING_TRY_FIELD(build.charging, read_optional_u32_field(env, object, kChargerRecord, "charging"));
  RING_TRY_FIELD(build.ring_seated, read_optional_bool_field(env, object, kChargerRecord, "ringSeated"));
  RING_TRY_FIELD(build.ring_mac, read_optional_string_field(env, object, kChargerRecord, "ringMac"));
  RING_TRY_FIELD(build.ring_battery, read_optional_u32_field(env, object, kChargerRecord, "ringBattery"));
  // The u8 limits are checked only after every key has been read, so a conversion failure on a
  // later key wins: battery 300 together with a ringBattery that fails conversion reports the
  // ringBattery failure. 255 passes, 256 fails.
  if (build.battery > 255) return napi::status_error(napi_invalid_arg, "charger battery is outside the u8 range");
  if (build.charging && *build.charging > 255) {
    return napi::status_error(napi_invalid_arg, "charger charging is outside the u8 range");
  }
  if (build.ring_battery && *build.ring_battery > 255) {
    return napi::status_error(napi_invalid_arg, "ring battery is outside the u8 range");
  }
  return build;
}

namespace {

// A required key: absent fails with "Missing field `<key>`".
template <class T>
NapiResult<T> required(NapiResult<std::optional<T>> read, std::string_view key) {
  // A conversion failure passes through with its own text; only true absence becomes
  // missing_field(key).
  if (!read) return Err<StatusError>{std::move(read).error()};
  if (!read->has_value()) return Err<StatusError>{missing_field(key)};
  return std::move(**read);
}

// Adapts napi::to_bytes to the converter signature that record_key expects.
NapiResult<std::vector<std::uint8_t>> read_bytes(napi_env env, napi_value value) { return napi::to_bytes(env, value); }

// Converter for an array key: asks the host for the length, then reads and converts each index in
// turn, stopping at the first failure.
NapiResult<std::vector<std::uint32_t>> read_u32_list(napi_env env, napi_value list) {
  std::uint32_t length = 0;
  // A value that is not an Array fails here, carrying the host's status.
  napi_status status = napi::api().get_array_length(env, list, &length);
  if (status != napi_ok) return napi::status_error(status, "Failed to get Array length");
  std::vector<std::uint32_t> out;
  // Reserving the reported length avoids regrowth while one element is appended per index.
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi::api().get_element(env, list, i, &element);
    if (status != napi_ok) {
      return napi::status_error(status, "Failed to get element with index `" + std::to_string(i) + "`");
    }
    // Guards a call that reported success but left the element unset; every index yields one
    // element or a failure, never a gap.
    if (element == nullptr) {
      return napi::status_error(napi_invalid_arg,
                                "Found an inconsistent element in the Array while reading unsigned 32-bit integers");
    }
    // The first element that to_u32 refuses ends the list with to_u32's own failure, and the
    // elements already read are dropped.
    RING_TRY(value, napi::to_u32(env, element));
    out.push_back(*value);
  }
  return out;
}

}  // namespace

// All keys optional; reconnect is read between audioMaxBuffered and hidDeviceName, so a failing
// reconnect record stops the reading before any hid key is looked at.
NapiResult<NativeRingClientOptions> read_ring_client_options(napi_env env, napi_value value) {
  NativeRingClientOptions options;
  RING_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return options;
  napi_value object = **present;
  RING_TRY_FIELD(options.debug, read_optional_bool_field(env, object, kClientRecord, "debug"));
  RING_TRY_FIELD(options.connect_timeout_ms, read_optional_u32_field(env, object, kClientRecord, "connectTimeoutMs"));
  RING_TRY_FIELD(options.discover_delay_ms, read_optional_u32_field(env, object, kClientRecord, "discoverDelayMs"));
  RING_TRY_FIELD(options.powered_on_timeout_ms,
                 read_optional_u32_field(env, object, kClientRecord, "poweredOnTimeoutMs"));
  RING_TRY_FIELD(options.connect_max_attempts,
                 read_optional_u32_field(env, object, kClientRecord, "connectMaxAttempts"));
  RING_TRY_FIELD(options.connect_retry_backoff_ms,
                 read_optional_u32_field(env, object, kClientRecord, "connectRetryBackoffMs"));
  RING_TRY_FIELD(options.command_timeout_ms, read_optional_u32_field(env, object, kClientRecord, "commandTimeoutMs"));
  RING_TRY_FIELD(options.download_idle_release_ms,
                 read_optional_u32_field(env, object, kClientRecord, "downloadIdleReleaseMs"));
  RING_TRY_FIELD(options.audio_first_seq, read_optional_u32_field(env, object, kClientRecord, "audioFirstSeq"));
  RING_TRY_FIELD(options.audio_max_buffered, read_optional_u32_field(env, object, kClientRecord, "audioMaxBuffered"));
  RING_TRY_FIELD(options.reconnect, read_reconnect_field(env, object));
  RING_TRY_FIELD(options.hid_device_name, read_optional_string_field(env, object, kClientRecord, "hidDeviceName"));
  RING_TRY_FIELD(options.hid_width, read_optional_u32_field(env, object, kClientRecord, "hidWidth"));
  RING_TRY_FIELD(options.hid_height, read_optional_u32_field(env, object, kClientRecord, "hidHeight"));
  return options;
}

// No range check here; every key is optional and read in the record's declaration order.
NapiResult<NativeNordicDfuBackendOptions> read_nordic_dfu_backend_options(napi_env env, napi_value value) {
  NativeNordicDfuBackendOptions options;
  RING_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return options;
  napi_value object = **present;
  RING_TRY_FIELD(options.device_id, read_optional_string_field(env, object, kDfuRecord, "deviceId"));
  RING_TRY_FIELD(options.bootloader_device_id,
                 read_optional_string_field(env, object, kDfuRecord, "bootloaderDeviceId"));
  RING_TRY_FIELD(options.scan_timeout_ms, read_optional_u32_field(env, object, kDfuRecord, "scanTimeoutMs"));
  RING_TRY_FIELD(options.scan_stability_window_ms,
                 read_optional_u32_field(env, object, kDfuRecord, "scanStabilityWindowMs"));
  RING_TRY_FIELD(options.bootloader_name, read_optional_string_field(env, object, kDfuRecord, "bootloaderName"));
  RING_TRY_FIELD(options.discover_delay_ms, read_optional_u32_field(env, object, kDfuRecord, "discoverDelayMs"));
  RING_TRY_FIELD(options.buttonless_timeout_ms,
                 read_optional_u32_field(env, object, kDfuRecord, "buttonlessTimeoutMs"));
  RING_TRY_FIELD(options.gatt_operation_timeout_ms,
                 read_optional_u32_field(env, object, kDfuRecord, "gattOperationTimeoutMs"));
  return options;
}

namespace {

// record_key with read_u32_list does the reading; required turns an absent list into missing_field
// with the same key the reader used.
NapiResult<std::vector<std::uint32_t>> holiday_list(napi_env env, const ArgumentRecord& object, const char* key) {
  return required(record_key<std::vector<std::uint32_t>>(env, object, kHolidayRecord, key, &read_u32_list), key);
}

}  // namespace

// Wraps a present object so the list key is read from it; only the key itself being absent gives
// the missing-field failure.
NapiResult<std::vector<std::uint32_t>> read_holiday_settings(napi_env env, napi_value object, const char* key) {
  return holiday_list(env, ArgumentRecord(object), key);
}

// The argument is kept as an ArgumentRecord rather than returned early, so undefined and null
// still walk the required keys and fail on year.
NapiResult<NativeHolidaySetting> read_holiday_setting(napi_env env, napi_value value) {
  RING_TRY(read, argument_record(env, value));
  const ArgumentRecord& object = *read;
  NativeHolidaySetting setting;
  // Order is year, then the two lists; a missing year ends the reading before either list is read.
  RING_TRY_FIELD(setting.year,
                 required(record_key<std::uint32_t>(env, object, kHolidayRecord, "year", &napi::to_u32), "year"));
  RING_TRY_FIELD(setting.non_weekend_holidays, holiday_list(env, object, "nonWeekendHolidays"));
  RING_TRY_FIELD(setting.working_days_on_weekends, holiday_list(env, object, "workingDaysOnWeekends"));
  return setting;
}

NapiResult<NativeDownloadResult> read_download_result(napi_env env, napi_value value) {
  RING_TRY(read, argument_record(env, value));
  const ArgumentRecord& object = *read;
  NativeDownloadResult result;
  RING_TRY_FIELD(result.name,
                 required(record_key<std::string>(env, object, kDownloadRecord, "name", &napi::to_string), "name"));
  RING_TRY_FIELD(result.data, required(record_key<std::vector<std::uint8_t>>(env, object, kDownloadRecord, "data",
                                                                             &read_bytes),
                                       "data"));
  // fileType alone skips required(), so an absent fileType leaves the field empty, while name,
  // data, codecKind and suspicious must each be present.
  RING_TRY_FIELD(result.file_type, record_key<std::string>(env, object, kDownloadRecord, "fileType", &napi::to_string));
  RING_TRY_FIELD(result.codec_kind, required(record_key<std::string>(env, object, kDownloadRecord, "codecKind",
                                                                     &napi::to_string),
                                             "codecKind"));
  RING_TRY_FIELD(result.suspicious,
                 required(record_key<bool>(env, object, kDownloadRecord, "suspicious", &napi::to_bool), "suspicious"));
  return result;
}

NapiResult<std::optional<double>> optional_f64_from_napi(napi_env env, napi_value value) {
  RING_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return std::optional<double>{};
  RING_TRY(number, napi::to_f64(env, value));
  return std::optional<double>(*number);
}

// Narrows a u32 option to 16 bits separately from the reading, so the failure names the
// RingClientOptions key rather than carrying a record suffix.
NapiResult<std::optional<std::uint16_t>> checked_u16_option(std::string_view key, std::optional<std::uint32_t> value) {
  if (!value) return std::optional<std::uint16_t>{};
  // 65535 is the largest accepted value; 65536 fails, e.g. key hidWidth with 70000 gives a message
  // ending "got 70000".
  if (*value > 0xFFFF) {
    return napi::status_error(napi_invalid_arg, "RingClientOptions." + std::string(key) +
                                                    " must be a u16 screen pixel count; got " + std::to_string(*value));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

// Same pattern as the other option readers: an absent argument gives all-absent options, otherwise
// four optional keys in record order.
NapiResult<NativeRingClientOtaOptions> read_ring_client_ota_options(napi_env env, napi_value value) {
  constexpr std::string_view kOtaRecord = "NativeRingClientOtaOptions";
  NativeRingClientOtaOptions options;
  RING_TRY(present, napi::optional_object(env, value));
  if (!present->has_value()) return options;
  napi_value object = **present;
  RING_TRY_FIELD(options.bootloader_device_id,
                 read_optional_string_field(env, object, kOtaRecord, "bootloaderDeviceId"));
  RING_TRY_FIELD(options.scan_stability_window_ms,
                 read_optional_u32_field(env, object, kOtaRecord, "scanStabilityWindowMs"));
  RING_TRY_FIELD(options.buttonless_timeout_ms, read_optional_u32_field(env, object, kOtaRecord, "buttonlessTimeoutMs"));
  RING_TRY_FIELD(options.gatt_operation_timeout_ms,
                 read_optional_u32_field(env, object, kOtaRecord, "gattOperationTimeoutMs"));
  return options;
}

}  // namespace ring
