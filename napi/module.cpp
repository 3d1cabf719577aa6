/*
 * Keeps one EnvData per napi_env in a process-wide map guarded by a mutex, and runs module
 * registration and shutdown around it. register_into runs the on_register hook, creates the
 * environment's state, defines the registered classes and functions on exports and installs the
 * clean-up hook; a failure after the state exists removes it again. The clean-up hook marks the
 * state closing, runs on_cleanup, then removes the state. register_module loads the host table
 * first and turns any failure into a JavaScript throw.
 */
#include "napi/module.h"

#include <mutex>

#include "napi/classes.h"
#include "napi/env_data.h"

namespace ring::napi {
namespace detail {
namespace {

struct EnvRegistry {
  std::mutex lock;
  std::map<napi_env, std::unique_ptr<EnvData>> envs;
};

EnvRegistry& env_registry() {
  static EnvRegistry registry;
  return registry;
}

}  // namespace

EnvData& env_data(napi_env env) {
  auto& registry = env_registry();
  std::lock_guard guard(registry.lock);
  // operator[] inserts an empty slot for an unknown environment, so the first call creates the
  // state; the returned reference stays usable until take_env_data removes the entry.
  auto& slot = registry.envs[env];
  if (!slot) slot = std::make_unique<EnvData>();
  return *slot;
}

EnvData* find_env_data(napi_env env) {
  auto& registry = env_registry();
  std::lock_guard guard(registry.lock);
  auto it = registry.envs.find(env);
  return it == registry.envs.end() ? nullptr : it->second.get();
}

// Moves the state out before erasing, so the caller's unique_ptr destroys it; callers that drop
// the result destroy it at once.
std::unique_ptr<EnvData> take_env_data(napi_env env) {
  auto& registry = env_registry();
  std::lock_guard guard(registry.lock);
  auto it = registry.envs.find(env);
  if (it == registry.envs.end()) return nullptr;
  auto data = std::move(it->second);
  registry.envs.erase(it);
  return data;
}

}  // namespace detail

namespace {

void cleanup_hook(void* arg) { run_environment_cleanup(static_cast<napi_env>(arg)); }

}  // namespace

NapiResult<void> register_into(napi_env env, napi_value exports, const ModuleHooks& hooks) {
  if (hooks.on_register) {
    auto started = hooks.on_register(env);
    // A refusing on_register returns before any state exists, so nothing needs undoing.
    if (!started) return started;
  }
  auto& data = detail::env_data(env);
  data.on_cleanup = hooks.on_cleanup;
  auto defined = define_registered(env, exports);
  if (!defined) {
    // Dropping the returned state undoes the env_data call above.
    detail::take_env_data(env);
    return defined;
  }
  napi_status status = api().add_env_cleanup_hook(env, &cleanup_hook, env);
  if (status != napi_ok) {
    detail::take_env_data(env);
    return status_error(status, "Failed to install the environment clean-up hook");
  }
  return ok_v;
}

napi_value register_module(napi_env env, napi_value exports, const ModuleHooks& hooks) {
  load_host_api();
  auto registered = register_into(env, exports, hooks);
  if (!registered) {
    throw_error(env, registered.error());
    return nullptr;
  }
  return exports;
}

bool environment_closing(napi_env env) {
  auto* data = detail::find_env_data(env);
  // A removed environment also counts as closing, so the answer stays true after
  // run_environment_cleanup.
  return data == nullptr || data->closing;
}

void run_environment_cleanup(napi_env env) {
  auto* data = detail::find_env_data(env);
  if (!data) return;
  // Set before on_cleanup so the hook already sees environment_closing return true.
  data->closing = true;
  if (data->on_cleanup) data->on_cleanup(env);
  // The constructor references go with the state.
  detail::take_env_data(env);
}

}  // namespace ring::napi
