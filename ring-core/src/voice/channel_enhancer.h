// One channel of the streaming voice enhancer: high-pass, warm-up noise estimate, spectral
// noise reduction with overlap-add, low-pass, automatic gain and the look-ahead limiter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ring-core/src/util/result.h"
#include "ring-core/src/voice/peak_limiter.h"
#include "ring-core/src/voice/streaming_voice_enhancer_error.h"
#include "ring-core/src/voice/voice_enhance.h"

namespace ring::voice {

// Second-order section, direct form I, coefficients already divided by a0.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // Cookbook sections with Q = 1/sqrt(2).
  static Biquad highpass(double sample_rate, double hz);
  static Biquad lowpass(double sample_rate, double hz);

  double step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

class StreamingChannelEnhancer {
 public:
  // config: the enhancer's resolved settings (hop and bins are filled in here).
  static StreamingChannelEnhancer create(double sample_rate, const StreamingVoiceEnhancerConfig& config);

  // Filters and buffers the chunk, then appends to `out` whatever the chunk releases.
  Result<void, StreamingVoiceEnhancerError> push(std::span<const std::int16_t> samples, std::vector<double>& out);

  // Appends everything still held; the channel is finished afterwards.
  Result<void, StreamingVoiceEnhancerError> flush(std::vector<double>& out);

  const StreamingVoiceEnhancerConfig& settings() const { return settings_; }
  std::uint64_t processed_count() const { return processed_count_; }
  std::uint64_t emitted_count() const { return emitted_count_; }
  double automatic_gain() const { return automatic_gain_; }
  double lowest_limiter_gain() const { return limiter_.lowest_gain(); }
  std::optional<double> noise_floor_db() const { return noise_floor_db_; }
  // Heap bytes held by the tables, frames and buffers of the channel.
  std::size_t native_bytes() const {
    std::size_t doubles = window_.capacity() + re_.capacity() + im_.capacity() + gains_.capacity() +
                          smoothed_.capacity() + noise_.capacity() + overlap_.capacity() + hop_output_.capacity() +
                          input_.capacity();
    return doubles * sizeof(double) + fft_.native_bytes() + limiter_.native_bytes();
  }

 private:
  StreamingChannelEnhancer(const StreamingVoiceEnhancerConfig& config, Fft fft, double release_coefficient);

  // Estimates the noise spectrum from the first m buffered samples; the channel is warm after it.
  void initialize_noise(std::size_t m);
  // Runs every frame the buffer allows (with flush, also the zero-padded last frames) and
  // appends what the limiter releases.
  void process_available(bool flush, std::vector<double>& out);

  // The steps of one frame, in order; the spectrum lives in re_ and im_.
  // Windows the samples (at most fft_size of them, zero-padded to a whole frame) and transforms
  // them.
  void analyse(std::span<const double> samples);
  // The raw gain of every bin; the noise estimate follows the frame.
  void update_gains();
  // Smooths the gains across bins and frames, applies them and fills the mirrored half.
  void apply_smoothed_gains();
  void inverse_transform();
  // Synthesis window and overlap-add; the finished hop goes through the low-pass into
  // hop_output_. Returns the hop's energy.
  double overlap_add();
  // One gain decision for the hop, ramped across it.
  void apply_automatic_gain(double energy);
  // The first count samples of the hop through the limiter, into `out`.
  void limit(std::size_t count, std::vector<double>& out);

  StreamingVoiceEnhancerConfig settings_;
  Fft fft_;
  std::vector<double> window_;
  std::vector<double> re_;
  std::vector<double> im_;
  std::vector<double> gains_;
  std::vector<double> smoothed_;
  std::vector<double> noise_;
  std::vector<double> overlap_;
  std::vector<double> hop_output_;
  std::vector<double> input_;  // high-passed samples not yet consumed by a frame
  Biquad highpass1_;
  Biquad highpass2_;
  Biquad lowpass_;
  double automatic_gain_ = 1.0;
  PeakLimiter limiter_;
  std::uint64_t input_count_ = 0;
  std::uint64_t processed_count_ = 0;
  std::uint64_t emitted_count_ = 0;
  std::optional<double> noise_floor_db_;
  bool warmed_ = false;
  bool finished_ = false;
};

}  // namespace ring::voice
