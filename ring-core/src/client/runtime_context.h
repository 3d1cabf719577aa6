// The runtime half of the frame-context source: a yield, a timer and detached task start.
//
// `FrameContextSource` (protocol library) supplies the clock, the local UTC offset and the
// sequence numbers; `RuntimeContextSource` adds what the core needs of the task runtime:
// - `yield_now`: lets other queued work run once, then continues;
// - `sleep(ms)`: completes after `ms` milliseconds on the source's clock (saturating: the
//   largest values never fire; cancellable, so it may lose a race);
// - `spawn(task)`: starts a detached task on the runtime, posted first (never inline).
//
// `SystemRuntimeContextSource` is the system's source: the real clock, time zone and sequence
// generator, with timers on a given `async::Clock` (the steady clock in production, a manual
// clock in tests) and tasks on a given executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-core/src/async/clock.h"
#include "ring-core/src/protocol/frame_context.h"

namespace ring {

class RuntimeContextSource : public FrameContextSource {
 public:
  virtual asio::awaitable<void> yield_now() = 0;
  virtual asio::awaitable<void> sleep(std::uint64_t ms) = 0;
  virtual void spawn(asio::awaitable<void> task) = 0;
};

// A time limit on `context`'s timer, as a race branch: fires after `limit_ms` milliseconds; a
// limit of 0 never fires. It holds the source for as long as it runs.
asio::awaitable<void> limit_timer(std::shared_ptr<RuntimeContextSource> context, std::uint64_t limit_ms);

class SystemRuntimeContextSource final : public RuntimeContextSource {
 public:
  // Seeded from the system clock; `clock` must outlive the source.
  SystemRuntimeContextSource(asio::any_io_executor executor, async::Clock& clock = async::steady_clock());
  // Seeded with the given generator state.
  SystemRuntimeContextSource(asio::any_io_executor executor, async::Clock& clock, std::uint64_t seed);

  std::uint64_t now() override { return base_.now(); }
  Result<std::int32_t, std::string> utc_offset_minutes(std::uint64_t time_ms) override {
    return base_.utc_offset_minutes(time_ms);
  }
  std::uint8_t next_sequence() override { return base_.next_sequence(); }

  asio::awaitable<void> yield_now() override;
  asio::awaitable<void> sleep(std::uint64_t ms) override;
  void spawn(asio::awaitable<void> task) override;

  async::Clock& clock() { return clock_; }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  SystemFrameContextSource base_;
  asio::any_io_executor executor_;
  async::Clock& clock_;
};

}  // namespace ring
