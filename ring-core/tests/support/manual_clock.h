// ManualClock: a clock whose time moves only when the test moves it.
//
//   ring::test::ManualClock clock;                   // time starts at 0
//   ... start a task that does co_await sleep_ms(clock, 10000) ...
//   clock.advance(std::chrono::seconds(10));         // the sleep completes (posted)
//   ctx.poll();                                      // run what became ready
//
// Expired sleeps are completed in deadline order (equal deadlines in the order they started),
// posted to the sleeping coroutine's executor. A cancelled sleep leaves the queue at once. A
// sleep of kNever stays queued for ever and never fires, whatever the test advances. Thread-safe.
// Declare the clock after the io_context its sleepers run on: destroying the clock tells the
// sleepers still queued that they were aborted, which posts to their executors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/detail/completion.h"

namespace ring::test {

class ManualClock final : public async::Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  duration now() const override;
  asio::awaitable<void> sleep_until(duration deadline) override;

  // Moves time forward by `d` (saturating below kNever) and fires what expired.
  void advance(duration d);
  void advance_ms(std::uint64_t ms) { advance(std::chrono::milliseconds(ms)); }
  // Moves time to the earliest pending deadline and fires it; false when nothing is pending
  // (sleeps of kNever do not count).
  bool advance_to_next();
  // Sleeps waiting now (kNever sleeps included).
  std::size_t pending() const;
  // Sleeps waiting now that can fire (kNever sleeps excluded).
  std::size_t pending_finite() const;
  std::optional<duration> next_deadline() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ring::test
