/*
 * Converts between Node-API values and C++ types through the table returned by api(). Each failing
 * status is wrapped in a StatusError whose message says what was attempted. Reads that fail name
 * the input's JavaScript type, or for text the value itself, by querying the type again after the
 * failure. Values, arrays and objects are built the same way. Object properties are defined in a
 * single call. read_call_info fills a caller's argument slots inside a callback.
 */
#include "napi/value.h"

#include <cstdio>

#include "napi/fields.h"

namespace ring::napi {

// Maps a value type to the name used in failure messages; types with no case here, napi_bigint
// among them, read as Unknown.
std::string_view js_type_name(napi_valuetype type) noexcept {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    default: return "Unknown";
  }
}

// A failing type query is reported with an empty message, so the caller supplies the wording.
NapiResult<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = api().type_of(env, value, &type);
  if (status != napi_ok) return status_error(status, "");
  return type;
}

namespace {

// Falls back to Unknown when the type query itself fails, so building a failure message cannot
// fail in turn.
std::string type_name_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (api().type_of(env, value, &type) != napi_ok) return "Unknown";
  return std::string(js_type_name(type));
}

// Builds "Failed to convert a JavaScript <Type> value to <target>" and keeps the status of the
// failed read. A string passed to to_u32 gives "… JavaScript String value to an unsigned 32-bit
// integer".
Err<StatusError> conversion_failure(napi_env env, napi_value value, napi_status status, std::string_view target) {
  std::string text = "Failed to convert a JavaScript ";
  text += type_name_of(env, value);
  text += " value to ";
  text += target;
  return status_error(status, std::move(text));
}

// A short description of a value for the text conversion failure: the value itself for
// undefined, null, booleans and numbers, else its type name.
std::string describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (api().type_of(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: {
      bool b = false;
      if (api().get_value_bool(env, value, &b) == napi_ok) return b ? "true" : "false";
      break;
    }
    case napi_number: {
      double d = 0;
      if (api().get_value_double(env, value, &d) == napi_ok) {
        char buf[32];
        // %.17g gives enough digits to tell any two doubles apart and prints whole numbers without
        // a fraction: 42 gives "42", 0.1 gives "0.10000000000000001".
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
      }
      break;
    }
    default: break;
  }
  // Reached for every other type, and also when reading the boolean or number fails.
  return std::string(js_type_name(type));
}

}  // namespace

NapiResult<std::uint32_t> to_u32(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  // The status of the failed read is kept in the error, so a non-number reports
  // napi_number_expected rather than a generic failure.
  napi_status status = api().get_value_uint32(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, value, status, "an unsigned 32-bit integer");
  return out;
}

NapiResult<std::int32_t> to_i32(napi_env env, napi_value value) {
  std::int32_t out = 0;
  napi_status status = api().get_value_int32(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, value, status, "a signed 32-bit integer");
  return out;
}

NapiResult<std::int64_t> to_i64(napi_env env, napi_value value) {
  std::int64_t out = 0;
  napi_status status = api().get_value_int64(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, value, status, "a signed 64-bit integer");
  return out;
}

// The target wording is a parameter so the same read can report different targets in its message;
// to_f64 passes "a floating-point number".
NapiResult<double> read_f64(napi_env env, napi_value value, std::string_view target) {
  double out = 0;
  napi_status status = api().get_value_double(env, value, &out);
  if (status != napi_ok) return conversion_failure(env, value, status, target);
  return out;
}

NapiResult<double> to_f64(napi_env env, napi_value value) { return read_f64(env, value, "a floating-point number"); }

NapiResult<bool> to_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = api().get_value_bool(env, value, &out);
  // Unlike the number conversions, this message does not name the value's type.
  if (status != napi_ok) return status_error(status, "Failed to convert a JavaScript value to a boolean");
  return out;
}

NapiResult<std::string> to_string(napi_env env, napi_value value) {
  return read_string(env, value, StringFailureText::kValue);
}

NapiResult<std::string> read_string(napi_env env, napi_value value, StringFailureText text) {
  std::size_t length = 0;
  // The first pass has no buffer and only measures the UTF-8 length in bytes, without the
  // terminator.
  napi_status status = api().get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    std::string out(length, '\0');
    std::size_t copied = 0;
    // The buffer size is length + 1 because Node-API reserves a byte for the terminating NUL, and
    // std::string keeps that byte past size(). "héllo" measures 6 bytes, so the call gets a buffer
    // of 7.
    status = api().get_value_string_utf8(env, value, out.data(), length + 1, &copied);
    if (status == napi_ok) {
      // Trims the string to the bytes actually copied.
      out.resize(copied);
      return out;
    }
  }
  // kType names the value's type, while kValue, which to_string uses, shows the value itself
  // through describe, such as `42`.
  if (text == StringFailureText::kType) return conversion_failure(env, value, status, "a UTF-8 string");
  return status_error(status, "Failed to convert the JavaScript value `" + describe(env, value) + "` to a UTF-8 string");
}

