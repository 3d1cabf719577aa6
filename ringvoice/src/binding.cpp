#include "ringvoice/src/binding.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace ring::voice_js {

using napi::api;

void throw_js(napi_env env, const JsError& error) {
  bool pending = false;
  if (api().is_exception_pending(env, &pending) == napi_ok && pending) return;
  auto value = napi::make_js_error(env, error.code, error.message);
  if (value && api().throw_value(env, *value) == napi_ok) return;
  api().throw_error(env, error.code.c_str(), error.message.c_str());
}

JsResult<void> fetch_call(napi_env env, napi_callback_info info, napi_value* self, napi_value* args, std::size_t n) {
  std::size_t count = n;
  napi_status status = api().get_cb_info(env, info, &count, n ? args : nullptr, self, nullptr);
  if (status != napi_ok) return napi::status_error(status, "Failed to initialize napi function call.");
  return ok_v;
}

namespace {

std::string type_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (api().type_of(env, value, &type) != napi_ok) return "Unknown";
  return std::string(napi::js_type_name(type));
}

JsError conversion_error(napi_env env, napi_value value, napi_status status, std::string_view target) {
  std::string text = "Failed to convert a JavaScript ";
  text += type_name(env, value);
  text += " value to ";
  text += target;
  return JsError(std::string(napi::status_name(status)), std::move(text));
}

}  // namespace

JsResult<double> to_f64(napi_env env, napi_value value) {
  double out = 0;
  napi_status status = api().get_value_double(env, value, &out);
  if (status != napi_ok) return Err{conversion_error(env, value, status, "a 64-bit float")};
  return out;
}

JsResult<std::uint32_t> to_u32(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  napi_status status = api().get_value_uint32(env, value, &out);
  if (status != napi_ok) return Err{conversion_error(env, value, status, "an unsigned 32-bit integer")};
  return out;
}

JsResult<std::int64_t> to_i64(napi_env env, napi_value value) {
  std::int64_t out = 0;
  napi_status status = api().get_value_int64(env, value, &out);
  if (status != napi_ok) return Err{conversion_error(env, value, status, "a signed 64-bit integer")};
  return out;
}

JsResult<std::string> to_utf8(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = api().get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    std::string out(length, '\0');
    std::size_t copied = 0;
    status = api().get_value_string_utf8(env, value, out.data(), length + 1, &copied);
    if (status == napi_ok) {
      out.resize(copied);
      return out;
    }
  }
  return Err{conversion_error(env, value, status, "a UTF-8 string")};
}

JsResult<std::optional<napi_value>> options_object(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = api().type_of(env, value, &type);
  if (status != napi_ok) {
    return napi::status_error(status, "Failed to read the type of an optional JavaScript value");
  }
  if (type == napi_undefined || type == napi_null) return std::optional<napi_value>{};
  return std::optional<napi_value>(value);
}

std::string field_suffix(std::string_view record, std::string_view field) {
  std::string out = " on ";
  out += record;
  out += '.';
  out += field;
  return out;
}

JsResult<std::optional<napi_value>> read_field_value(napi_env env, napi_value object, std::string_view record,
                                                     const char* field) {
  napi_value value = nullptr;
  napi_status status = api().get_named_property(env, object, field, &value);
  if (status != napi_ok) return napi::status_error(status, "Failed to get property" + field_suffix(record, field));
  napi_valuetype type = napi_undefined;
  status = api().type_of(env, value, &type);
  if (status != napi_ok) {
    return napi::status_error(status, "Failed to read the type of a JavaScript value" + field_suffix(record, field));
  }
  if (type == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>(value);
}

JsResult<napi_value> make_f64(napi_env env, double value) { return lift(napi::make_f64(env, value)); }
JsResult<napi_value> make_u32(napi_env env, std::uint32_t value) { return lift(napi::make_u32(env, value)); }
JsResult<napi_value> make_bool(napi_env env, bool value) { return lift(napi::make_bool(env, value)); }
JsResult<napi_value> make_string(napi_env env, std::string_view text) { return lift(napi::make_string(env, text)); }
JsResult<napi_value> make_null(napi_env env) { return lift(napi::make_null(env)); }
JsResult<napi_value> make_undefined(napi_env env) { return lift(napi::make_undefined(env)); }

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

JsResult<Int16Samples> read_int16_array(napi_env env, napi_value value) {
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

JsResult<napi_value> copied_arraybuffer(napi_env env, std::span<const std::int16_t> samples) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  napi_status status = api().create_arraybuffer(env, samples.size_bytes(), &data, &buffer);
  if (status != napi_ok) return napi::status_error(status, "Failed to create ArrayBuffer");
  if (!samples.empty()) std::memcpy(data, samples.data(), samples.size_bytes());
  return buffer;
}

}  // namespace

