// Entry of the voice module. The host calls napi_register_module_v1 once per environment; the
// two classes were recorded when the library was loaded. The module starts no thread and runs
// no task runtime: all its work happens inside the host's calls on the JavaScript thread.
#include <node_api.h>

#include "napi/module.h"
#include "ringvoice/src/binding.h"

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  ring::napi::ModuleHooks hooks;
  hooks.on_register = [exports](napi_env e) { return ring::voice_js::define_classes(e, exports); };
  return ring::napi::register_module(env, exports, hooks);
}