NapiResult<std::vector<std::uint8_t>> to_bytes(napi_env env, napi_value value) {
  // The reference keeps the Buffer alive while its bytes are read. The holder releases it when it
  // leaves scope, on success and on failure alike.
  Reference hold;
  napi_status status = Reference::create(env, value, 1, &hold);
  // A value that cannot be referenced, such as a string, fails here with this message before any
  // Buffer check.
  if (status != napi_ok) return status_error(status, "Failed to create reference from Buffer");
  void* data = nullptr;
  std::size_t length = 0;
  status = api().get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) return status_error(status, "Failed to get Buffer pointer and length");
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // A null data pointer copies nothing whatever the reported length, so it yields an empty vector.
  return std::vector<std::uint8_t>(bytes, bytes + (bytes ? length : 0));
}

NapiResult<std::optional<std::vector<std::uint8_t>>> to_optional_bytes(napi_env env, napi_value value) {
  // Undefined and null read as absent. Any other value must convert as a Buffer, so a number is an
  // error and not an absent value.
  RING_TRY(present, optional_object(env, value));
  if (!present->has_value()) return std::optional<std::vector<std::uint8_t>>{};
  RING_TRY(bytes, to_bytes(env, value));
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes).value());
}

NapiResult<napi_value> make_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  // The view's size is passed explicitly, so the text needs no terminator.
  napi_status status = api().create_string_utf8(env, text.data(), text.size(), &out);
  if (status != napi_ok) return status_error(status, "Failed to create a JavaScript string");
  return out;
}

NapiResult<napi_value> make_u32(napi_env env, std::uint32_t value) {
  napi_value out = nullptr;
  napi_status status = api().create_uint32(env, value, &out);
  if (status != napi_ok) return status_error(status, "Failed to create a JavaScript number");
  return out;
}

NapiResult<napi_value> make_i32(napi_env env, std::int32_t value) {
  napi_value out = nullptr;
  napi_status status = api().create_int32(env, value, &out);
  if (status != napi_ok) return status_error(status, "Failed to create a JavaScript number");
  return out;
}

NapiResult<napi_value> make_f64(napi_env env, double value) {
  napi_value out = nullptr;
  napi_status status = api().create_double(env, value, &out);
  if (status != napi_ok) return status_error(status, "Failed to create a JavaScript number");
  return out;
}

NapiResult<napi_value> make_bool(napi_env env, bool value) {
  napi_value out = nullptr;
  napi_status status = api().get_boolean(env, value, &out);
  if (status != napi_ok) return status_error(status, "Failed to create a JavaScript boolean");
  return out;
}

NapiResult<napi_value> make_null(napi_env env) {
  napi_value out = nullptr;
  napi_status status = api().get_null(env, &out);
  if (status != napi_ok) return status_error(status, "Failed to create a JavaScript null");
  return out;
}

NapiResult<napi_value> make_undefined(napi_env env) {
  napi_value out = nullptr;
  napi_status status = api().get_undefined(env, &out);
  if (status != napi_ok) return status_error(status, "Failed to create a JavaScript undefined");
  return out;
}

NapiResult<napi_value> make_buffer(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value out = nullptr;
  void* copy = nullptr;
  // The bytes are copied into the new Buffer; the pointer to that copy is not used here.
  napi_status status = api().create_buffer_copy(env, bytes.size(), bytes.data(), &copy, &out);
  if (status != napi_ok) return status_error(status, "Failed to create a Buffer");
  return out;
}

// Builds a fresh array on each call. The first failing string or element store ends the loop, and
// the partly filled array is not returned.
NapiResult<napi_value> make_string_array(napi_env env, std::span<const std::string_view> texts) {
  napi_value array = nullptr;
  napi_status status = api().create_array_with_length(env, texts.size(), &array);
  if (status != napi_ok) return status_error(status, "Failed to create an array");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = make_string(env, texts[i]);
    // Returns the string's own error unchanged, so its message is about the string and not the
    // array.
    if (!text) return text;
    status = api().set_element(env, array, static_cast<std::uint32_t>(i), *text);
    if (status != napi_ok) return status_error(status, "Failed to set array element");
  }
  return array;
}

NapiResult<napi_value> create_js_object(napi_env env, std::span<const napi_property_descriptor> properties) {
  napi_value object = nullptr;
  napi_status status = api().create_object(env, &object);
  if (status != napi_ok) return status_error(status, "Failed to create object");
  // With no properties, define_properties is skipped and an empty list costs only the create call.
  if (!properties.empty()) {
    // All descriptors go in one call, which keeps their definition order.
    status = api().define_properties(env, object, properties.size(), properties.data());
    if (status != napi_ok) return status_error(status, "Failed to define properties");
  }
  return object;
}

NapiResult<void> set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  return check(api().set_named_property(env, object, name, value), "Failed to set property");
}

NapiResult<void> read_call_info(napi_env env, napi_callback_info info, napi_value* this_value, napi_value* args,
                                std::size_t capacity, std::size_t* count, std::string_view failure_text) {
  // argc goes in as the number of slots and comes back as the number of arguments actually passed,
  // which may exceed capacity. Node-API fills slots beyond the passed arguments with undefined.
  std::size_t argc = capacity;
  // With a capacity of 0, the args pointer is passed as null so nothing is written through it.
  napi_status status = api().get_cb_info(env, info, &argc, capacity ? args : nullptr, this_value, nullptr);
  if (status != napi_ok) return status_error(status, std::string(failure_text));
  *count = argc;
  return ok_v;
}

}  // namespace ring::napi
