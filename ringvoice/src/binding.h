// The binding conventions that both voice classes follow, on top of the shared Node-API layer:
// argument fetch, conversions of numbers and option records, errors with a `code`, the class
// definition with methods and getters, and Int16Array samples in and out.
//
// Everything runs synchronously on the JavaScript thread; no call of the module runs JavaScript
// (a getter on an options object aside), so the native objects need no lock.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "napi/error.h"
#include "napi/handles.h"
#include "napi/value.h"

namespace ring::voice_js {

// An error on its way to JavaScript: an Error object with `message` and the string `code`.
struct JsError {
  std::string code;
  std::string message;

  JsError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  JsError(napi::StatusError e)  // NOLINT: every layer failure converts
      : code(e.code()), message(std::move(e.message)) {}
};

template <class T>
using JsResult = Result<T, JsError>;

// A result of the shared layer as a result of this module.
template <class T>
JsResult<T> lift(napi::NapiResult<T> result) {
  if (!result) return Err{std::move(result).error()};
  return std::move(result).value();
}

#define RINGVOICE_TRY(name, expr) \
  auto name = (expr);             \
  if (!name) return ::ring::Err { std::move(name).error() }

// Throws the error, unless a JavaScript exception is already pending: that one is thrown in its
// place and the module's error is dropped.
void throw_js(napi_env env, const JsError& error);

// Adapts `JsResult<napi_value> body(env, info)` into a napi_callback.
template <JsResult<napi_value> (*Body)(napi_env, napi_callback_info)>
napi_value callback(napi_env env, napi_callback_info info) {
  auto result = Body(env, info);
  if (!result) {
    throw_js(env, result.error());
    return nullptr;
  }
  return *result;
}

// `this` and the first N arguments; missing ones read as undefined, extra ones are ignored.
template <std::size_t N>
struct Args {
  napi_value self = nullptr;
  std::array<napi_value, N> at{};
};

JsResult<void> fetch_call(napi_env env, napi_callback_info info, napi_value* self, napi_value* args, std::size_t n);

template <std::size_t N>
JsResult<Args<N>> fetch_args(napi_env env, napi_callback_info info) {
  Args<N> out;
  RINGVOICE_TRY(fetched, fetch_call(env, info, &out.self, out.at.data(), N));
  return out;
}

// Number conversions as napi_get_value_double / _uint32 / _int64 read them; a value of another
// type fails with the host's status ("NumberExpected") and a message naming both types.
JsResult<double> to_f64(napi_env env, napi_value value);
JsResult<std::uint32_t> to_u32(napi_env env, napi_value value);
JsResult<std::int64_t> to_i64(napi_env env, napi_value value);
JsResult<std::string> to_utf8(napi_env env, napi_value value);

// An options argument: absent for undefined and null, else the object to read fields from.
JsResult<std::optional<napi_value>> options_object(napi_env env, napi_value value);

// One field of an options record: absent when undefined (or missing), else converted; a
// conversion failure gets " on <record>.<field>" after its message.
template <class T>
using Converter = JsResult<T> (*)(napi_env, napi_value);

JsResult<std::optional<napi_value>> read_field_value(napi_env env, napi_value object, std::string_view record,
                                                     const char* field);
std::string field_suffix(std::string_view record, std::string_view field);

template <class T>
JsResult<std::optional<T>> read_field(napi_env env, napi_value object, std::string_view record, const char* field,
                                      Converter<T> convert) {
  RINGVOICE_TRY(value, read_field_value(env, object, record, field));
  if (!value->has_value()) return std::optional<T>{};
  auto converted = convert(env, **value);
  if (!converted) {
    JsError error = std::move(converted).error();
    error.message += field_suffix(record, field);
    return Err{std::move(error)};
  }
  return std::optional<T>(std::move(converted).value());
}

// Results.
JsResult<napi_value> make_f64(napi_env env, double value);
JsResult<napi_value> make_u32(napi_env env, std::uint32_t value);
JsResult<napi_value> make_bool(napi_env env, bool value);
JsResult<napi_value> make_string(napi_env env, std::string_view text);
JsResult<napi_value> make_null(napi_env env);
JsResult<napi_value> make_undefined(napi_env env);

// Samples of an Int16Array argument, read in place (its byte offset honoured). The reference
// keeps the array for the length of the call.
struct Int16Samples {
  napi::Reference hold;
  std::span<const std::int16_t> samples;
};
// "Failed to create reference from TypedArray", "Get TypedArray info failed" (host status),
// "Expected Int16Array, got <Kind>Array" (InvalidArg).
JsResult<Int16Samples> read_int16_array(napi_env env, napi_value value);
// "Int8", "Uint8", ..., "Float64"; "Unknown" for the BigInt arrays and anything else.
std::string_view typed_array_kind(napi_typedarray_type type);

// A new Int16Array that takes the samples over without a copy (an external ArrayBuffer freed by
// its finaliser), or over a copy when the host refuses external buffers; an empty result views a
// new ArrayBuffer of length 0.
JsResult<napi_value> make_int16_array(napi_env env, std::vector<std::int16_t> samples);

// Classes. Each class is recorded when the library is loaded and defined on `exports` at
// registration: napi_define_class gives the constructor, then the members are defined on the
// prototype in the given order, each writable (methods only), enumerable and configurable.
struct Member {
  const char* name;
  napi_callback method = nullptr;  // a method ...
  napi_callback getter = nullptr;  // ... or an accessor with a getter and no setter
};
inline Member method(const char* name, napi_callback cb) { return {name, cb, nullptr}; }
inline Member getter(const char* name, napi_callback cb) { return {name, nullptr, cb}; }

struct ClassRegistration {
  ClassRegistration(const char* js_name, napi_callback constructor, std::initializer_list<Member> members);
};

// Defines every recorded class on `exports` under its name.
napi::NapiResult<void> define_classes(napi_env env, napi_value exports);

}  // namespace ring::voice_js
