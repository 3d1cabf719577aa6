// The JavaScript errors of ringlink: ring error codes, conversions of ring and Node-API errors
// into coded errors, link failures of the transport classes, the live-RSSI refusal and the
// failure of handing a value to a JavaScript callback.
#pragma once

#include <node_api.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "napi/error.h"
#include "ring-core/src/protocol/errors.h"

namespace ring {

using napi::CodedError;
using napi::StatusError;

namespace js_error {

// The JavaScript code of each RingErrorKind, by the kind's value.
inline constexpr std::array<std::string_view, 9> ERROR_CODE_NAMES = {
    "ERR_RING_TIMEOUT",         "ERR_RING_CANCELLED",        "ERR_RING_STATE_CONFLICT",
    "ERR_RING_PROTOCOL_MISMATCH", "ERR_RING_DEVICE_FAILURE", "ERR_RING_INVALID_ARGUMENT",
    "ERR_RING_DATA_INTEGRITY",  "ERR_RING_INTERNAL",         "ERR_RING_TRANSPORT",
};

std::string_view error_code_name(RingErrorKind kind);

CodedError with_code(std::string_view code, std::string_view message);

// A failure takes its kind's code, an argument error ERR_RING_INVALID_ARGUMENT, a transport
// error ERR_RING_TRANSPORT; the message is the error's display.
CodedError from_ring_error(RingError error);

// InvalidArg gives ERR_RING_INVALID_ARGUMENT, Closing ERR_RING_CANCELLED, every other status its
// name; the message is kept, cause and caught value are dropped.
CodedError from_napi_error(StatusError error);

// The failures of the RingClient method bodies, as the bodies return them: a RingError or a
// Node-API error converted as above.
inline Err<CodedError> ring_failure(RingError error) { return Err<CodedError>{from_ring_error(std::move(error))}; }
inline Err<CodedError> napi_failure(StatusError error) { return Err<CodedError>{from_napi_error(std::move(error))}; }

// The errors of the scanner class: the status name as code, the message kept; a failure of the
// ring or the link is GenericFailure with the error's display.
CodedError status_coded(napi_status status, std::string message);
template <class E>
CodedError generic_coded(const E& error) {
  return status_coded(napi_generic_failure, error.to_string());
}

// A link failure of the transport classes: StatusError GenericFailure with the display of the
// TransportError.
StatusError generic_failure(const TransportError& error);
template <class T>
napi::NapiResult<T> generic_failure(Result<T, TransportError> result) {
  if (!result.ok()) return Err<StatusError>{generic_failure(result.error())};
  if constexpr (std::is_void_v<T>) {
    return ok_v;
  } else {
    return std::move(result).value();
  }
}

}  // namespace js_error

inline constexpr std::string_view kLiveRssiUnsupported =
    "underlying transport does not support live RSSI; use the last advertised RSSI";

// A promise already rejected with code "Unsupported" (JavaScript thread).
napi::NapiResult<napi_value> reject_live_rssi(napi_env env);

// The failure of handing one value to a JavaScript callback through its threadsafe function.
struct CallbackError {
  enum class Variant { AudioQueueFull, ListenerQueueFull, EnvironmentClosing, CallFailed };

  Variant variant;
  std::string callback;  // ListenerQueueFull, CallFailed
  napi_status status = napi_ok;  // CallFailed

  static CallbackError audio_queue_full() { return {Variant::AudioQueueFull, {}, napi_ok}; }
  static CallbackError listener_queue_full(std::string callback) {
    return {Variant::ListenerQueueFull, std::move(callback), napi_ok};
  }
  static CallbackError environment_closing() { return {Variant::EnvironmentClosing, {}, napi_ok}; }
  static CallbackError call_failed(std::string callback, napi_status status) {
    return {Variant::CallFailed, std::move(callback), status};
  }

  std::string to_string() const;
  bool operator==(const CallbackError&) const = default;
};

}  // namespace ring
