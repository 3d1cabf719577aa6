// Entry of the ring module. The host calls napi_register_module_v1 once per environment; the
// classes and module functions were recorded when the library was loaded.
#include <node_api.h>

#include "napi/module.h"

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  return ring::napi::register_module(env, exports);
}
