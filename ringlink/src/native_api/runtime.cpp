#include "ringlink/src/native_api/runtime.h"

#include <memory>
#include <mutex>

#include "ring-core/src/async/runtime.h"

namespace ring {
namespace {

struct BindingRuntime {
  std::mutex lock;
  std::unique_ptr<async::Runtime> runtime;
  int environments = 0;
};

BindingRuntime& binding_runtime() {
  static BindingRuntime state;
  return state;
}

}  // namespace

std::optional<asio::any_io_executor> binding_executor() {
  auto& state = binding_runtime();
  std::lock_guard guard(state.lock);
  if (!state.runtime) return std::nullopt;
  return state.runtime->executor();
}

napi::NapiResult<void> start_binding_runtime(napi_env) {
  auto& state = binding_runtime();
  std::lock_guard guard(state.lock);
  if (!state.runtime) state.runtime = std::make_unique<async::Runtime>();
  ++state.environments;
  return ok_v;
}

void stop_binding_runtime(napi_env) {
  std::unique_ptr<async::Runtime> stopping;
  {
    auto& state = binding_runtime();
    std::lock_guard guard(state.lock);
    if (state.environments == 0 || --state.environments > 0) return;
    stopping = std::move(state.runtime);
  }
  // Outside the lock: tasks that end during the shut-down may ask for the executor.
  stopping->shutdown();
  // Native objects that the environment finalises after this hook (clients and their links) may
  // still hold strands of the runtime's context: destroying the context here would leave them
  // pointing into its freed services. The stopped runtime (its threads joined) stays allocated
  // for the rest of the process.
  (void)stopping.release();
}

}  // namespace ring
