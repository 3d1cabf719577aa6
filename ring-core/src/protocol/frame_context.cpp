#include "ring-core/src/protocol/frame_context.h"

#include <chrono>
#include <ctime>

namespace ring {

std::uint8_t SequenceGenerator::next() {
  std::uint64_t current = state_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t stepped = sequence::xorshift64_step(sequence::normalize_state(current));
    // On failure `current` receives the value another caller stored; step from that one.
    if (state_.compare_exchange_weak(current, stepped, std::memory_order_relaxed)) {
      return sequence::number_from_state(stepped);
    }
  }
}

std::uint64_t system_sequence_seed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) return 1;
  return sequence::normalize_state(static_cast<std::uint64_t>(nanos));
}

std::uint64_t system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

Result<std::int32_t, std::string> system_utc_offset_minutes(std::uint64_t time_ms) {
  // Unsigned milliseconds floor to whole seconds by plain division; every such value fits time_t.
  const auto seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm local{};
  // Re-read the zone rules each time, as localtime does: a long-running client follows the
  // user's time-zone changes.
  tzset();
  if (localtime_r(&seconds, &local) == nullptr) return Err{std::string(kLocalOffsetFailureText)};
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

SystemFrameContextSource::SystemFrameContextSource() : generator_(system_sequence_seed()) {}

SystemFrameContextSource::SystemFrameContextSource(std::uint64_t seed) : generator_(seed) {}

std::uint64_t SystemFrameContextSource::now() { return system_now_ms(); }

Result<std::int32_t, std::string> SystemFrameContextSource::utc_offset_minutes(std::uint64_t time_ms) {
  return system_utc_offset_minutes(time_ms);
}

std::uint8_t SystemFrameContextSource::next_sequence() { return generator_.next(); }

}  // namespace ring
