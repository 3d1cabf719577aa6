/*
 * Checks Fft::forward, an in-place transform on separate real and imaginary arrays, in five ways.
 * It is compared with a long-double direct DFT within a tolerance, and bit for bit with a plainly
 * written radix-2 transform. It is also run on an impulse, a constant and a size-1 input, and
 * through an inverse built from two forward calls. Sizes that are not powers of two must be
 * refused with an InvalidFftSize error carrying the size.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ring-core/src/voice/voice_enhance.h"

namespace ring::voice {
namespace {

// Direct DFT X[k] = sum x[t] e^(-2 pi i k t / n), in long double.
void direct_dft(const std::vector<double>& re, const std::vector<double>& im, std::vector<long double>& out_re,
                std::vector<long double>& out_im) {
  const std::size_t n = re.size();
  out_re.assign(n, 0);
  out_im.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t t = 0; t < n; ++t) {
      // Reducing k * t modulo n first keeps the angle within one turn, so cos and sin stay
      // accurate when k * t is large; the angle is unchanged modulo 2 pi.
      const long double angle = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((k * t) % n) /
                                static_cast<long double>(n);
      const long double c = std::cos(angle);
      const long double s = std::sin(angle);
      out_re[k] += re[t] * c - im[t] * s;
      out_im[k] += re[t] * s + im[t] * c;
    }
  }
}

TEST(Fft, MatchesDirectDftForEverySizeUpTo1024) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  // Powers of two from 2 to 1024; the direct DFT costs n squared operations per size.
  for (std::size_t n = 2; n <= 1024; n *= 2) {
    auto fft = Fft::create(n);
    ASSERT_TRUE(fft.ok()) << n;
    EXPECT_EQ(fft->size(), n);
    std::vector<double> re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
      re[i] = dist(rng);
      im[i] = dist(rng);
    }
    std::vector<long double> want_re, want_im;
    direct_dft(re, im, want_re, want_im);
    fft->forward(re.data(), im.data());
    // Rounding grows with log2(n) passes over values of size up to n.
    const double tolerance = 1e-15 * static_cast<double>(n) * std::log2(static_cast<double>(n)) * 4;
    // For n = 1024 the tolerance is 1e-15 * 1024 * 10 * 4, about 4.1e-11.
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_NEAR(re[k], static_cast<double>(want_re[k]), tolerance) << "n=" << n << " k=" << k;
      ASSERT_NEAR(im[k], static_cast<double>(want_im[k]), tolerance) << "n=" << n << " k=" << k;
    }
  }
}

// The transform written out plainly: bit-reversal swap, then for block sizes 2, 4, ..., n every
// butterfly with the twiddle k * (n / size) of tables cos/sin(2 pi k / n).
void literal_fft(std::vector<double>& re, std::vector<double>& im) {
  const std::size_t n = re.size();
  // bits ends as log2(n) for a power of two, e.g. 3 for n = 8, and 0 for n = 1, which leaves the
  // swap and butterfly loops with nothing to do.
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t r = 0;
    // Mirrors the bit order of i; for n = 8, i = 1 (001) maps to r = 4 (100).
    for (unsigned b = 0; b < bits; ++b) {
      if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
    }
    // Swapping only when i < r exchanges each pair once; a second swap would undo the first.
    if (i < r) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  std::vector<double> cos_table(n / 2), sin_table(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    cos_table[k] = std::cos(angle);
    sin_table[k] = std::sin(angle);
  }
  for (std::size_t size = 2; size <= n; size *= 2) {
    for (std::size_t start = 0; start < n; start += size) {
      for (std::size_t k = 0; k < size / 2; ++k) {
        // Maps step k of a block of `size` onto the table for n: for n = 8, size = 4, k = 1 gives
        // index 2, the angle pi / 2.
        const std::size_t e = k * (n / size);
        const double c = cos_table[e];
        const double s = sin_table[e];
        const std::size_t a = start + k;
        const std::size_t b = a + size / 2;
        // u + i v is (c - i s) times element b, the twiddle e^(-2 pi i e / n), matching the sign
        // of the direct DFT.
        const double u = c * re[b] + s * im[b];
        const double v = c * im[b] - s * re[b];
        // b is written before a because both new values need the old re[a] and im[a].
        re[b] = re[a] - u;
        im[b] = im[a] - v;
        re[a] = re[a] + u;
        im[a] = im[a] + v;
      }
    }
  }
}

// The order of operations fixes the output: the transform must give the very same bits as the
// butterflies written out, whatever it does to run faster.
TEST(Fft, SameBitsAsTheButterfliesWrittenOut) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  // Starts at n = 1, a size the tolerance test does not cover.
  for (std::size_t n = 1; n <= 32768; n *= 2) {
    auto fft = Fft::create(n);
    ASSERT_TRUE(fft.ok());
    std::vector<double> re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
      re[i] = dist(rng);
      im[i] = n % 3 == 0 ? 0.0 : dist(rng);
    }
    std::vector<double> want_re = re, want_im = im;
    literal_fft(want_re, want_im);
    fft->forward(re.data(), im.data());
    // memcmp compares the exact bits, so any change in the order of additions or multiplications
    // fails even when the result is just as accurate.
    ASSERT_EQ(std::memcmp(re.data(), want_re.data(), n * sizeof(double)), 0) << n;
    ASSERT_EQ(std::memcmp(im.data(), want_im.data(), n * sizeof(double)), 0) << n;
  }
}

TEST(Fft, KnownTransforms) {
  // An impulse at t = 1 gives e^(-2 pi i k / n); a constant gives n at bin 0 only.
  auto fft = Fft::create(8);
  ASSERT_TRUE(fft.ok());
  std::vector<double> re(8, 0.0), im(8, 0.0);
  re[1] = 1;
  fft->forward(re.data(), im.data());
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_NEAR(re[k], std::cos(2 * std::numbers::pi * k / 8), 1e-15);
    EXPECT_NEAR(im[k], -std::sin(2 * std::numbers::pi * k / 8), 1e-15);
  }
  std::fill(re.begin(), re.end(), 1.0);
  std::fill(im.begin(), im.end(), 0.0);
  fft->forward(re.data(), im.data());
  // Bin 0 only adds values multiplied by cos 0 = 1 and sin 0 = 0, so eight ones come out exactly
  // 8.
  EXPECT_EQ(re[0], 8.0);
  for (std::size_t k = 1; k < 8; ++k) EXPECT_NEAR(std::hypot(re[k], im[k]), 0.0, 1e-15);

  auto one = Fft::create(1);
  ASSERT_TRUE(one.ok());
  double r = 0.25, i = -0.5;
  one->forward(&r, &i);
  EXPECT_EQ(r, 0.25);
  EXPECT_EQ(i, -0.5);
}

// The enhancer's inverse: negate im, forward, divide by n and negate im again.
TEST(Fft, InverseRoundTrip) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (std::size_t n = 2; n <= 32768; n *= 2) {
    auto fft = Fft::create(n);
    ASSERT_TRUE(fft.ok());
    std::vector<double> x(n), re(n), im(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) re[i] = x[i] = dist(rng);
    fft->forward(re.data(), im.data());
    // Negating im conjugates the spectrum; the forward transform of that is n times the conjugate
    // of the original real signal, so re / n gives back x and the imaginary part should be near
    // zero.
    for (double& v : im) v = -v;
    fft->forward(re.data(), im.data());
    const double size = static_cast<double>(n);
    double worst = 0, worst_im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      worst = std::max(worst, std::fabs(re[i] / size - x[i]));
      worst_im = std::max(worst_im, std::fabs(-im[i] / size));
    }
    EXPECT_LT(worst, 1e-15 * std::log2(size) * 4) << n;
    EXPECT_LT(worst_im, 1e-15 * std::log2(size) * 4) << n;
  }
}

TEST(Fft, RefusesSizesThatAreNotPowersOfTwo) {
  // Zero and non-powers of two, including 384 = 3 * 128 and 1000.
  for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{6}, std::size_t{384}, std::size_t{1000}}) {
    auto fft = Fft::create(n);
    ASSERT_FALSE(fft.ok()) << n;
    EXPECT_EQ(fft.error().kind, VoiceEnhanceError::Kind::InvalidFftSize);
    EXPECT_EQ(fft.error().size, n);
  }
  // debug_string renders the kind followed by the size in parentheses.
  EXPECT_EQ(Fft::create(384).error().debug_string(), "InvalidFftSize(384)");
}

}  // namespace
}  // namespace ring::voice
