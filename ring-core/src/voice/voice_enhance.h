// The radix-2 FFT of the voice enhancer.
//
// The order of the operations is fixed (bit-reversal swap, then butterflies from the smallest
// block upwards with tabulated twiddles), so that the enhancer's output is the same bit for bit
// wherever it runs. Do not replace it with a library FFT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring::voice {

// Error of the FFT module; the enhancer builds its FFTs only with validated sizes.
struct VoiceEnhanceError {
  enum class Kind : std::uint8_t { InvalidFftSize };
  Kind kind = Kind::InvalidFftSize;
  std::uint64_t size = 0;

  // "InvalidFftSize(<size>)".
  std::string debug_string() const;
};

class Fft {
 public:
  // Builds the tables for a power-of-two length n (1 included); any other length fails.
  static Result<Fft, VoiceEnhanceError> create(std::size_t n);

  // In-place forward DFT X[k] = sum x[t] e^(-2 pi i k t / n), without scaling; re and im hold n
  // values each.
  void forward(double* re, double* im) const;

  std::size_t size() const { return n_; }
  // Heap bytes held by the tables.
  std::size_t native_bytes() const {
    return reversed_.capacity() * sizeof(std::uint32_t) +
           (cos_.capacity() + sin_.capacity() + pass_cos_.capacity() + pass_sin_.capacity()) * sizeof(double);
  }

 private:
  Fft() = default;

  std::size_t n_ = 0;
  std::vector<std::uint32_t> reversed_;
  std::vector<double> cos_;
  std::vector<double> sin_;
  std::vector<double> pass_cos_;  // the twiddles of each pass from blocks of 4 upwards
  std::vector<double> pass_sin_;
};

}  // namespace ring::voice
