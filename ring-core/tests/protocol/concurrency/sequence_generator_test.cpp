// Concurrent draws from one sequence generator (run under ThreadSanitizer in CI).
#include "ring-core/src/protocol/frame_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace ring {
namespace {

TEST(SequenceGeneratorConcurrency, EveryCallerGetsADistinctStep) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 20000;
  SequenceGenerator generator(1);

  std::vector<std::array<std::uint32_t, 254>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&generator, &counts, t] {
      counts[t].fill(0);
      for (int i = 0; i < kDraws; ++i) ++counts[t][generator.next()];
    });
  }
  for (auto& thread : threads) thread.join();

  // No step was lost or taken twice: the state advanced exactly once per draw, and the numbers
  // handed out are exactly those of the first kThreads * kDraws steps taken one after another.
  std::array<std::uint32_t, 254> expected{};
  std::uint64_t state = 1;
  for (int i = 0; i < kThreads * kDraws; ++i) {
    state = sequence::xorshift64_step(state);
    ++expected[sequence::number_from_state(state)];
  }
  EXPECT_EQ(generator.state(), state);

  std::array<std::uint32_t, 254> drawn{};
  for (const auto& per_thread : counts) {
    for (std::size_t n = 0; n < drawn.size(); ++n) drawn[n] += per_thread[n];
  }
  EXPECT_EQ(drawn, expected);
}

TEST(SequenceGeneratorConcurrency, SharedSystemSourceFromSeveralThreads) {
  SystemFrameContextSource source(0);
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&source] {
      for (int i = 0; i < kDraws; ++i) (void)source.next_sequence();
    });
  }
  for (auto& thread : threads) thread.join();

  std::uint64_t state = 1;
  for (int i = 0; i < kThreads * kDraws; ++i) state = sequence::xorshift64_step(state);
  SequenceGenerator after(state);
  // The next number from the shared source is the one after exactly kThreads * kDraws steps.
  EXPECT_EQ(source.next_sequence(), after.next());
}

}  // namespace
}  // namespace ring
