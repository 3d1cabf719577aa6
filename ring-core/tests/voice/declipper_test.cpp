/*
 * Drives InterleavedPcmDeclipper through a table of cases. Each case pushes its interleaved input
 * one frame at a time and records how many frames each push releases, optionally ending with
 * release_all. It then checks the released samples, those per-push counts and repaired_count. The
 * cases expect 32760 and -32768 to count as clipped and 32759 and -32759 not. Short runs are
 * expected to become a straight line between the good samples around them, while runs of nine or
 * more, runs at the start and runs still open at a flush pass unchanged.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring-core/src/voice/declipper.h"
#include "ring-core/src/voice/streaming_voice_enhancer.h"

namespace ring::voice {
namespace {

constexpr std::int16_t C = 32767;  // clipped high
constexpr std::int16_t N = -32768;  // clipped low

struct DeclipCase {
  std::string name;
  std::uint32_t channels;
  std::vector<std::int16_t> input;  // interleaved
  bool flush;
  std::vector<std::int16_t> output;        // interleaved, everything released
  std::vector<std::size_t> frames_after;   // frames released after each frame pushed (then flush)
  // Expected repaired_count after the whole case, the number of samples replaced.
  std::uint64_t repaired;
};

// A run of `length` clipped samples between 0 and 900.
DeclipCase run_between(std::size_t length) {
  // Opens with a good sample 0, released at once (one frame after the first push), and expects all
  // `length` clipped samples to be repaired.
  DeclipCase c{"run of " + std::to_string(length), 1, {0}, false, {0}, {1}, length};
  for (std::size_t k = 1; k <= length; ++k) {
    // Odd positions clip high and even ones low, so one run mixes both signs.
    c.input.push_back(k % 2 ? C : N);
    c.frames_after.push_back(0);
    // Straight line from 0 at position 0 to 900 at position length + 1; for length 3 this gives
    // 225, 450 and 675.
    const double exact = 900.0 * static_cast<double>(k) / static_cast<double>(length + 1);
    // Adds one when the fraction is at least a half; the values are never negative here, so this
    // rounds away from zero, e.g. length 7, k 1: 112.5 becomes 113.
    c.output.push_back(static_cast<std::int16_t>(exact - static_cast<int>(exact) >= 0.5 ? static_cast<int>(exact) + 1
                                                                                        : static_cast<int>(exact)));
  }
  c.input.push_back(900);
  c.output.push_back(900);
  // The closing good sample releases the held run together with itself.
  c.frames_after.push_back(length + 1);
  return c;
}

std::vector<DeclipCase> cases() {
  std::vector<DeclipCase> all = {
      {"three clipped between 1000 and 2000", 1, {1000, C, C, C, 2000}, false, {1000, 1250, 1500, 1750, 2000},
       {1, 0, 0, 0, 4}, 3},
      {"thresholds: -32768 and 32760 clipped", 1, {100, N, 300, 32760, 500}, false, {100, 200, 300, 400, 500},
       {1, 0, 2, 0, 2}, 2},
      {"thresholds: 32759 and -32759 good", 1, {100, 32759, -32759, 300}, false, {100, 32759, -32759, 300},
       {1, 1, 1, 1}, 0},
      {"halves round away from zero", 1, {0, C, 1, 0, N, -1}, false, {0, 1, 1, 0, -1, -1}, {1, 0, 2, 1, 0, 2}, 2},
      {"run of nine is left alone", 1, {100, C, C, C, C, C, C, C, C, C, 200}, false,
       {100, C, C, C, C, C, C, C, C, C, 200}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1}, 0},
      {"after nine, clipped samples pass until a good one", 1, {100, C, C, C, C, C, C, C, C, C, C, N, 200, C, 400},
       false, {100, C, C, C, C, C, C, C, C, C, C, N, 200, 300, 400}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 1, 1, 1, 0, 2},
       1},
      {"run at the start is released unrepaired", 1, {C, N, 500, C, 700}, false, {C, N, 500, 600, 700},
       {0, 0, 3, 0, 2}, 1},
      {"run open at flush is released unrepaired", 1, {100, C, C}, true, {100, C, C}, {1, 0, 0, 2}, 0},
      {"stereo: left run delays the right channel", 2, {100, 5, C, 6, C, 7, 400, 8}, false,
       {100, 5, 200, 6, 300, 7, 400, 8}, {1, 0, 0, 3}, 2},
      {"stereo: overlapping runs hold frames until both close", 2, {0, 0, C, 1, C, C, 30, C, 40, C, 50, 60}, false,
       {0, 0, 10, 1, 20, 16, 30, 31, 40, 45, 50, 60}, {1, 0, 0, 1, 0, 4}, 5},
      {"stereo: flush closes both runs", 2, {0, 0, C, 1, C, C}, true, {0, 0, C, 1, C, C}, {1, 0, 0, 2}, 0},
  };
  // Length 8 is the longest run built here, since the table expects a run of nine to be left
  // alone.
  for (std::size_t length = 1; length <= 8; ++length) all.push_back(run_between(length));
  return all;
}

TEST(InterleavedPcmDeclipper, Table) {
  for (const DeclipCase& c : cases()) {
    InterleavedPcmDeclipper declipper(c.channels);
    std::vector<std::int16_t> released;
    std::vector<std::size_t> frames_after;
    for (std::size_t i = 0; i < c.input.size(); i += c.channels) {
      const std::size_t before = released.size();
      declipper.push_frame(c.input.data() + i, released);
      // Frames released by this push, counted from how much `released` grew, divided by the
      // channel count.
      frames_after.push_back((released.size() - before) / c.channels);
    }
    if (c.flush) {
      const std::size_t before = released.size();
      declipper.release_all(released);
      frames_after.push_back((released.size() - before) / c.channels);
      EXPECT_EQ(declipper.pending_frames(), 0u) << c.name;
    }
    EXPECT_EQ(released, c.output) << c.name;
    EXPECT_EQ(frames_after, c.frames_after) << c.name;
    EXPECT_EQ(declipper.repaired_count(), c.repaired) << c.name;
  }
}

TEST(InterleavedPcmDeclipper, RepairCountReachesTheStatistics) {
  auto made = StreamingVoiceEnhancer::create(8000, 1, {});
  ASSERT_TRUE(made.ok());
  const std::int16_t chunk[] = {1000, C, C, C, 2000};
  ASSERT_TRUE(made->push(chunk).ok());
  EXPECT_EQ(made->stats().repairedClippedSamples, 3u);
  EXPECT_EQ(made->stats().inputSamples, 5u);
}

}  // namespace
}  // namespace ring::voice
