/*
 * Coroutine sleeps that go through any Clock's sleep_until, plus a Clock on the system steady
 * clock that waits with an asio timer on the caller's executor; deadlines are durations since the
 * clock's epoch.
 */
#include "ring-core/src/async/clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ring::async {

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
  co_await clock.sleep_until(saturating_deadline(clock.now(), d));
}

asio::awaitable<void> sleep_ms(Clock& clock, std::uint64_t ms) {
  co_await clock.sleep_until(saturating_deadline(clock.now(), saturating_ms(ms)));
}

asio::awaitable<void> sleep_forever(Clock& clock) { co_await clock.sleep_until(Clock::kNever); }

Clock::duration SteadyClock::now() const {
  auto d = std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch());
  // Kept strictly below kNever, so a real time is never read as "no deadline".
  return d < kNever ? d : kNever - duration(1);
}

asio::awaitable<void> SteadyClock::sleep_until(duration deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A deadline at or past kNever waits until the timer's largest time point.
  if (deadline >= kNever) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    // Same epoch as now(), so deadlines built from now() map directly.
    timer.expires_at(asio::steady_timer::time_point(
        std::chrono::duration_cast<asio::steady_timer::duration>(deadline)));
  }
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& steady_clock() {
  // One shared instance, built on first call.
  static SteadyClock clock;
  return clock;
}

}  // namespace ring::async
