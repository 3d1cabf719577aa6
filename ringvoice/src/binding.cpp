#include "ringvoice/src/binding.h"

#include <cstring>
#include <memory>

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
  napi_status status = napi::Reference::create(env, value, 1, &out.hold);
  if (status != napi_ok) return napi::status_error(status, "Failed to create reference from TypedArray");
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
  void* data = nullptr;
  status = api().get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (status != napi_ok) return napi::status_error(status, "Get TypedArray info failed");
  if (type != napi_int16_array) {
    std::string text = "Expected Int16Array, got ";
    text += typed_array_kind(type);
    text += "Array";
    return napi::status_error(napi_invalid_arg, std::move(text));
  }
  // The host's data pointer already points at the array's first element (byte offset applied).
  if (data != nullptr) out.samples = std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), length);
  return out;
}

namespace {

using SampleBuffer = std::vector<std::int16_t>;

void free_samples(napi_env, void*, void* hint) { delete static_cast<SampleBuffer*>(hint); }

napi::NapiResult<napi_value> copied_arraybuffer(napi_env env, std::span<const std::int16_t> samples) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  napi_status status = api().create_arraybuffer(env, samples.size_bytes(), &data, &buffer);
  if (status != napi_ok) return napi::status_error(status, "Failed to create ArrayBuffer");
  if (!samples.empty()) std::memcpy(data, samples.data(), samples.size_bytes());
  return buffer;
}

napi::NapiResult<napi_value> new_int16_array(napi_env env, std::vector<std::int16_t> samples) {
  const std::size_t length = samples.size();
  napi::NapiResult<napi_value> buffer = nullptr;
  if (length == 0) {
    buffer = copied_arraybuffer(env, {});
  } else {
    auto owned = std::make_unique<SampleBuffer>(std::move(samples));
    void* data = owned->data();
    napi_value external = nullptr;
    napi_status status = api().create_external_arraybuffer(env, data, length * sizeof(std::int16_t), &free_samples,
                                                           owned.get(), &external);
    if (status == napi_ok) {
      owned.release();  // the finaliser frees it now
      buffer = external;
    } else if (status == napi_no_external_buffers_allowed) {
      buffer = copied_arraybuffer(env, *owned);
    } else {
      return napi::status_error(status, "Failed to create external ArrayBuffer");
    }
  }
  if (!buffer) return buffer;
  napi_value array = nullptr;
  napi_status status = api().create_typedarray(env, napi_int16_array, length, *buffer, 0, &array);
  if (status != napi_ok) return napi::status_error(status, "Failed to create Int16Array");
  return array;
}

}  // namespace

JsResult<napi_value> make_int16_array(napi_env env, std::vector<std::int16_t> samples) {
  return lift(new_int16_array(env, std::move(samples)));
}

}  // namespace ring::voice_js
