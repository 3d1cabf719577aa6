// Error values of the binding layer and their JavaScript form.
//
// StatusError: a Node-API status, a message, an optional cause and optionally the JavaScript
// exception value it was made from. CodedError: a text code and a message. Both become
// JavaScript `Error` objects with a string property `code` (the status name for a StatusError).
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

#include "napi/handles.h"
#include "ring-core/src/util/result.h"

namespace ring::napi {

// The name of a Node-API status ("Ok", "InvalidArg", ... "NoExternalBuffersAllowed"); every
// value of 23 or more is "Unknown".
std::string_view status_name(napi_status status) noexcept;

struct StatusError {
  napi_status status = napi_generic_failure;
  std::string message;
  std::unique_ptr<StatusError> cause;
  // The JavaScript exception this error was caught from; thrown again as it is. Only on the
  // JavaScript thread.
  Reference caught;

  StatusError(napi_status s, std::string m) : status(s), message(std::move(m)) {}
  StatusError(StatusError&&) noexcept = default;
  StatusError& operator=(StatusError&&) noexcept = default;

  std::string_view code() const noexcept { return status_name(status); }
};

struct CodedError {
  std::string code;
  std::string message;
  std::unique_ptr<CodedError> cause;

  CodedError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
  CodedError(CodedError&&) noexcept = default;
  CodedError& operator=(CodedError&&) noexcept = default;
};

template <class T>
using NapiResult = Result<T, StatusError>;

inline Err<StatusError> status_error(napi_status status, std::string message) {
  return Err<StatusError>{StatusError(status, std::move(message))};
}

// ok when the status is ok, else a StatusError with the status and the message.
inline NapiResult<void> check(napi_status status, std::string_view message) {
  if (status == napi_ok) return ok_v;
  return status_error(status, std::string(message));
}

// A JavaScript Error with the message and the string property `code` (napi_create_error).
NapiResult<napi_value> make_js_error(napi_env env, std::string_view code, std::string_view message);
// The JavaScript form of each error; a cause becomes the property `cause`; a StatusError that
// holds a caught value gives that value.
NapiResult<napi_value> to_js_error(napi_env env, const StatusError& error);
NapiResult<napi_value> to_js_error(napi_env env, const CodedError& error);

// A StatusError as a CodedError: the status name as code and the same message; the cause and a
// caught value are dropped.
CodedError status_coded(StatusError error);

// What a throw does with a JavaScript exception that is already pending.
enum class PendingException {
  // The thrown error replaces it, unless the error reports that very exception (its status is
  // napi_pending_exception), which then propagates unchanged.
  kReplace,
  // It is thrown again as it is and the error is dropped.
  kKeep,
};

// Throws the error in JavaScript. When its object cannot be made, a plain Error with the same
// code and message is thrown instead.
void throw_error(napi_env env, const StatusError& error, PendingException pending = PendingException::kReplace);
void throw_error(napi_env env, const CodedError& error, PendingException pending = PendingException::kReplace);

// Rejects the promise with the error's JavaScript form.
NapiResult<void> reject(napi_env env, Deferred& deferred, const CodedError& error);
NapiResult<void> reject(napi_env env, Deferred& deferred, const StatusError& error);

// Takes the pending JavaScript exception into a StatusError (status napi_pending_exception)
// that rethrows it; without one, a StatusError with `status` and `message`.
StatusError catch_exception(napi_env env, napi_status status, std::string message);

}  // namespace ring::napi
