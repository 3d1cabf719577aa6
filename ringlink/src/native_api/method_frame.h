// The frame of every asynchronous method of the JavaScript classes (RingScanner, the two
// transports, RingClient): on the JavaScript thread it reads the call, converts the arguments,
// unwraps `this` and holds it, creates the promise and its settle handle and starts the body on
// the task runtime; the body's outcome comes back through the settle handle and settles the
// promise on the JavaScript thread, where the hold on `this` ends.
//
//   NapiResult<ScanArgs> scan_args(napi_env, const napi::CallArgs<1>&);
//   asio::awaitable<MethodResult<std::monostate>> scan_body(std::shared_ptr<NativeRingScanner>, ScanArgs);
//   napi_callback scan = &async_method<NativeRingScanner, 1, ScanArgs, std::monostate, &scan_args, &scan_body,
//                                      &undefined_result, &binding_executor>;
//
// Failures before the promise exists (call information, arguments, `this`, the promise and its
// handle) are thrown; from then on every failure rejects. The body never touches JavaScript: its
// arguments are native copies (a Buffer's bytes are copied during conversion), and it reaches
// JavaScript only through the settle handle. A body that ends abnormally (an exception escapes
// it) rejects with "GenericFailure" and the exception's text ("Panic in async function" when it
// has none). A pending promise keeps the host's event loop alive (the settle handle is strong).
//
// A body is a coroutine: called on the JavaScript thread it only builds its frame (its arguments
// moved in), and it runs on the task runtime. It is driven by a coroutine that depends on the
// body's end type alone, so a class of a hundred methods compiles a handful of those, not a
// hundred. A body may end with a hold beside its result (HeldUntilSettled): the frame drops it
// only once the promise is settled.
#pragma once

#include <node_api.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "napi/classes.h"
#include "napi/error.h"
#include "napi/value.h"
#include "ring-core/src/async/spawn.h"
#include "ring-core/src/util/result.h"

namespace ring {

using napi::CodedError;

// What a body ends with: its value, or the coded error its promise is rejected with.
template <class R>
using MethodResult = Result<R, CodedError>;

// What a body ends with when it holds something that another call waits for (the report of the
// client's DFU slot, which `close` waits on): its result and that hold. The frame hands the hold
// over with the result and lets it go only once the result has settled the promise on the
// JavaScript thread (or was dropped with the environment), so that the waiting call's promise
// settles after this one. Held is move-only or copyable, and may be destroyed on any thread.
template <class R, class Held>
struct HeldUntilSettled {
  MethodResult<R> result;
  Held held;
};

// The call-information failure of the method frame.
inline constexpr std::string_view kMethodCallFailure = "Failed to initialize napi function call.";
inline constexpr std::string_view kPanicText = "Panic in async function";

// The success value of a body, turned into JavaScript on the JavaScript thread.
class Settlement {
 public:
  virtual ~Settlement() = default;
  virtual napi::NapiResult<napi_value> value(napi_env env) = 0;
};

// A body's outcome on its way to the JavaScript thread (native data only), with what the body
// holds until its promise is settled (HeldUntilSettled).
struct MethodOutcome {
  std::unique_ptr<Settlement> success;
  std::optional<CodedError> failure;
  std::shared_ptr<void> held;
};

// The settle side of one call's promise: the deferred, a threadsafe function (resource name
// "napi_resolve_deferred") whose JavaScript-thread step settles it, and the hold on `this`.
// If the environment shuts down first, its clean-up hook releases the function and the hold;
// the function's finaliser empties the handle, and an outcome that arrives later is dropped.
class SettleHandle {
 public:
  // JavaScript thread: the promise, the function (strong: a pending promise keeps the event loop
  // alive) and the clean-up hook. `this_ref` (count 1) and `native` are held until settlement.
  static napi::NapiResult<std::shared_ptr<SettleHandle>> create(napi_env env, napi::Reference this_ref,
                                                                std::shared_ptr<void> native, napi_value* promise);

  // Any thread, once: hands the outcome over without blocking. Its hold goes once the promise is
  // settled, or at once when the outcome cannot be handed over.
  void settle(MethodOutcome outcome);

  ~SettleHandle();

 private:
  SettleHandle() = default;
  static void call_js(napi_env env, napi_value, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);
  static void cleanup_hook(void* arg);
  // Ends the hold on `this` (JavaScript thread, at most once).
  void release_this_once(bool at_teardown);

