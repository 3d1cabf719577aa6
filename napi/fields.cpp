/*
 * Helpers for reading option objects. read_key and optional_object decide when a value counts as
 * absent, and field_suffix names the record and key that a conversion error belongs to.
 */
#include "napi/fields.h"

#include "napi/value.h"

namespace ring::napi {

// For record "Options" and key "rate", the result is " on Options.rate".
std::string field_suffix(std::string_view record, std::string_view key) {
  std::string out = " on ";
  out += record;
  out += '.';
  out += key;
  return out;
}

StatusError with_field_suffix(StatusError error, std::string_view record, std::string_view key) {
  error.message += field_suffix(record, key);
  return error;
}

NapiResult<std::optional<napi_value>> read_key(napi_env env, napi_value object, const char* key) {
  napi_value value = nullptr;
  napi_status status = api().get_named_property(env, object, key, &value);
  if (status != napi_ok) return status_error(status, "Failed to get property");
  RING_TRY(type, type_of(env, value));
  // Only undefined means absent here. A null value is returned as a value, so the converter
  // rejects it.
  if (*type == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>(value);
}

NapiResult<std::optional<napi_value>> optional_object(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = api().type_of(env, value, &type);
  if (status != napi_ok) return status_error(status, "Failed to read the type of an optional JavaScript value");
  if (type == napi_undefined || type == napi_null) return std::optional<napi_value>{};
  return std::optional<napi_value>(value);
}

}  // namespace ring::napi