JsResult<napi_value> make_int16_array(napi_env env, std::vector<std::int16_t> samples) {
  const std::size_t length = samples.size();
  napi_value buffer = nullptr;
  if (length == 0) {
    RINGVOICE_TRY(empty, copied_arraybuffer(env, {}));
    buffer = *empty;
  } else {
    auto owned = std::make_unique<SampleBuffer>(std::move(samples));
    void* data = owned->data();
    napi_status status =
        api().create_external_arraybuffer(env, data, length * sizeof(std::int16_t), &free_samples, owned.get(), &buffer);
    if (status == napi_ok) {
      owned.release();  // the finaliser frees it now
    } else if (status == napi_no_external_buffers_allowed) {
      RINGVOICE_TRY(copy, copied_arraybuffer(env, *owned));
      buffer = *copy;
    } else {
      return napi::status_error(status, "Failed to create external ArrayBuffer");
    }
  }
  napi_value array = nullptr;
  napi_status status = api().create_typedarray(env, napi_int16_array, length, buffer, 0, &array);
  if (status != napi_ok) return napi::status_error(status, "Failed to create Int16Array");
  return array;
}

namespace {

struct ClassEntry {
  const char* js_name;
  napi_callback constructor;
  std::vector<Member> members;
};

struct ClassList {
  std::mutex lock;
  std::vector<ClassEntry> entries;
};

ClassList& class_list() {
  static ClassList list;
  return list;
}

}  // namespace

ClassRegistration::ClassRegistration(const char* js_name, napi_callback constructor,
                                     std::initializer_list<Member> members) {
  auto& list = class_list();
  std::lock_guard guard(list.lock);
  list.entries.push_back(ClassEntry{js_name, constructor, std::vector<Member>(members)});
}

napi::NapiResult<void> define_classes(napi_env env, napi_value exports) {
  std::vector<ClassEntry> entries;
  {
    auto& list = class_list();
    std::lock_guard guard(list.lock);
    entries = list.entries;
  }
  for (const auto& entry : entries) {
    auto failed = [&](napi_status status, const char* what) {
      return napi::status_error(status, std::string(what) + " `" + entry.js_name + "`");
    };
    napi_value cls = nullptr;
    napi_status status =
        api().define_class(env, entry.js_name, NAPI_AUTO_LENGTH, entry.constructor, nullptr, 0, nullptr, &cls);
    if (status != napi_ok) return failed(status, "Failed to define class");
    // The members go onto the prototype in one call, after `constructor` and in their order.
    // Defined this way they carry no receiver check of the host's own, so every call reaches the
    // type-tagged unwrap, which refuses an object of the other class with the unwrap text.
    std::vector<napi_property_descriptor> properties;
    properties.reserve(entry.members.size());
    for (const auto& member : entry.members) {
      napi_value function = nullptr;
      if (member.method) {
        status = api().create_function(env, member.name, NAPI_AUTO_LENGTH, member.method, nullptr, &function);
        if (status != napi_ok) return failed(status, "Failed to define class");
      }
      properties.push_back(napi_property_descriptor{member.name, nullptr, nullptr, member.getter, nullptr, function,
                                                    napi::kPropertyAttributes, nullptr});
    }
    napi_value prototype = nullptr;
    status = api().get_named_property(env, cls, "prototype", &prototype);
    if (status != napi_ok) return failed(status, "Failed to define class");
    status = api().define_properties(env, prototype, properties.size(), properties.data());
    if (status != napi_ok) return failed(status, "Failed to define class");
    status = api().set_named_property(env, exports, entry.js_name, cls);
    if (status != napi_ok) return failed(status, "Failed to register class");
  }
  return ok_v;
}

}  // namespace ring::voice_js