  std::mutex lock_;
  napi_threadsafe_function function_ = nullptr;  // under lock_
  napi_env env_ = nullptr;
  napi_deferred deferred_ = nullptr;  // JavaScript thread
  napi_ref this_ref_ = nullptr;       // JavaScript thread
  std::shared_ptr<void> native_;      // JavaScript thread
  bool hook_installed_ = false;       // JavaScript thread
};

// Turns a body's success value into JavaScript.
template <class R>
using ToJsFunction = napi::NapiResult<napi_value> (*)(napi_env, R);

namespace detail {

template <class R>
class ValueSettlement final : public Settlement {
 public:
  ValueSettlement(R value, ToJsFunction<R> to_js) : value_(std::move(value)), to_js_(to_js) {}
  napi::NapiResult<napi_value> value(napi_env env) override { return to_js_(env, std::move(value_)); }

 private:
  R value_;
  ToJsFunction<R> to_js_;
};

// A body's end as the frame sees it: the result alone, or with a hold (HeldUntilSettled), which
// goes into the outcome.
template <class R>
MethodResult<R>&& take_result(MethodResult<R>& ended, MethodOutcome&) {
  return std::move(ended);
}
template <class R, class Held>
MethodResult<R>&& take_result(HeldUntilSettled<R, Held>& ended, MethodOutcome& outcome) {
  outcome.held = std::make_shared<Held>(std::move(ended.held));
  return std::move(ended.result);
}

template <class A>
struct AwaitableValue;
template <class V>
struct AwaitableValue<asio::awaitable<V>> {
  using type = V;
};
template <auto Body, class T, class Args>
using BodyEnd = typename AwaitableValue<std::invoke_result_t<decltype(Body), std::shared_ptr<T>, Args>>::type;

// Runs one call's body, which arrives as its coroutine not yet started, and settles with its
// outcome. One coroutine per end type (MethodResult<R> or HeldUntilSettled<R, Held>), however
// many methods share it.
template <class R, class End>
asio::awaitable<void> drive_method(std::shared_ptr<SettleHandle> handle, asio::awaitable<End> body,
                                   ToJsFunction<R> to_js) {
  MethodOutcome outcome;
  try {
    End ended = co_await std::move(body);
    MethodResult<R> result = take_result(ended, outcome);
    if (result) {
      outcome.success = std::make_unique<ValueSettlement<R>>(std::move(result).value(), to_js);
    } else {
      outcome.failure.emplace(std::move(result).error());
    }
  } catch (const std::exception& e) {
    outcome.failure.emplace(std::string(napi::status_name(napi_generic_failure)), e.what());
  } catch (...) {
    outcome.failure.emplace(std::string(napi::status_name(napi_generic_failure)), std::string(kPanicText));
  }
  handle->settle(std::move(outcome));
}

}  // namespace detail

// The result converter of bodies that resolve with nothing.
inline napi::NapiResult<napi_value> undefined_result(napi_env env, std::monostate) { return napi::make_undefined(env); }

// `Body` is a function of (std::shared_ptr<T>, Args) answering asio::awaitable<MethodResult<R>>
// or asio::awaitable<HeldUntilSettled<R, Held>>.
template <napi::NativeClass T, std::size_t N, class Args, class R,
          napi::NapiResult<Args> (*Convert)(napi_env, const napi::CallArgs<N>&), auto Body,
          napi::NapiResult<napi_value> (*ToJs)(napi_env, R)>
napi::NapiResult<napi_value> start_async_method(napi_env env, napi_callback_info info,
                                                const asio::any_io_executor& executor) {
  RING_TRY(call, napi::call_args<N>(env, info, kMethodCallFailure));
  RING_TRY(args, Convert(env, *call));
  RING_TRY(held, napi::hold_native_this<T>(env, call->this_value));
  std::shared_ptr<T> native = held->native;
  napi_value promise = nullptr;
  RING_TRY(handle, SettleHandle::create(env, std::move(held->this_ref), held->native, &promise));
  using End = detail::BodyEnd<Body, T, Args>;
  async::spawn(executor, detail::drive_method<R, End>(std::move(*handle), Body(std::move(native), std::move(args).value()),
                                                      ToJs));
  return promise;
}

// The Node-API callback of one asynchronous method: throws what fails before the promise exists
// (`Pending`: whether a JavaScript exception already pending is replaced or kept).
template <napi::NativeClass T, std::size_t N, class Args, class R,
          napi::NapiResult<Args> (*Convert)(napi_env, const napi::CallArgs<N>&), auto Body,
          napi::NapiResult<napi_value> (*ToJs)(napi_env, R), std::optional<asio::any_io_executor> (*Executor)(),
          napi::PendingException Pending = napi::PendingException::kReplace>
napi_value async_method(napi_env env, napi_callback_info info) {
  auto executor = Executor();
  if (!executor) {
    napi::throw_error(env, napi::StatusError(napi_generic_failure, "the task runtime is not running"), Pending);
    return nullptr;
  }
  auto promise = start_async_method<T, N, Args, R, Convert, Body, ToJs>(env, info, *executor);
  if (!promise) {
    napi::throw_error(env, promise.error(), Pending);
    return nullptr;
  }
  return *promise;
}

}  // namespace ring
