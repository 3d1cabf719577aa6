/*
 * Holds one process-wide table of Node-API function pointers. Each entry starts as a placeholder
 * that prints the missing symbol's name to stderr and returns napi_generic_failure. load_api
 * resolves each "napi_"-prefixed name through a lookup, keeps placeholders for names not found,
 * counts the hits and then replaces the whole table; load_host_api does this with dlsym over the
 * running process.
 */
#include "napi/api.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

namespace ring::napi {
namespace {

void report_missing(const char* name) {
  std::fprintf(stderr, "Node-API symbol %s has not been loaded\n", name);
  std::fflush(stderr);
}

// The placeholder of one missing function: same signature, reports and fails.
template <const char* Name, class Fn>
struct Placeholder;
// Specialised only for functions returning napi_status.
template <const char* Name, class... A>
struct Placeholder<Name, napi_status (*)(A...)> {
  static napi_status call(A...) {
    report_missing(Name);
    return napi_generic_failure;
  }
};

#define RING_NAPI_NAME_AS(member, name) constexpr char kName_##member[] = "napi_" #name;
#define RING_NAPI_NAME(name) RING_NAPI_NAME_AS(name, name)
RING_NAPI_FUNCTIONS(RING_NAPI_NAME, RING_NAPI_NAME_AS)
#undef RING_NAPI_NAME
#undef RING_NAPI_NAME_AS

constexpr Api placeholder_table() {
  Api table{};
#define RING_NAPI_PLACEHOLDER_AS(member, name) \
  table.member = &Placeholder<kName_##member, decltype(Api::member)>::call;
#define RING_NAPI_PLACEHOLDER(name) RING_NAPI_PLACEHOLDER_AS(name, name)
  RING_NAPI_FUNCTIONS(RING_NAPI_PLACEHOLDER, RING_NAPI_PLACEHOLDER_AS)
#undef RING_NAPI_PLACEHOLDER
#undef RING_NAPI_PLACEHOLDER_AS
  return table;
}

// constinit fills the table at compile time, so api() works before any load.
constinit Api g_api = placeholder_table();
int g_loaded = 0;
std::once_flag g_host_once;

}  // namespace

const Api& api() noexcept { return g_api; }

void* host_lookup(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

void load_api(const Lookup& lookup) {
  Api table = placeholder_table();
  int loaded = 0;
#define RING_NAPI_LOAD_AS(member, name)                                       \
  if (void* found = lookup ? lookup(kName_##member) : nullptr) {              \
    table.member = reinterpret_cast<decltype(Api::member)>(found);            \
    ++loaded;                                                                 \
  }
#define RING_NAPI_LOAD(name) RING_NAPI_LOAD_AS(name, name)
  RING_NAPI_FUNCTIONS(RING_NAPI_LOAD, RING_NAPI_LOAD_AS)
#undef RING_NAPI_LOAD
#undef RING_NAPI_LOAD_AS
  g_api = table;
  g_loaded = loaded;
}

void load_host_api() {
  // call_once: later calls do nothing, even after reset_api.
  std::call_once(g_host_once, [] { load_api(&host_lookup); });
}

void reset_api() {
  g_api = placeholder_table();
  g_loaded = 0;
}

int loaded_function_count() noexcept { return g_loaded; }

}  // namespace ring::napi
