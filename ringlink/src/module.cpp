// Entry of the ring module. The host calls napi_register_module_v1 once per environment; the
// classes and module functions were recorded when the library was loaded. Registration builds
// the module's task runtime, and the environment's clean-up shuts it down.
#include <node_api.h>

#include "napi/module.h"
#include "ringlink/src/native_api/runtime.h"

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  static const ring::napi::ModuleHooks kHooks{&ring::start_binding_runtime, &ring::stop_binding_runtime};
  return ring::napi::register_module(env, exports, kHooks);
}
