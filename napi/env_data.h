// Per-environment state of the binding layer (internal).
#pragma once

#include <node_api.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "napi/handles.h"

namespace ring::napi::detail {

struct EnvData {
  std::map<std::string, Reference, std::less<>> constructors;  // by native name
  std::function<void(napi_env)> on_cleanup;
  bool closing = false;
};

// The environment's state, created on first use. Only on that environment's JavaScript thread.
EnvData& env_data(napi_env env);
EnvData* find_env_data(napi_env env);
// Removes and returns the environment's state.
std::unique_ptr<EnvData> take_env_data(napi_env env);

}  // namespace ring::napi::detail
