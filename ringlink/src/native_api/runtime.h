// The task runtime of ringlink: built when the module registers in its first environment and
// shut down when the last environment cleans up. Every asynchronous method body and background
// task of the module runs on it.
#pragma once

#include <node_api.h>

#include <optional>

#include <asio/any_io_executor.hpp>

#include "napi/error.h"

namespace ring {

// The runtime's executor; nothing while no environment has the module registered.
std::optional<asio::any_io_executor> binding_executor();

// Registration and clean-up of one environment (the module's hooks).
napi::NapiResult<void> start_binding_runtime(napi_env env);
void stop_binding_runtime(napi_env env);

}  // namespace ring
