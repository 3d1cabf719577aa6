// Adapts a body that returns NapiResult<napi_value> (or Result<napi_value, CodedError>) into a
// napi_callback that throws the failure in JavaScript:
//   NapiResult<napi_value> scan_body(napi_env env, napi_callback_info info);
//   napi::FunctionRegistration kScan("scan", "scan", &napi::js_callback<&scan_body>);
// The second argument says what the throw does with an exception that is already pending.
#pragma once

#include <node_api.h>

#include "napi/error.h"

namespace ring::napi {

template <auto Body, PendingException Pending = PendingException::kReplace>
napi_value js_callback(napi_env env, napi_callback_info info) {
  auto result = Body(env, info);
  if (!result) {
    throw_error(env, result.error(), Pending);
    return nullptr;
  }
  return *result;
}

}  // namespace ring::napi
