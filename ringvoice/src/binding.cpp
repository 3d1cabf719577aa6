/*
 * Binds the module's value conversions to the shared layer and adds Int16Array input and output.
 * to_f64 and to_utf8 pass this module's failure text to the layer's readers. read_int16_array pins
 * the argument with a reference before asking the host for its typed-array info, and keeps that
 * reference in the returned Int16Samples beside the span into the array's storage.
 * typed_array_kind only names the wrong kind in the mismatch message. make_int16_array lifts the
 * layer's status failure into an error coded with the status name.
 */
#include "ringvoice/src/binding.h"

#include "napi/external.h"


namespace ring::voice_js {

using napi::api;

napi::NapiResult<double> to_f64(napi_env env, napi_value value) { return napi::read_f64(env, value, "a 64-bit float"); }

napi::NapiResult<std::string> to_utf8(napi_env env, napi_value value) {
  return napi::read_string(env, value, napi::StringFailureText::kType);
}

std::string_view typed_array_kind(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array: return "Int8";
    case napi_uint8_array: return "Uint8";
    case napi_uint8_clamped_array: return "Uint8Clamped";
    case napi_int16_array: return "Int16";
    case napi_uint16_array: return "Uint16";
    case napi_int32_array: return "Int32";
    case napi_uint32_array: return "Uint32";
    case napi_float32_array: return "Float32";
    case napi_float64_array: return "Float64";
    default: return "Unknown";
  }
}

napi::NapiResult<Int16Samples> read_int16_array(napi_env env, napi_value value) {
  Int16Samples out;
  // The reference, with count 1, is taken first and is moved out together with the span, so the
  // span stays backed for as long as the caller holds the result.
  napi_status status = napi::Reference::create(env, value, 1, &out.hold);
  if (status != napi_ok) return napi::status_error(status, "Failed to create reference from TypedArray");
  // These starting values are only read after the host answers napi_ok and has filled them in.
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  status = api().get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) return napi::status_error(status, "Get TypedArray info failed");
  // A Float32Array, for example, fails with "Expected Int16Array, got Float32Array" under the code
  // InvalidArg.
  if (type != napi_int16_array) {
    std::string text = "Expected Int16Array, got ";
    text += typed_array_kind(type);
    text += "Array";
    return napi::status_error(napi_invalid_arg, std::move(text));
  }
  // The host's data pointer already points at the array's first element (byte offset applied).
  if (data != nullptr) out.samples = std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), length);
  // When the host gives no data pointer, samples stays an empty span, so the caller sees zero
  // samples rather than a failure.
  return out;
}

// lift turns a layer StatusError into a coded error named after the status.
JsResult<napi_value> make_int16_array(napi_env env, std::vector<std::int16_t> samples) {
  return lift(napi::make_int16_array(env, std::move(samples)));
}

}  // namespace ring::voice_js
