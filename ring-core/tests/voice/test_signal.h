// Deterministic speech-like test audio: a voiced source (harmonics of a wandering pitch) under
// a syllable envelope, with pauses, over steady background noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace ring::voice::testing {

// The output is interleaved, frames * channels samples long. The same arguments always give the
// same samples.
inline std::vector<std::int16_t> speech_like(double sample_rate, std::size_t frames, std::uint32_t channels,
                                             double level = 0.3, double noise = 0.01, std::uint64_t seed = 1) {
  std::vector<std::int16_t> out(frames * channels);
  // A 64-bit linear congruential generator that wraps modulo 2^64. The seed is advanced once
  // first, so seeds 1, 2, 3... start from well-separated states.
  std::uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
  auto uniform = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits divided by 2^53 give a value in [0, 1), which is mapped to [-1, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  };
  double phase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    // Pitch swings between 110 and 190 Hz, 0.7 times a second. The phase is accumulated so the
    // wave stays continuous as the pitch changes.
    const double pitch = 150.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * pitch / sample_rate;
    double voiced = 0;
    // Harmonic h has amplitude 1/h. The sum can exceed 1, so a high level clips.
    for (int h = 1; h <= 12; ++h) voiced += std::sin(phase * h) / h;
    const double syllable = std::sin(2 * std::numbers::pi * 3.0 * t);
    // sin² of a 3 Hz wave gives six syllable peaks a second. The last 0.4 s of every 2 s is a
    // pause with noise only.
    const double envelope = std::fmod(t, 2.0) < 1.6 ? syllable * syllable : 0.0;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      // Each further channel is 20% quieter, and every channel draws its own noise sample.
      const double v = level * envelope * voiced * (1.0 - 0.2 * ch) + noise * uniform();
      const double s = std::round(v * 32767.0);
      // The value is clamped to the int16 range before narrowing.
      out[i * channels + ch] = static_cast<std::int16_t>(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
    }
  }
  return out;
}

}  // namespace ring::voice::testing
