/*
 * Tests the sequence generator and the system frame-context source. The xorshift step, the
 * state-to-number mapping and seed normalization are checked as constant expressions. A fixed seed
 * must then give the same first numbers from SequenceGenerator and from SystemFrameContextSource.
 * The system clock is bracketed by two system_clock reads, and UTC offsets are read under fixed
 * POSIX TZ rules.
 */
#include "ring-core/src/protocol/frame_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ring {
namespace {

// static_assert fails these at compile time and proves the functions are constexpr. Seed 0 maps to
// 1 because a zero xorshift state would stay zero on every step.
TEST(SequenceGenerator, StepIsTheXorshiftOfThirteenSevenSeventeen) {
  static_assert(sequence::xorshift64_step(1) == 1082269761ull);
  static_assert(sequence::xorshift64_step(1082269761ull) == 1152992998833853505ull);
  static_assert(sequence::number_from_state(1082269761ull) == 145);
  static_assert(sequence::number_from_state(1152992998833853505ull) == 111);
  static_assert(sequence::normalize_state(0) == 1 && sequence::normalize_state(1) == 1);
  static_assert(sequence::normalize_state(2) == 2);
  // The top bits take part: a left shift past bit 63 drops them, a right shift brings them down.
  EXPECT_EQ(sequence::xorshift64_step(0x8000000000000000ull), 0x8000000000000000ull ^ 0x0100000000000000ull);
}

TEST(SequenceGenerator, FirstNumbersFromAFixedSeed) {
  const std::uint8_t expected[] = {145, 111, 75, 249, 7};
  // Both seeds give one sequence since 0 normalizes to 1, and after five draws the state is the
  // fifth step from 1.
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SequenceGenerator generator(seed);
    for (std::uint8_t n : expected) EXPECT_EQ(generator.next(), n);
    EXPECT_EQ(generator.state(), 9659130143999365733ull);

    SystemFrameContextSource source(seed);
    for (std::uint8_t n : expected) EXPECT_EQ(source.next_sequence(), n);
  }
}

// Over 100000 draws every number stays at or below 253 and 253 itself appears, so the top of the
// range 0..=253 is reached.
TEST(SequenceGenerator, NumbersStayBelowTwoFiftyFour) {
  SequenceGenerator generator(0x9E3779B97F4A7C15ull);
  bool seen_high = false;
  for (int i = 0; i < 100000; ++i) {
    const std::uint8_t n = generator.next();
    ASSERT_LE(n, 253);
    seen_high = seen_high || n == 253;
  }
  EXPECT_TRUE(seen_high);
}

TEST(SystemContextSource, ClockReadsMillisecondsSince1970) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  SystemFrameContextSource source;
  const std::uint64_t now = source.now();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
  // The default seed must be at least 2, and the first number must lie in the generator's range.
  EXPECT_GE(system_sequence_seed(), 2u);
  EXPECT_LE(source.next_sequence(), 253);
}

// Runs each case under an explicit POSIX TZ rule, so the result never depends on the machine's
// own zone; the previous TZ is restored afterwards.
class SystemLocalOffset : public ::testing::Test {
 protected:
  // SetUp records TZ only when it is set. saved_ then stays empty for an unset variable, and
  // TearDown unsets TZ instead of setting it to an empty string.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = std::string(tz);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* rule) {
    setenv("TZ", rule, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// POSIX TZ offsets count west of UTC, so the sign flips: EST5 gives -300 minutes and IST-5:30
// gives +330.
TEST_F(SystemLocalOffset, FixedZones) {
  struct Case {
    const char* rule;
    std::int32_t minutes;
  };
  const Case cases[] = {
      {"UTC0", 0},
      {"IST-5:30", 330},
      {"EST5", -300},
      {"NST3:30", -210},
      {"LMT-0:30:45", 30},  // 1845 s east: minutes truncated
      {"LMT0:30:45", -30},  // 1845 s west: truncated toward zero, not floored
  };
  SystemFrameContextSource source(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    use_zone(c.rule);
    // For these fixed zones the instant passed has no effect on the result.
    auto minutes = source.utc_offset_minutes(1700000000000ull);
    ASSERT_TRUE(minutes.ok()) << minutes.error();
    EXPECT_EQ(*minutes, c.minutes);
  }
}

// The zone switches on the last Sunday of March and of October. The millisecond before the switch
// still reads 60, which shows the instant is floored to whole seconds before the zone lookup.
TEST_F(SystemLocalOffset, DaylightSavingTimeAtTheGivenInstantFlooredToSeconds) {
  use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Summer time begins on 2024-03-31 at 01:00:00 UTC = 1711846800 s.
  constexpr std::uint64_t kSwitchMs = 1711846800000ull;
  auto winter = system_utc_offset_minutes(1704067200000ull);
  auto summer = system_utc_offset_minutes(1719792000000ull);
  auto last_winter_ms = system_utc_offset_minutes(kSwitchMs - 1);
  auto first_summer_ms = system_utc_offset_minutes(kSwitchMs);
  ASSERT_TRUE(winter.ok() && summer.ok() && last_winter_ms.ok() && first_summer_ms.ok());
  EXPECT_EQ(*winter, 60);
  EXPECT_EQ(*summer, 120);
  EXPECT_EQ(*last_winter_ms, 60);
  EXPECT_EQ(*first_summer_ms, 120);
}

}  // namespace
}  // namespace ring
