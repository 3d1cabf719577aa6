/*
 * Checks how optional reconnect options resolve to concrete settings, and how the backoff delay
 * grows with the attempt number, using tables of inputs and expected outputs.
 */
#include "ring-core/src/protocol/reconnect_options.h"

#include <gtest/gtest.h>

#include <limits>

namespace ring {
namespace {

TEST(ReconnectOptionsTest, DefaultsEachAbsentFieldOnItsOwn) {
  struct Case {
    NativeReconnectOptions options;
    ReconnectSettings settings;
  };
  // Each case leaves out a different field, so a default can't leak into a neighbour. The defaults
  // 5, 1000 and 15000 fill only the absent slots, while zeros and a negative count pass through
  // unchanged.
  const Case cases[] = {
      {{}, {5, 1000, 15000}},
      {{-1, std::nullopt, std::nullopt}, {-1, 1000, 15000}},
      {{0, 0, 0}, {0, 0, 0}},
      {{std::nullopt, 250, std::nullopt}, {5, 250, 15000}},
      {{std::nullopt, std::nullopt, 10}, {5, 1000, 10}},
      {{-7, 4294967295u, 1}, {-7, 4294967295u, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_reconnect_options(c.options), c.settings);
}

TEST(ReconnectOptionsTest, BackoffDoublesUpToTheLongestWait) {
  const ReconnectSettings defaults{};
  // From 1000 ms the delay doubles on each attempt. The fifth value would be 16000, so it is
  // clipped to the 15000 cap.
  const std::uint64_t expected[] = {1000, 2000, 4000, 8000, 15000, 15000};
  for (std::uint32_t attempt = 1; attempt <= 6; ++attempt) {
    EXPECT_EQ(reconnect_backoff_delay_ms(defaults, attempt), expected[attempt - 1]) << attempt;
  }
  // The largest attempt number, a cap below the first wait, a zero first wait and a 4294967295
  // base at attempts 64 and 65 must all give the cap or zero, never a wrapped value.
  EXPECT_EQ(reconnect_backoff_delay_ms(defaults, std::numeric_limits<std::uint32_t>::max()), 15000u);
  EXPECT_EQ(reconnect_backoff_delay_ms({5, 1000, 500}, 1), 500u);
  EXPECT_EQ(reconnect_backoff_delay_ms({5, 0, 15000}, 70), 0u);
  const ReconnectSettings huge{5, 4294967295u, 4294967295u};
  EXPECT_EQ(reconnect_backoff_delay_ms(huge, 64), 4294967295u);
  EXPECT_EQ(reconnect_backoff_delay_ms(huge, 65), 4294967295u);
}

}  // namespace
}  // namespace ring
