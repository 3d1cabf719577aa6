/*
 * Implements the system runtime source: yield, sleep and spawn go to the async helpers on the
 * stored clock and executor, and the frame-context queries go to the embedded base source.
 */
#include "ring-core/src/client/runtime_context.h"

#include <limits>

#include "ring-core/src/async/spawn.h"

namespace ring {

asio::awaitable<void> limit_timer(std::shared_ptr<RuntimeContextSource> context, std::uint64_t limit_ms) {
  constexpr std::uint64_t kNeverMs = std::numeric_limits<std::uint64_t>::max();
  // A limit of 0 becomes the largest value, which the saturating sleep never fires, so the race
  // branch stays pending indefinitely.
  co_await context->sleep(limit_ms == 0 ? kNeverMs : limit_ms);
}

SystemRuntimeContextSource::SystemRuntimeContextSource(asio::any_io_executor executor, async::Clock& clock)
    : base_(), executor_(std::move(executor)), clock_(clock) {}

SystemRuntimeContextSource::SystemRuntimeContextSource(asio::any_io_executor executor, async::Clock& clock,
                                                       std::uint64_t seed)
    : base_(seed), executor_(std::move(executor)), clock_(clock) {}

asio::awaitable<void> SystemRuntimeContextSource::yield_now() { co_await async::yield_now(); }

asio::awaitable<void> SystemRuntimeContextSource::sleep(std::uint64_t ms) { co_await async::sleep_ms(clock_, ms); }

// The task is moved into the executor.
void SystemRuntimeContextSource::spawn(asio::awaitable<void> task) { async::spawn(executor_, std::move(task)); }

}  // namespace ring
