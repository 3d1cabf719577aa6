#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ring-core/src/voice/peak_limiter.h"

namespace ring::voice {
namespace {

// The limiter written plainly: every sample rescans the whole delay line.
class LiteralLimiter {
 public:
  LiteralLimiter(std::size_t lookahead, double ceiling, double release)
      : lookahead_(lookahead), ceiling_(ceiling), release_(release) {}

  bool push(double v, double& out) {
    line_.push_back(v);
    if (line_.size() <= lookahead_) return false;
    out = release_front();
    return true;
  }
  bool drain_one(double& out) {
    if (line_.empty()) return false;
    out = release_front();
    return true;
  }
  double gain = 1.0;
  double lowest = 1.0;

 private:
  double release_front() {
    double target = 1.0;
    for (std::size_t i = 0; i < line_.size(); ++i) {
      const double x = std::fabs(line_[i]);
      if (x > ceiling_) target = std::min(target, gain + (ceiling_ / x - gain) / static_cast<double>(i + 1));
    }
    const double release = 1.0 - (1.0 - gain) * release_;
    gain = std::min(target, release);
    lowest = std::min(lowest, gain);
    const double v = line_.front();
    line_.pop_front();
    return v * gain;
  }

  std::size_t lookahead_;
  double ceiling_;
  double release_;
  std::deque<double> line_;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Signals that exercise different shapes of the line: bursts, decays (long runs of ever
// smaller peaks), rises, plateaus of identical values (ties), noise, and silence.
std::vector<double> make_signal(int kind, std::size_t length, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i);
    switch (kind) {
      case 0:  // noise bursts with loud gaps
        x[i] = uniform(rng) * ((i / 97) % 3 == 0 ? 2.5 : 0.3);
        break;
      case 1:  // decaying tone
        x[i] = 3.0 * std::exp(-t / 400.0) * std::sin(t * 0.21);
        break;
      case 2:  // rising tone
        x[i] = (t / static_cast<double>(length)) * 2.0 * std::sin(t * 0.13);
        break;
      case 3:  // square wave: long runs of equal values at, above and below the ceiling
        x[i] = ((i / 37) % 2 ? 1.0 : -1.0) * ((i / 300) % 3 == 0 ? 0.8 : (i / 300) % 3 == 1 ? 1.6 : 0.5);
        break;
      case 4:  // sparse clicks over quiet noise
        x[i] = uniform(rng) * 0.05 + (rng() % 53 == 0 ? uniform(rng) * 4.0 : 0.0);
        break;
      default:  // tremolo with amplitude modulation across the ceiling
        x[i] = (1.0 + 0.9 * std::sin(t * 0.003)) * std::sin(t * 0.05 + 0.3 * std::sin(t * 0.011));
        break;
    }
  }
  return x;
}

TEST(PeakLimiter, SameOutputAsFullRescan) {
  struct Params {
    std::size_t lookahead;
    double ceiling;
    double release;
  };
  const Params params[] = {
      {0, 0.8, std::exp(-1.0 / 5760.0)},   {1, 0.8, std::exp(-1.0 / 5760.0)},
      {7, 0.5, std::exp(-1.0 / 100.0)},    {64, 0.8, std::exp(-1.0 / 1920.0)},
      {320, 0.3, std::exp(-1.0 / 5760.0)}, {960, 0.8, std::exp(-1.0 / 5760.0)},
      {2000, 1.0, std::exp(-1.0 / 23040.0)}, {333, 0.1, std::exp(-1.0)},
  };
  for (const Params& p : params) {
    for (int kind = 0; kind < 6; ++kind) {
      const std::vector<double> signal = make_signal(kind, 6000, 1000 + kind);
      PeakLimiter fast(p.lookahead, p.ceiling, p.release);
      LiteralLimiter slow(p.lookahead, p.ceiling, p.release);
      std::size_t released = 0;
      for (std::size_t i = 0; i < signal.size(); ++i) {
        double a = 0, b = 0;
        const bool fa = fast.push(signal[i], a);
        const bool sb = slow.push(signal[i], b);
        ASSERT_EQ(fa, sb) << "look-ahead " << p.lookahead << " kind " << kind << " at " << i;
        if (fa) {
          ++released;
          ASSERT_TRUE(same_bits(a, b)) << "look-ahead " << p.lookahead << " kind " << kind << " at " << i << ": "
                                       << a << " vs " << b;
          ASSERT_TRUE(same_bits(fast.gain(), slow.gain));
        }
      }
      EXPECT_EQ(fast.held(), std::min(p.lookahead, signal.size()));
      double a = 0, b = 0;
      while (slow.drain_one(b)) {
        ASSERT_TRUE(fast.drain_one(a));
        ASSERT_TRUE(same_bits(a, b)) << "drain, look-ahead " << p.lookahead << " kind " << kind;
        ++released;
      }
      EXPECT_FALSE(fast.drain_one(a));
      EXPECT_EQ(released, signal.size());
      EXPECT_TRUE(same_bits(fast.lowest_gain(), slow.lowest));
    }
  }
}

// Slow level ramps across the ceiling keep hundreds of samples of a long line in play, so the
// skipped ranges of every size matter here.
TEST(PeakLimiter, SameOutputAsFullRescanOnLongRamps) {
  const std::size_t length = 40000;
  for (const bool rising : {true, false}) {
    std::vector<double> signal(length);
    for (std::size_t i = 0; i < length; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(length);
      signal[i] = (rising ? 1.6 * t : 1.6 * (1 - t)) * std::sin(static_cast<double>(i) * 0.02);
    }
    const double release = std::exp(-1.0 / 2000.0);
    PeakLimiter fast(6000, 0.8, release);
    LiteralLimiter slow(6000, 0.8, release);
    double a = 0, b = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const bool fa = fast.push(signal[i], a);
      ASSERT_EQ(fa, slow.push(signal[i], b));
      if (fa) {
        ASSERT_TRUE(same_bits(a, b)) << (rising ? "rising" : "falling") << " at " << i;
      }
    }
    while (slow.drain_one(b)) {
      ASSERT_TRUE(fast.drain_one(a));
      ASSERT_TRUE(same_bits(a, b));
    }
    EXPECT_TRUE(same_bits(fast.lowest_gain(), slow.lowest));
    EXPECT_LT(fast.lowest_gain(), 0.6);
  }
}

TEST(PeakLimiter, CeilingBehaviour) {
  // Look-ahead 0: the gain reaches ceiling / |x| at once.
  PeakLimiter now(0, 0.5, 0.999);
  double out = 0;
  ASSERT_TRUE(now.push(2.0, out));
  EXPECT_EQ(out, 0.5);
  EXPECT_EQ(now.gain(), 0.25);
  EXPECT_EQ(now.lowest_gain(), 0.25);

  // A sample exactly at the ceiling leaves the gain alone.
  PeakLimiter at(3, 0.8, 0.999);
  for (int i = 0; i < 10; ++i) {
    if (at.push(i % 2 ? 0.8 : -0.8, out)) {
      EXPECT_EQ(std::fabs(out), 0.8);
    }
  }
  EXPECT_EQ(at.lowest_gain(), 1.0);

  // A later loud sample asks for a linear approach spread over its distance from the front.
  PeakLimiter ahead(3, 0.5, 0.999);
  EXPECT_FALSE(ahead.push(0.1, out));
  EXPECT_FALSE(ahead.push(0.1, out));
  EXPECT_FALSE(ahead.push(0.1, out));
  ASSERT_TRUE(ahead.push(1.0, out));  // j = 4: 1 + (0.5 - 1) / 4
  EXPECT_EQ(ahead.gain(), 0.875);
  EXPECT_EQ(out, 0.1 * 0.875);
}

}  // namespace
}  // namespace ring::voice
