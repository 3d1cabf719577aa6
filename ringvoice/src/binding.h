// The binding conventions that both voice classes follow, on top of the shared Node-API layer
// (napi/): argument fetch with this module's failure text, throws that leave a pending
// JavaScript exception in place, the native object behind each class, and Int16Array samples
// in and out. Conversions, option keys, result values and the class definition are the layer's.
//
// Everything runs synchronously on the JavaScript thread; no call of the module runs JavaScript
// (a getter on an options object aside), so the native objects need no lock.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "napi/callback.h"
#include "napi/classes.h"
#include "napi/error.h"
#include "napi/fields.h"
#include "napi/handles.h"
#include "napi/memory.h"
#include "napi/value.h"

namespace ring::voice_js {

// An error on its way to JavaScript: an Error object with `message` and the string `code`, either
// a Node-API status name or a code of the module's own.
using JsError = napi::CodedError;

template <class T>
using JsResult = Result<T, JsError>;

// Every failure of the shared layer carries its status name as code.
inline JsError js_error(napi::StatusError error) { return napi::status_coded(std::move(error)); }
inline JsError js_error(JsError error) { return error; }

// A result of the shared layer as a result of this module.
template <class T>
JsResult<T> lift(napi::NapiResult<T> result) {
  if (!result) return Err{js_error(std::move(result).error())};
  return std::move(result).value();
}

// RING_TRY with the failure passed up as this module's error.
#define RINGVOICE_TRY(name, expr) RING_TRY_MAP(name, expr, ::ring::voice_js::js_error)

// Adapts `JsResult<napi_value> body(env, info)` into a napi_callback. When a JavaScript
// exception is already pending, that one is thrown in place of the module's error.
template <auto Body>
inline constexpr napi_callback callback = &napi::js_callback<Body, napi::PendingException::kKeep>;

// `this` and the first N arguments; missing ones read as undefined, extra ones are ignored.
inline constexpr std::string_view kCallInfoFailure = "Failed to initialize napi function call.";

template <std::size_t N>
napi::NapiResult<napi::CallArgs<N>> fetch_args(napi_env env, napi_callback_info info) {
  return napi::call_args<N>(env, info, kCallInfoFailure);
}

// Conversions as napi_get_value_double and napi_get_value_string_utf8 read them; a value of
// another type fails with the host's status and a message naming both types. (Unsigned 32-bit
// and signed 64-bit integers are the layer's napi::to_u32 and napi::to_i64.)
napi::NapiResult<double> to_f64(napi_env env, napi_value value);
napi::NapiResult<std::string> to_utf8(napi_env env, napi_value value);

// One key of an options record into its optional field (the rules of napi/fields.h); the
// macro reads `#field` of `object` into `options.field` for the record `kOptionsRecord` and
// returns the failure from the enclosing function.
template <class T, class Convert>
napi::NapiResult<void> read_option(napi_env env, napi_value object, std::string_view record, const char* key,
                                   std::optional<T>& target, Convert convert) {
  RING_TRY(value, napi::read_optional_field<T>(env, object, record, key, convert));
  target = std::move(value).value();
  return ok_v;
}

#define RINGVOICE_READ_OPTION(options, field, convert) \
  RINGVOICE_TRY(field##_read, ::ring::voice_js::read_option(env, object, kOptionsRecord, #field, (options).field, convert))

// The native object behind an instance of a voice class: one core object of type Core, named
// Name for the unwrap text and the type tag.
template <std::size_t N>
struct NativeName {
  char text[N];
  constexpr NativeName(const char (&name)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

// Its native memory is reported to the garbage collector (napi/memory.h): after wrapping and
// after every call that may grow it; the finaliser gives it back.
template <class Core, NativeName Name>
struct Native {
  static constexpr std::string_view kNativeName{Name.text, sizeof(Name.text) - 1};
  explicit Native(Core c) : core(std::move(c)) {}
  Core core;
  napi::ExternalMemory memory;

  // The object and, when the core can tell, what it holds on the heap.
  std::size_t native_bytes() const {
    if constexpr (requires { core.native_bytes(); }) {
      return sizeof(Native) - sizeof(Core) + core.native_bytes();
    } else {
      return sizeof(Native);
    }
  }
  void report_memory(napi_env env) { memory.report(env, native_bytes()); }
};

// A constructor's last step: wraps a new native object around the core into `self`, reports
// its memory and answers `self`.
template <class N, class Core>
JsResult<napi_value> wrap_new_native(napi_env env, napi_value self, Core core) {
  auto native = std::make_shared<N>(std::move(core));
  N* object = native.get();
  RINGVOICE_TRY(wrapped, napi::wrap_native(env, self, std::move(native)));
  object->report_memory(env);
  return self;
}

// Samples of an Int16Array argument, read in place (its byte offset honoured). The reference
// keeps the array for the length of the call.
struct Int16Samples {
  napi::Reference hold;
  std::span<const std::int16_t> samples;
};
// "Failed to create reference from TypedArray", "Get TypedArray info failed" (host status),
// "Expected Int16Array, got <Kind>Array" (InvalidArg).
napi::NapiResult<Int16Samples> read_int16_array(napi_env env, napi_value value);
// "Int8", "Uint8", ..., "Float64"; "Unknown" for the BigInt arrays and anything else.
std::string_view typed_array_kind(napi_typedarray_type type);

// A new Int16Array that takes the samples over without a copy (an external ArrayBuffer freed by
// its finaliser, its bytes reported to the garbage collector meanwhile), or over a copy when the
// host refuses external buffers; an empty result views a new ArrayBuffer of length 0.
JsResult<napi_value> make_int16_array(napi_env env, std::vector<std::int16_t> samples);

}  // namespace ring::voice_js
