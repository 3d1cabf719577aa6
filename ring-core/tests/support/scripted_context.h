// ScriptedContextSource: a frame-context source for tests. Time, UTC offset and sequence
// numbers are set by the test; sleeps run on the given clock (a ManualClock), tasks on the given
// executor.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "ring-core/src/client/runtime_context.h"

namespace ring::test {

class ScriptedContextSource final : public RuntimeContextSource {
 public:
  ScriptedContextSource(asio::any_io_executor executor, async::Clock& clock);

  void set_now(std::uint64_t ms);
  void set_utc_offset_minutes(std::int32_t minutes);
  void fail_utc_offset(std::string text);
  // Numbers handed out by the next `next_sequence` calls, in order; afterwards 0, 1, 2, ...
  void script_sequences(std::deque<std::uint8_t> numbers);

  std::uint64_t now() override;
  Result<std::int32_t, std::string> utc_offset_minutes(std::uint64_t time_ms) override;
  std::uint8_t next_sequence() override;
  asio::awaitable<void> yield_now() override;
  asio::awaitable<void> sleep(std::uint64_t ms) override;
  void spawn(asio::awaitable<void> task) override;

 private:
  asio::any_io_executor executor_;
  async::Clock& clock_;
  std::mutex mu_;
  std::uint64_t now_ms_ = 1'700'000'000'000;
  std::int32_t offset_minutes_ = 0;
  std::string offset_failure_;
  std::deque<std::uint8_t> scripted_;
  std::uint8_t counter_ = 0;
};

}  // namespace ring::test
