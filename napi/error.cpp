/*
 * Turns the binding layer's StatusError and CodedError into JavaScript Error objects, and throws
 * promises' rejections or exceptions with them. to_js_error builds each object through
 * make_js_error and with_cause, which calls back into to_js_error for every nested cause.
 * throw_error first asks make_room_for whether a pending exception may be replaced, then throws
 * the object, and falls back to throw_plain when building or throwing it fails. catch_exception
 * works the other way: it pulls a pending exception into a StatusError whose caught reference
 * to_js_error later hands back unchanged.
 */
#include "napi/error.h"

#include <array>

namespace ring::napi {

std::string_view status_name(napi_status status) noexcept {
  // The index is the numeric status value, counted from napi_ok as 0, so the order of these names
  // must follow the napi_status enumeration exactly.
  static constexpr std::array<std::string_view, 23> kNames = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  auto index = static_cast<std::size_t>(status);
  // The signed check comes first because a negative status cast to size_t becomes a huge index;
  // such a value, like any value from 23 up, yields "Unknown".
  if (static_cast<int>(status) < 0 || index >= kNames.size()) return "Unknown";
  return kNames[index];
}

// Builds the code string, then the message string, then the Error, and stops at the first failing
// step with a message naming that step, so no half-built Error is returned.
NapiResult<napi_value> make_js_error(napi_env env, std::string_view code, std::string_view message) {
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value error = nullptr;
  napi_status status = api().create_string_utf8(env, code.data(), code.size(), &code_value);
  if (status != napi_ok) return status_error(status, "Failed to create the error code string");
  status = api().create_string_utf8(env, message.data(), message.size(), &message_value);
  if (status != napi_ok) return status_error(status, "Failed to create the error message string");
  status = api().create_error(env, code_value, message_value, &error);
  if (status != napi_ok) return status_error(status, "Failed to create an Error object");
  return error;
}

namespace {

template <class E>
NapiResult<napi_value> with_cause(napi_env env, napi_value error, const std::unique_ptr<E>& cause) {
  // Without a cause the error is returned as made. Otherwise the cause goes through the matching
  // to_js_error overload, so a chain nests as cause.cause; a failure anywhere in the chain
  // replaces the outer error.
  if (!cause) return error;
  auto cause_value = to_js_error(env, *cause);
  if (!cause_value) return cause_value;
  napi_status status = api().set_named_property(env, error, "cause", *cause_value);
  if (status != napi_ok) return status_error(status, "Failed to set property");
  return error;
}

// A Node-API call that failed may have left the engine's own exception pending (reading a
// property of null, for one). The error that reports the failure replaces it, unless the failure
// is that very exception (napi_pending_exception), which then propagates unchanged.
// With PendingException::kKeep a pending exception always stays.
bool make_room_for(napi_env env, napi_status status, PendingException policy) {
  bool pending = false;
  // If the pending check itself fails, or nothing is pending, the throw goes ahead.
  if (api().is_exception_pending(env, &pending) != napi_ok || !pending) return true;
  if (policy == PendingException::kKeep || status == napi_pending_exception) return false;
  napi_value discarded = nullptr;
  // The older exception is cleared and dropped; if clearing fails, the caller throws nothing and
  // whatever is pending stays.
  return api().get_and_clear_last_exception(env, &discarded) == napi_ok;
}

// This is the last resort when no Error object could be made or thrown. napi_throw_error takes
// NUL-terminated strings, so the string_view code is copied into a std::string first.
void throw_plain(napi_env env, std::string_view code, const std::string& message) {
  std::string code_text(code);
  api().throw_error(env, code_text.c_str(), message.c_str());
}

}  // namespace

NapiResult<napi_value> to_js_error(napi_env env, const StatusError& error) {
  // A caught exception comes back as the very same JavaScript value. If its reference no longer
  // yields a value, a fresh Error is built from the status name and the message instead.
  if (error.caught) {
    if (napi_value value = error.caught.value()) return value;
  }
  auto made = make_js_error(env, error.code(), error.message);
  if (!made) return made;
  return with_cause(env, *made, error.cause);
}

NapiResult<napi_value> to_js_error(napi_env env, const CodedError& error) {
  auto made = make_js_error(env, error.code, error.message);
  if (!made) return made;
  return with_cause(env, *made, error.cause);
}

CodedError status_coded(StatusError error) {
  return CodedError(std::string(error.code()), std::move(error.message));
}

void throw_error(napi_env env, const StatusError& error, PendingException pending) {
  // A StatusError holding a caught exception is passed as napi_ok, so under kReplace a newer
  // pending exception is cleared and the caught one is thrown again. Without a caught value, a
  // status of napi_pending_exception leaves the pending exception in place and throws nothing.
  if (!make_room_for(env, error.caught ? napi_ok : error.status, pending)) return;
  auto value = to_js_error(env, error);
  if (value && api().throw_value(env, *value) == napi_ok) return;
  throw_plain(env, error.code(), error.message);
}

void throw_error(napi_env env, const CodedError& error, PendingException pending) {
  // A CodedError never stands for a pending exception, so napi_ok lets kReplace clear one.
  if (!make_room_for(env, napi_ok, pending)) return;
  auto value = to_js_error(env, error);
  if (value && api().throw_value(env, *value) == napi_ok) return;
  throw_plain(env, error.code, error.message);
}

NapiResult<void> reject(napi_env env, Deferred& deferred, const CodedError& error) {
  RING_TRY(value, to_js_error(env, error));
  // Deferred::reject clears its handle before calling the host, so after this call pending() is
  // false even when the status reports a failure.
  return check(deferred.reject(env, *value), "Failed to reject promise");
}

NapiResult<void> reject(napi_env env, Deferred& deferred, const StatusError& error) {
  RING_TRY(value, to_js_error(env, error));
  return check(deferred.reject(env, *value), "Failed to reject promise");
}

StatusError catch_exception(napi_env env, napi_status status, std::string message) {
  bool pending = false;
  // When the check fails or nothing is pending, the given status and message are kept as they are.
  if (api().is_exception_pending(env, &pending) != napi_ok || !pending) {
    return StatusError(status, std::move(message));
  }
  napi_value exception = nullptr;
  if (api().get_and_clear_last_exception(env, &exception) != napi_ok) return StatusError(status, std::move(message));
  // The status becomes napi_pending_exception whatever was passed in. The exception is held by a
  // strong reference with count 1, so it lives until it is thrown again or the error is destroyed
  // and the Reference deletes it.
  StatusError error(napi_pending_exception, std::move(message));
  Reference::create(env, exception, 1, &error.caught);
  return error;
}

}  // namespace ring::napi
