/*
 * Serves runtime context to code under test from values the test sets: time, UTC offset, an offset
 * failure and scripted sequence numbers all sit behind one mutex. yield, sleep and spawn pass
 * straight through to the async helpers, using the clock and executor given at construction.
 */
#include "ring-core/tests/support/scripted_context.h"

#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/spawn.h"

namespace ring::test {

ScriptedContextSource::ScriptedContextSource(asio::any_io_executor executor, async::Clock& clock)
    : executor_(std::move(executor)), clock_(clock) {}

void ScriptedContextSource::set_now(std::uint64_t ms) {
  std::lock_guard lock(mu_);
  now_ms_ = ms;
}

void ScriptedContextSource::set_utc_offset_minutes(std::int32_t minutes) {
  std::lock_guard lock(mu_);
  offset_minutes_ = minutes;
  // Setting an offset clears any scripted failure, so later calls return the offset again.
  offset_failure_.clear();
}

void ScriptedContextSource::fail_utc_offset(std::string text) {
  std::lock_guard lock(mu_);
  offset_failure_ = std::move(text);
}

void ScriptedContextSource::script_sequences(std::deque<std::uint8_t> numbers) {
  std::lock_guard lock(mu_);
  scripted_ = std::move(numbers);
}

std::uint64_t ScriptedContextSource::now() {
  std::lock_guard lock(mu_);
  return now_ms_;
}

Result<std::int32_t, std::string> ScriptedContextSource::utc_offset_minutes(std::uint64_t) {
  std::lock_guard lock(mu_);
  // Only a non-empty failure text counts as failure; the time argument is ignored.
  if (!offset_failure_.empty()) return Err(offset_failure_);
  return offset_minutes_;
}

std::uint8_t ScriptedContextSource::next_sequence() {
  std::lock_guard lock(mu_);
  // Scripted numbers are used up first, in order, and can be any byte value.
  if (!scripted_.empty()) {
    const std::uint8_t n = scripted_.front();
    scripted_.pop_front();
    return n;
  }
  const std::uint8_t n = counter_;
  // The counter wraps after 253: from 253 it goes to (253 + 1) % 254 = 0, so it never yields 254
  // or 255.
  counter_ = static_cast<std::uint8_t>((counter_ + 1) % 254);
  return n;
}

asio::awaitable<void> ScriptedContextSource::yield_now() { co_await async::yield_now(); }

asio::awaitable<void> ScriptedContextSource::sleep(std::uint64_t ms) { co_await async::sleep_ms(clock_, ms); }

void ScriptedContextSource::spawn(asio::awaitable<void> task) { async::spawn(executor_, std::move(task)); }

}  // namespace ring::test
