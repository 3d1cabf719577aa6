// The rows of the RingClient class: each method is one row naming its JavaScript name, its
// argument kinds, its body and its result kind; the frame (method_frame.h) does the rest.
//
//   client_method<result::U32, &get_battery_body>("getBattery")
//   client_method<result::Undefined, &connect_body, arg::String>("connect")
//
// The body takes the native object and a std::tuple of the converted arguments, in declaration
// order, and ends with its result kind's native value or a coded error. The declared argument
// count is the number of kinds; arguments are converted first to last and the first failure is
// thrown (before `this` is looked at, so a bad argument on a bad `this` reports the argument).
// A JavaScript exception already pending when a frame error is thrown (a throwing getter, say)
// is what the caller sees.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "napi/classes.h"
#include "napi/external.h"
#include "napi/value.h"
#include "ringlink/src/native_api/callbacks.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/method_frame.h"
#include "ringlink/src/native_api/runtime.h"

namespace ring::client_rows {

// ---- Argument kinds --------------------------------------------------------------------------
namespace arg {

struct Number {  // a 64-bit float, as passed (bodies narrow it)
  using type = double;
  static napi::NapiResult<type> read(napi_env env, napi_value v) { return napi::to_f64(env, v); }
};
struct I32 {
  using type = std::int32_t;
  static napi::NapiResult<type> read(napi_env env, napi_value v) { return napi::to_i32(env, v); }
};
struct U32 {
  using type = std::uint32_t;
  static napi::NapiResult<type> read(napi_env env, napi_value v) { return napi::to_u32(env, v); }
};
struct Bool {
  using type = bool;
  static napi::NapiResult<type> read(napi_env env, napi_value v) { return napi::to_bool(env, v); }
};
struct String {
  using type = std::string;
  static napi::NapiResult<type> read(napi_env env, napi_value v) { return napi::to_string(env, v); }
};
struct Bytes {  // a Buffer's bytes, copied here so that the body never touches JavaScript
  using type = std::vector<std::uint8_t>;
  static napi::NapiResult<type> read(napi_env env, napi_value v) { return napi::to_bytes(env, v); }
};
struct Function {  // a weak threadsafe function, queue limit 64
  using type = std::shared_ptr<ListenerSlot>;
  static napi::NapiResult<type> read(napi_env env, napi_value v) {
    auto slot = std::make_shared<ListenerSlot>("callback");
    RING_CHECK(slot->set(env, v));
    return slot;
  }
};
// `undefined` or `null`: absent; anything else as K.
template <class K>
struct Optional {
  using type = std::optional<typename K::type>;
  static napi::NapiResult<type> read(napi_env env, napi_value v) {
    RING_TRY(kind, napi::type_of(env, v));
    if (*kind == napi_undefined || *kind == napi_null) return type{};
    RING_TRY(value, K::read(env, v));
    return type{std::move(value).value()};
  }
};

}  // namespace arg

// ---- Result kinds ----------------------------------------------------------------------------
namespace result {

struct Undefined {
  using type = std::monostate;
  static napi::NapiResult<napi_value> to_js(napi_env env, type) { return napi::make_undefined(env); }
};
struct Boolean {
  using type = bool;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) { return napi::make_bool(env, v); }
};
struct U32 {
  using type = std::uint32_t;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) { return napi::make_u32(env, v); }
};
struct F64 {
  using type = double;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) { return napi::make_f64(env, v); }
};
struct String {
  using type = std::string;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) { return napi::make_string(env, v); }
};
struct Buffer {
  using type = std::vector<std::uint8_t>;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) { return napi::make_owned_buffer(env, std::move(v)); }
};
struct Json {
  using type = nlohmann::json;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) { return json_to_js(env, v); }
};
struct JsonOrNull {
  using type = std::optional<nlohmann::json>;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) {
    if (!v) return napi::make_null(env);
    return json_to_js(env, *v);
  }
};
struct JsonArray {
  using type = std::vector<nlohmann::json>;
  static napi::NapiResult<napi_value> to_js(napi_env env, type v) { return json_to_js(env, nlohmann::json(std::move(v))); }
};

}  // namespace result

// ---- Rows ------------------------------------------------------------------------------------

template <std::size_t N, class... Kinds>
napi::NapiResult<std::tuple<typename Kinds::type...>> convert_args(napi_env env, const napi::CallArgs<N>& call) {
  static_assert(N == sizeof...(Kinds));
  std::tuple<std::optional<typename Kinds::type>...> read;
  std::optional<napi::StatusError> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if (failure) return;
      using Kind = std::tuple_element_t<J, std::tuple<Kinds...>>;
      auto value = Kind::read(env, call.args[J]);
      if (!value) {
        failure.emplace(std::move(value).error());
        return;
      }
      std::get<J>(read).emplace(std::move(value).value());
    };
    (void)one;  // no arguments: never called
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::index_sequence_for<Kinds...>{});
  if (failure) return Err<napi::StatusError>{std::move(*failure)};
  return std::apply([](auto&... v) { return std::tuple<typename Kinds::type...>(std::move(*v)...); }, read);
}

template <class Result, auto Body, class... Kinds>
napi::PropertyDescriptor client_method(const char* name) {
  using Args = std::tuple<typename Kinds::type...>;
  constexpr std::size_t kCount = sizeof...(Kinds);
  return napi::PropertyDescriptor{
      name, &async_method<NativeRingClientApi, kCount, Args, typename Result::type, &convert_args<kCount, Kinds...>,
                          Body, &Result::to_js, &binding_executor, napi::PendingException::kKeep>};
}

}  // namespace ring::client_rows
