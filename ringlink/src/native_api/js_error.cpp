/*
 * Turns ring failures, Node-API statuses and callback hand-off failures into coded errors or text,
 * and builds the live-RSSI promise that is already rejected. from_ring_error and from_napi_error
 * both pick a code and then go through with_code, which copies the code and the message into owned
 * strings.
 */
#include "ringlink/src/native_api/js_error.h"

#include "napi/value.h"

namespace ring {
namespace js_error {

// at() throws std::out_of_range for any kind whose value is 9 or more, instead of reading past the
// table.
std::string_view error_code_name(RingErrorKind kind) {
  return ERROR_CODE_NAMES.at(static_cast<std::size_t>(kind));
}

CodedError with_code(std::string_view code, std::string_view message) {
  return CodedError(std::string(code), std::string(message));
}

CodedError from_ring_error(RingError error) {
  std::string_view code;
  if (const auto* failure = error.as_failure()) {
    code = error_code_name(failure->kind);
  } else if (error.is_argument()) {
    code = error_code_name(RingErrorKind::InvalidArgument);
  } else {
    code = error_code_name(RingErrorKind::Transport);
  }
  return with_code(code, error.to_string());
}

// Only two statuses get ring codes. For example, napi_closing gives ERR_RING_CANCELLED, while
// napi_generic_failure keeps its own status name as the code.
CodedError from_napi_error(StatusError error) {
  std::string_view code;
  switch (error.status) {
    case napi_invalid_arg: code = error_code_name(RingErrorKind::InvalidArgument); break;
    case napi_closing: code = error_code_name(RingErrorKind::Cancelled); break;
    default: code = napi::status_name(error.status); break;
  }
  return with_code(code, error.message);
}

CodedError status_coded(napi_status status, std::string message) {
  return CodedError{std::string(napi::status_name(status)), std::move(message)};
}

StatusError generic_failure(const TransportError& error) {
  return StatusError(napi_generic_failure, error.to_string());
}

}  // namespace js_error

// The promise is rejected before it is returned, so the caller gets a rejection that has already
// settled. If creating or rejecting it fails, a StatusError with that step's status is returned
// instead.
napi::NapiResult<napi_value> reject_live_rssi(napi_env env) {
  CodedError error = js_error::with_code("Unsupported", kLiveRssiUnsupported);
  napi::Deferred deferred;
  napi_value promise = nullptr;
  napi_status status = napi::Deferred::create(env, &deferred, &promise);
  if (status != napi_ok) return napi::status_error(status, "Failed to create promise");
  auto rejected = napi::reject(env, deferred, error);
  if (!rejected) return napi::status_error(rejected.error().status, "Failed to reject promise");
  return promise;
}

// For example, CallFailed with callback "battery" gives "battery callback failed: " followed by
// the name of its status.
std::string CallbackError::to_string() const {
  switch (variant) {
    case Variant::AudioQueueFull: return "audio callback queue full";
    case Variant::ListenerQueueFull: return callback + " callback queue full";
    case Variant::EnvironmentClosing: return "callback environment closing";
    case Variant::CallFailed: return callback + " callback failed: " + std::string(napi::status_name(status));
  }
  // Every enumerator returns inside the switch, so this line is reached only by a variant value
  // outside the enum.
  return {};
}

}  // namespace ring
