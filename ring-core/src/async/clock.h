// Clock: the time source of every timer of the core, so that tests can run time by hand.
//
// Production code uses `steady_clock()` (the process's monotonic clock and Asio timers); tests
// use the manual clock of the test support library, whose time moves only when the test says
// so, so that a 10-second limit runs in microseconds.
//
//   co_await ring::async::sleep_ms(clock, 5000);      // cancellable; a loser of a race ends at once
//
// Durations saturate: anything at or past `Clock::kNever` (2^62 ns, about 146 years), and any
// deadline that would overflow, means "never"; such a sleep only ends by cancellation.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

namespace ring::async {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  // The "never" deadline; every deadline at or past it is never reached.
  static constexpr duration kNever = duration(std::int64_t{1} << 62);

  virtual ~Clock() = default;

  // Monotonic time since the clock's own epoch; always below kNever.
  virtual duration now() const = 0;

  // Completes once now() >= deadline; a deadline >= kNever never comes. Throws (operation
  // aborted) when the awaiting coroutine is cancelled. The clock must outlive the wait.
  virtual asio::awaitable<void> sleep_until(duration deadline) = 0;
};

// now + d, saturated to kNever (negative d counts as 0).
constexpr Clock::duration saturating_deadline(Clock::duration now, Clock::duration d) {
  if (d.count() <= 0) return now;
  if (d >= Clock::kNever || now >= Clock::kNever) return Clock::kNever;
  if (d > Clock::kNever - now) return Clock::kNever;
  return now + d;
}

// Milliseconds as a duration, saturated to kNever.
constexpr Clock::duration saturating_ms(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(Clock::kNever.count()) / 1'000'000u;
  if (ms >= kMaxMs) return Clock::kNever;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Sleeps for `d` on `clock` (saturating). The clock must outlive the sleep.
asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d);
// Sleeps for `ms` milliseconds (saturating: the largest values never end).
asio::awaitable<void> sleep_ms(Clock& clock, std::uint64_t ms);
// Never completes; ends only by cancellation.
asio::awaitable<void> sleep_forever(Clock& clock);

// The process's monotonic clock; its sleeps are Asio steady timers on the awaiting coroutine's
// executor.
class SteadyClock final : public Clock {
 public:
  duration now() const override;
  asio::awaitable<void> sleep_until(duration deadline) override;
};

// The one SteadyClock of the process.
Clock& steady_clock();

}  // namespace ring::async
