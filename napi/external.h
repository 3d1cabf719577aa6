// Native results handed to JavaScript without a copy: the host's ArrayBuffer or Buffer takes
// over the native memory, frees it in its finaliser, and the bytes are reported to the garbage
// collector meanwhile (napi/memory.h). Where the host refuses external buffers
// (napi_no_external_buffers_allowed), the bytes are copied into memory the host owns.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <vector>

#include "napi/error.h"

namespace ring::napi {

// A new Int16Array over the samples. An empty result views a new ArrayBuffer of length 0.
// Failures: "Failed to create external ArrayBuffer", "Failed to create ArrayBuffer",
// "Failed to create Int16Array", each with the host's status.
NapiResult<napi_value> make_int16_array(napi_env env, std::vector<std::int16_t> samples);

// A new Buffer over the bytes; an empty result is a new empty Buffer.
// Failures: "Failed to create external Buffer", "Failed to create a Buffer".
NapiResult<napi_value> make_owned_buffer(napi_env env, std::vector<std::uint8_t> bytes);

}  // namespace ring::napi
