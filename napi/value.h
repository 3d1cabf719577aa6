// Conversions between JavaScript values and native values, through the table.
//
// Every failure is a StatusError carrying the status of the Node-API call that failed, with a
// text that names what was converted.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "napi/error.h"

namespace ring::napi {

// Property attributes of every method and every object property the layer defines: writable,
// enumerable and configurable (7).
inline constexpr napi_property_attributes kPropertyAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function", "External",
// and "Unknown" for every other type (BigInt among them).
std::string_view js_type_name(napi_valuetype type) noexcept;

// napi_typeof; a failure has an empty message.
NapiResult<napi_valuetype> type_of(napi_env env, napi_value value);

// Readers. Numbers follow the rules of napi_get_value_uint32/int32/double; a value of another
// type fails with that function's status (NumberExpected, BooleanExpected, StringExpected).
NapiResult<std::uint32_t> to_u32(napi_env env, napi_value value);
NapiResult<std::int32_t> to_i32(napi_env env, napi_value value);
NapiResult<double> to_f64(napi_env env, napi_value value);
NapiResult<bool> to_bool(napi_env env, napi_value value);
NapiResult<std::int64_t> to_i64(napi_env env, napi_value value);
// "Failed to convert the JavaScript value `<value>` to a UTF-8 string", naming the value itself
// for undefined, null, booleans and numbers, else its type.
NapiResult<std::string> to_string(napi_env env, napi_value value);

// The number failures read "Failed to convert a JavaScript <Type> value to <target>"; this reader
// takes the target's wording from the caller (to_f64 says "a floating-point number").
NapiResult<double> read_f64(napi_env env, napi_value value, std::string_view target);
// How a failed string conversion names the value: as to_string does, or by its type alone
// ("Failed to convert a JavaScript <Type> value to a UTF-8 string").
enum class StringFailureText { kValue, kType };
NapiResult<std::string> read_string(napi_env env, napi_value value, StringFailureText text);
// A Buffer (any ArrayBuffer view) copied out: "Failed to create reference from Buffer" or
// "Failed to get Buffer pointer and length".
NapiResult<std::vector<std::uint8_t>> to_bytes(napi_env env, napi_value value);
// An optional Buffer: undefined and null give absent.
NapiResult<std::optional<std::vector<std::uint8_t>>> to_optional_bytes(napi_env env, napi_value value);

// Makers.
NapiResult<napi_value> make_string(napi_env env, std::string_view text);
NapiResult<napi_value> make_u32(napi_env env, std::uint32_t value);
NapiResult<napi_value> make_i32(napi_env env, std::int32_t value);
NapiResult<napi_value> make_f64(napi_env env, double value);
NapiResult<napi_value> make_bool(napi_env env, bool value);
NapiResult<napi_value> make_null(napi_env env);
NapiResult<napi_value> make_undefined(napi_env env);
NapiResult<napi_value> make_buffer(napi_env env, std::span<const std::uint8_t> bytes);
// A new array made with its length, the strings set by index.
NapiResult<napi_value> make_string_array(napi_env env, std::span<const std::string_view> texts);

// A plain data property with the layer's attributes.
inline napi_property_descriptor value_property(const char* name, napi_value value) {
  return napi_property_descriptor{name, nullptr, nullptr, nullptr, nullptr, value, kPropertyAttributes, nullptr};
}

// A new object with the given properties defined in one call: "Failed to create object",
// "Failed to define properties".
NapiResult<napi_value> create_js_object(napi_env env, std::span<const napi_property_descriptor> properties);
inline NapiResult<napi_value> create_js_object(napi_env env, std::initializer_list<napi_property_descriptor> properties) {
  return create_js_object(env, std::span<const napi_property_descriptor>(properties.begin(), properties.size()));
}
// Sets one property: "Failed to set property".
NapiResult<void> set_property(napi_env env, napi_value object, const char* name, napi_value value);

// The `this` value and the first N arguments of a call; missing arguments read as undefined,
// extra ones are ignored. A failure of napi_get_cb_info carries the host's status and the text
// given (by default "Failed to initialize the function call").
inline constexpr std::string_view kCallInfoFailure = "Failed to initialize the function call";

template <std::size_t N>
struct CallArgs {
  napi_value this_value = nullptr;
  std::array<napi_value, N> args{};
  std::size_t count = 0;  // as the caller passed them
};

NapiResult<void> read_call_info(napi_env env, napi_callback_info info, napi_value* this_value, napi_value* args,
                                std::size_t capacity, std::size_t* count,
                                std::string_view failure_text = kCallInfoFailure);

template <std::size_t N>
NapiResult<CallArgs<N>> call_args(napi_env env, napi_callback_info info,
                                  std::string_view failure_text = kCallInfoFailure) {
  CallArgs<N> out;
  RING_CHECK(read_call_info(env, info, &out.this_value, out.args.data(), N, &out.count, failure_text));
  return out;
}

}  // namespace ring::napi
