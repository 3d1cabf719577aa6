// Reading option objects key by key into native records.
//
// Rules shared by every record: a key whose value is `undefined` is absent; any other value,
// `null` included, is converted to the key's type and fails where the type does not fit; a
// conversion failure ends with " on <Record>.<key>"; a required key that is absent fails with
// "Missing field `<key>`" (InvalidArg, no suffix); the keys are read in a fixed order and the
// first failure ends the reading. The record argument of a RingClient method (setHolidaySetting,
// decodeDownloadedAudio, the option objects) that is `undefined` or `null` has every key absent,
// so one with required keys fails on the first of them; a record given as the value of a key is
// converted like any other value, and `null` fails there, as it does for buildChargerAdv.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi/error.h"
#include "napi/fields.h"
#include "ring-core/src/protocol/reconnect_options.h"

namespace ring {

using napi::NapiResult;
using napi::StatusError;

// The key reading itself (absent keys, " on <record>.<key>") is the shared layer's: napi/fields.h.

NapiResult<std::optional<std::uint32_t>> read_optional_u32_field(napi_env env, napi_value object,
                                                                 std::string_view record, const char* key);
NapiResult<std::optional<std::int32_t>> read_optional_i32_field(napi_env env, napi_value object,
                                                                std::string_view record, const char* key);
NapiResult<std::optional<std::string>> read_optional_string_field(napi_env env, napi_value object,
                                                                  std::string_view record, const char* key);
NapiResult<std::optional<bool>> read_optional_bool_field(napi_env env, napi_value object, std::string_view record,
                                                         const char* key);

// The absent-key failure of a required key.
StatusError missing_field(std::string_view key);

// NativeReconnectOptions from an object: maxRetries, backoffMs, maxBackoffMs.
NapiResult<NativeReconnectOptions> read_reconnect_options(napi_env env, napi_value object);

// The constructor argument of ReconnectingTransport: `undefined` and `null` give every key
// absent; any other value is read as NativeReconnectOptions.
NapiResult<NativeReconnectOptions> read_reconnect_options_argument(napi_env env, napi_value value);

// The options of NobleTransport, in reading order; the link applies the defaults (2000, 8000,
// 10000) when it is built, and a present 0 stays 0 (no limit).
struct NativeNobleTransportOptions {
  std::optional<std::uint32_t> discover_delay_ms;
  std::optional<std::uint32_t> powered_on_timeout_ms;
  std::optional<std::uint32_t> connect_timeout_ms;
  bool operator==(const NativeNobleTransportOptions&) const = default;
};

// `undefined` and `null` give every key absent.
NapiResult<NativeNobleTransportOptions> read_noble_transport_options(napi_env env, napi_value value);

// The `reconnect` key of NativeRingClientOptions: absent, or the whole record, whose failures
// carry both suffixes.
NapiResult<std::optional<NativeReconnectOptions>> read_reconnect_field(napi_env env, napi_value options);

// The argument of buildChargerAdv.
struct NativeChargerAdvBuild {
  std::string mac;
  std::uint32_t battery = 0;
  std::optional<std::uint32_t> charging;
  std::optional<bool> ring_seated;
  std::optional<std::string> ring_mac;
  std::optional<std::uint32_t> ring_battery;
};

// Reads the keys in order (mac, battery, charging, ringSeated, ringMac, ringBattery), then
// refuses battery, charging and ringBattery above 255 (InvalidArg, no suffix). A value whose keys
// cannot be read (`undefined`, `null`) fails at the first key: "Failed to get property".
NapiResult<NativeChargerAdvBuild> read_charger_adv_build(napi_env env, napi_value object);

// The options of the RingClient constructor; every key optional, the consumers apply the defaults.
struct NativeRingClientOptions {
  std::optional<bool> debug;
  std::optional<std::uint32_t> connect_timeout_ms;
  std::optional<std::uint32_t> discover_delay_ms;
  std::optional<std::uint32_t> powered_on_timeout_ms;
  std::optional<std::uint32_t> connect_max_attempts;
  std::optional<std::uint32_t> connect_retry_backoff_ms;
  std::optional<std::uint32_t> command_timeout_ms;
  std::optional<std::uint32_t> download_idle_release_ms;
  std::optional<std::uint32_t> audio_first_seq;
  std::optional<std::uint32_t> audio_max_buffered;
  std::optional<NativeReconnectOptions> reconnect;  // absent: no automatic reconnection
  std::optional<std::string> hid_device_name;
  std::optional<std::uint32_t> hid_width;   // must fit 16 bits when used (checked_u16_option)
  std::optional<std::uint32_t> hid_height;
  bool operator==(const NativeRingClientOptions&) const = default;
};

// `undefined` and `null` give every key absent; any other value is read key by key in the order
// of the record.
NapiResult<NativeRingClientOptions> read_ring_client_options(napi_env env, napi_value value);

// The options of NordicDfuBackend and RingOtaController; no range checks here (a scanTimeoutMs
// of 0 is refused when an update runs).
struct NativeNordicDfuBackendOptions {
  std::optional<std::string> device_id;
  std::optional<std::string> bootloader_device_id;
  std::optional<std::uint32_t> scan_timeout_ms;
  std::optional<std::uint32_t> scan_stability_window_ms;
  std::optional<std::string> bootloader_name;
  std::optional<std::uint32_t> discover_delay_ms;
  std::optional<std::uint32_t> buttonless_timeout_ms;
  std::optional<std::uint32_t> gatt_operation_timeout_ms;
  bool operator==(const NativeNordicDfuBackendOptions&) const = default;
};

// `undefined` and `null` give every key absent.
NapiResult<NativeNordicDfuBackendOptions> read_nordic_dfu_backend_options(napi_env env, napi_value value);

// The argument of setHolidaySetting; the narrower ranges are the method body's.
struct NativeHolidaySetting {
  std::uint32_t year = 0;
  std::vector<std::uint32_t> non_weekend_holidays;
  std::vector<std::uint32_t> working_days_on_weekends;
  bool operator==(const NativeHolidaySetting&) const = default;
};

// One list key of NativeHolidaySetting: "Missing field `<key>`" when absent, else "Failed to get
// Array length", "Failed to get element with index `<i>`", an element's own conversion failure or
// the inconsistent-element text (InvalidArg), each followed by " on NativeHolidaySetting.<key>".
NapiResult<std::vector<std::uint32_t>> read_holiday_settings(napi_env env, napi_value object, const char* key);

// year, nonWeekendHolidays, workingDaysOnWeekends; all required. `undefined` and `null` have
// every key absent: "Missing field `year`".
NapiResult<NativeHolidaySetting> read_holiday_setting(napi_env env, napi_value value);

// The argument of decodeDownloadedAudio. The bytes are copied out of the Buffer here, on the
// JavaScript thread.
struct NativeDownloadResult {
  std::string name;
  std::vector<std::uint8_t> data;
  std::optional<std::string> file_type;
  std::string codec_kind;
  bool suspicious = false;
  bool operator==(const NativeDownloadResult&) const = default;
};

// name, data, fileType (optional), codecKind, suspicious. `undefined` and `null` have every key
// absent: "Missing field `name`".
NapiResult<NativeDownloadResult> read_download_result(napi_env env, napi_value value);

// An optional number argument: `undefined` and `null` give absent, any other value is read as a
// 64-bit float.
NapiResult<std::optional<double>> optional_f64_from_napi(napi_env env, napi_value value);

// A screen size of the RingClient options: absent stays absent; above 65535 fails with
// "RingClientOptions.<key> must be a u16 screen pixel count; got <value>" (InvalidArg). Runs on
// any thread.
NapiResult<std::optional<std::uint16_t>> checked_u16_option(std::string_view key, std::optional<std::uint32_t> value);

// The options of RingClient's startOta, in reading order; no range checks here.
struct NativeRingClientOtaOptions {
  std::optional<std::string> bootloader_device_id;
  std::optional<std::uint32_t> scan_stability_window_ms;
  std::optional<std::uint32_t> buttonless_timeout_ms;
  std::optional<std::uint32_t> gatt_operation_timeout_ms;
  bool operator==(const NativeRingClientOtaOptions&) const = default;
};

// `undefined` and `null` give every key absent; failures end " on NativeRingClientOtaOptions.<key>".
NapiResult<NativeRingClientOtaOptions> read_ring_client_ota_options(napi_env env, napi_value value);

}  // namespace ring
