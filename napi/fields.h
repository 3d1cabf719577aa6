// Reading option objects key by key into native records.
//
// The rules: a key whose value is `undefined` (a missing key included) is absent; any other
// value, `null` included, is converted to the key's type and fails where the type does not fit;
// a conversion failure ends with " on <record>.<key>"; the caller reads the keys in its record's
// fixed order and stops at the first failure.
#pragma once

#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "napi/error.h"

namespace ring::napi {

// " on <record>.<key>"
std::string field_suffix(std::string_view record, std::string_view key);
// The error with the field suffix appended to its message.
StatusError with_field_suffix(StatusError error, std::string_view record, std::string_view key);

// One key: absent (undefined) or its value. "Failed to get property" when the host cannot read
// it; an empty message when its type cannot be read.
NapiResult<std::optional<napi_value>> read_key(napi_env env, napi_value object, const char* key);

// One key converted: absent, or the converter's value; a conversion failure gets the suffix.
template <class T, class Convert>
NapiResult<std::optional<T>> read_optional_field(napi_env env, napi_value object, std::string_view record,
                                                 const char* key, Convert convert) {
  RING_TRY(value, read_key(env, object, key));
  if (!value->has_value()) return std::optional<T>{};
  auto converted = convert(env, **value);
  if (!converted) return Err<StatusError>{with_field_suffix(std::move(converted).error(), record, key)};
  return std::optional<T>(std::move(converted).value());
}

// An optional object argument: undefined and null give absent, anything else is the object to
// read keys from. "Failed to read the type of an optional JavaScript value" when the host cannot
// report its type.
NapiResult<std::optional<napi_value>> optional_object(napi_env env, napi_value value);

}  // namespace ring::napi
