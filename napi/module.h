// The generic registration entry of a Node-API module and the per-environment state of the
// binding layer.
//
//   extern "C" __attribute__((visibility("default")))
//   napi_value napi_register_module_v1(napi_env env, napi_value exports) {
//     return ring::napi::register_module(env, exports, hooks);
//   }
#pragma once

#include <node_api.h>

#include <functional>

#include "napi/error.h"

namespace ring::napi {

struct ModuleHooks {
  // Runs once the table is loaded, before the classes are defined (a module's task runtime).
  std::function<NapiResult<void>(napi_env env)> on_register;
  // Runs in the environment's clean-up hook, while the environment shuts down.
  std::function<void(napi_env env)> on_cleanup;
};

// Registration: fills the table from the host (once per process), runs on_register, defines the
// registered classes and functions on `exports` and installs the environment clean-up hook.
// Returns `exports`; on failure throws the error in JavaScript and returns nullptr.
napi_value register_module(napi_env env, napi_value exports, const ModuleHooks& hooks = {});

// Registration without the host lookup (the table is already filled; tests).
NapiResult<void> register_into(napi_env env, napi_value exports, const ModuleHooks& hooks);

// True once the environment's clean-up hook has started (or for an unknown environment).
bool environment_closing(napi_env env);

// The clean-up hook itself (tests call it on a fake environment).
void run_environment_cleanup(napi_env env);

}  // namespace ring::napi
