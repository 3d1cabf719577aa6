// Reading option objects key by key into native records.
//
// Rules shared by every record: a key whose value is `undefined` is absent; any other value,
// `null` included, is converted to the key's type and fails where the type does not fit; a
// conversion failure ends with " on <Record>.<key>"; a required key that is absent fails with
// "Missing field `<key>`" (InvalidArg, no suffix); the keys are read in a fixed order and the
// first failure ends the reading.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// refuses battery, charging and ringBattery above 255 (InvalidArg, no suffix).
NapiResult<NativeChargerAdvBuild> read_charger_adv_build(napi_env env, napi_value object);

}  // namespace ring
