// The frame context that every encoded command needs (time, local UTC offset, sequence number)
// and the source that supplies it.
//
// FrameContextSource declares only the clock, local-time and sequence operations: the protocol
// library stays free of any task runtime. The runtime half (yield, sleep, detached spawn) is a
// derived interface of the async layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ring-core/src/util/result.h"

namespace ring {

struct FrameContext {
  std::uint64_t time = 0;           // milliseconds since 1970-01-01 UTC
  std::uint8_t sequence = 0;        // the frame's sequence number
  std::int8_t utc_offset_hours = 0;  // local offset in whole hours; 0 when the command carries none
  bool operator==(const FrameContext&) const = default;
};

// The failure text of a local-time conversion that cannot be made.
inline constexpr std::string_view kLocalOffsetFailureText = "cannot compute local UTC offset for the target time";

class FrameContextSource {
 public:
  virtual ~FrameContextSource() = default;

  // Milliseconds since 1970 from the system clock; 0 when the clock reads earlier than 1970.
  virtual std::uint64_t now() = 0;
  // The local UTC offset in minutes that applies at `time_ms` (milliseconds since 1970).
  virtual Result<std::int32_t, std::string> utc_offset_minutes(std::uint64_t time_ms) = 0;
  // The next sequence number, 0 to 253.
  virtual std::uint8_t next_sequence() = 0;
};

// The sequence generator: a 64-bit xorshift whose state is shared by every holder of a source.
namespace sequence {

// A state below 2 is taken as 1.
constexpr std::uint64_t normalize_state(std::uint64_t state) { return state < 2 ? 1 : state; }

// One step of the 64-bit xorshift (13, 7, 17).
constexpr std::uint64_t xorshift64_step(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// The sequence number drawn from a stepped state.
constexpr std::uint8_t number_from_state(std::uint64_t stepped) {
  return static_cast<std::uint8_t>(stepped % 254);
}

}  // namespace sequence

// The generator state behind `next_sequence`. Safe to call from any thread: a compare-and-swap
// loop gives every caller a distinct step of the generator without a lock.
class SequenceGenerator {
 public:
  explicit SequenceGenerator(std::uint64_t seed) : state_(seed) {}
  SequenceGenerator(const SequenceGenerator&) = delete;
  SequenceGenerator& operator=(const SequenceGenerator&) = delete;

  std::uint8_t next();
  std::uint64_t state() const { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> state_;
};

// The system clock in nanoseconds since 1970 (modulo 2^64) as a generator seed; 1 when the clock
// reads earlier than 1970 or the value is 0 or 1.
std::uint64_t system_sequence_seed();
// Milliseconds since 1970 from the system clock; 0 before 1970.
std::uint64_t system_now_ms();
// The offset of the process's local time zone at `time_ms`, floored to whole seconds, in minutes.
Result<std::int32_t, std::string> system_utc_offset_minutes(std::uint64_t time_ms);

// The system's source: the real clock and time zone and one shared generator state.
class SystemFrameContextSource : public FrameContextSource {
 public:
  // Seeded from the system clock.
  SystemFrameContextSource();
  // Seeded with the given state (a state of 0 or 1 behaves as 1).
  explicit SystemFrameContextSource(std::uint64_t seed);

  std::uint64_t now() override;
  Result<std::int32_t, std::string> utc_offset_minutes(std::uint64_t time_ms) override;
  std::uint8_t next_sequence() override;

 private:
  SequenceGenerator generator_;
};

}  // namespace ring
