#include "ring-core/src/client/runtime_context.h"

#include "ring-core/src/async/spawn.h"

namespace ring {

SystemRuntimeContextSource::SystemRuntimeContextSource(asio::any_io_executor executor, async::Clock& clock)
    : base_(), executor_(std::move(executor)), clock_(clock) {}

SystemRuntimeContextSource::SystemRuntimeContextSource(asio::any_io_executor executor, async::Clock& clock,
                                                       std::uint64_t seed)
    : base_(seed), executor_(std::move(executor)), clock_(clock) {}

asio::awaitable<void> SystemRuntimeContextSource::yield_now() { co_await async::yield_now(); }

asio::awaitable<void> SystemRuntimeContextSource::sleep(std::uint64_t ms) { co_await async::sleep_ms(clock_, ms); }

void SystemRuntimeContextSource::spawn(asio::awaitable<void> task) { async::spawn(executor_, std::move(task)); }

}  // namespace ring
