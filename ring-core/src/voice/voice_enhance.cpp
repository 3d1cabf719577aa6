#include "ring-core/src/voice/voice_enhance.h"

#include <cmath>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ring::voice {

namespace {

// One butterfly: the pair (a, b) becomes (a + u, a - u) with u the twiddled b.
inline void butterfly(double* re, double* im, std::size_t a, std::size_t b, double c, double s) {
  const double u = c * re[b] + s * im[b];
  const double v = c * im[b] - s * re[b];
  re[b] = re[a] - u;
  im[b] = im[a] - v;
  re[a] = re[a] + u;
  im[a] = im[a] + v;
}

}  // namespace

std::string VoiceEnhanceError::debug_string() const {
  return "InvalidFftSize(" + std::to_string(size) + ")";
}

Result<Fft, VoiceEnhanceError> Fft::create(std::size_t n) {
  if (n == 0 || (n & (n - 1)) != 0 || n > (std::size_t{1} << 31)) {
    return Err{VoiceEnhanceError{VoiceEnhanceError::Kind::InvalidFftSize, n}};
  }
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;

  Fft fft;
  fft.n_ = n;
  fft.reversed_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t r = 0;
    for (unsigned b = 0; b < bits; ++b) {
      if (i & (std::size_t{1} << b)) r |= std::uint32_t{1} << (bits - 1 - b);
    }
    fft.reversed_[i] = r;
  }
  fft.cos_.resize(n / 2);
  fft.sin_.resize(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    fft.cos_[k] = std::cos(angle);
    fft.sin_[k] = std::sin(angle);
  }
  // The twiddles of each pass from blocks of 4 upwards, in butterfly order.
  for (std::size_t size = 4; size <= n; size *= 2) {
    for (std::size_t k = 0; k < size / 2; ++k) {
      fft.pass_cos_.push_back(fft.cos_[k * (n / size)]);
      fft.pass_sin_.push_back(fft.sin_[k * (n / size)]);
    }
  }
  return fft;
}

void Fft::forward(double* re, double* im) const {
  const std::size_t n = n_;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = reversed_[i];
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  // Pass over blocks of 2: the twiddle is table entry 0.
  if (n >= 2) {
    const double c = cos_[0];
    const double s = sin_[0];
    for (std::size_t a = 0; a + 1 < n; a += 2) butterfly(re, im, a, a + 1, c, s);
  }
  // Wider passes: butterfly k of every block uses table entry k * (n / size). The butterflies
  // of a pass are independent, so two neighbouring ones may run side by side in vector lanes;
  // each lane does exactly the scalar operations.
  const double* pass_cos = pass_cos_.data();
  const double* pass_sin = pass_sin_.data();
  for (std::size_t size = 4; size <= n; size *= 2) {
    const std::size_t half = size / 2;
    for (std::size_t start = 0; start < n; start += size) {
      double* re_a = re + start;
      double* im_a = im + start;
      double* re_b = re_a + half;
      double* im_b = im_a + half;
      for (std::size_t k = 0; k < half; k += 2) {
#if defined(__SSE2__)
        const __m128d c = _mm_loadu_pd(pass_cos + k);
        const __m128d s = _mm_loadu_pd(pass_sin + k);
        const __m128d rb = _mm_loadu_pd(re_b + k);
        const __m128d ib = _mm_loadu_pd(im_b + k);
        const __m128d ra = _mm_loadu_pd(re_a + k);
        const __m128d ia = _mm_loadu_pd(im_a + k);
        const __m128d u = _mm_add_pd(_mm_mul_pd(c, rb), _mm_mul_pd(s, ib));
        const __m128d v = _mm_sub_pd(_mm_mul_pd(c, ib), _mm_mul_pd(s, rb));
        _mm_storeu_pd(re_b + k, _mm_sub_pd(ra, u));
        _mm_storeu_pd(im_b + k, _mm_sub_pd(ia, v));
        _mm_storeu_pd(re_a + k, _mm_add_pd(ra, u));
        _mm_storeu_pd(im_a + k, _mm_add_pd(ia, v));
#else
        butterfly(re_a, im_a, k, half + k, pass_cos[k], pass_sin[k]);
        butterfly(re_a, im_a, k + 1, half + k + 1, pass_cos[k + 1], pass_sin[k + 1]);
#endif
      }
    }
    pass_cos += half;
    pass_sin += half;
  }
}

}  // namespace ring::voice
