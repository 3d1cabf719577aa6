// Native memory that the host's garbage collector should know about.
//
// A JavaScript object that owns a large native object looks small to the collector, which then
// runs late: thousands of such objects can pile up before any finaliser frees them. Each owner
// reports its native bytes with napi_adjust_external_memory and gives them back when it goes.
//
//   struct NativeThing {
//     napi::ExternalMemory memory;          // found by wrap_native: given back in the finaliser
//     std::size_t native_bytes() const;
//   };
//   native->memory.report(env, native->native_bytes());   // after wrapping, after each change
#pragma once

#include <node_api.h>

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace ring::napi {

// Reports a change of the native memory held for JavaScript objects (positive: more, negative:
// given back). Best effort: a failure of the host is ignored. JavaScript thread.
void adjust_external_memory(napi_env env, std::int64_t change);

// The bytes one owner has reported. JavaScript thread only (its own, the finaliser included).
class ExternalMemory {
 public:
  ExternalMemory() = default;
  ExternalMemory(const ExternalMemory&) = delete;
  ExternalMemory& operator=(const ExternalMemory&) = delete;

  // Brings the reported amount to `bytes` (reports the difference only).
  void report(napi_env env, std::size_t bytes) {
    const auto now = static_cast<std::int64_t>(bytes);
    if (now != reported_) adjust_external_memory(env, now - reported_);
    reported_ = now;
  }
  // Gives back everything reported.
  void give_back(napi_env env) { report(env, 0); }
  std::int64_t reported() const noexcept { return reported_; }

 private:
  std::int64_t reported_ = 0;
};

// A native type whose objects report their memory: wrap_native gives it back in the finaliser.
template <class T>
concept ReportsExternalMemory = requires(T& t) {
  { t.memory } -> std::same_as<ExternalMemory&>;
};

}  // namespace ring::napi
