// Entry of the voice module. The host calls napi_register_module_v1 once per environment; the
// two classes were recorded when the library was loaded and are defined on `exports` by the
// shared layer. The module starts no thread and runs no task runtime: all its work happens
// inside the host's calls on the JavaScript thread.
#include <node_api.h>

#include "napi/module.h"

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  return ring::napi::register_module(env, exports);
}
