// Entry of the ring module. The host calls napi_register_module_v1 once per environment.
#include <node_api.h>

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                                      napi_value exports) {
  (void)env;
  return exports;
}
