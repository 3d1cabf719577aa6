#include "ring-core/src/voice/channel_enhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace ring::voice {

namespace {

// A 16-bit sample divided by this lies in [-1, 1].
constexpr double kInputScale = 32768.0;
// The limiter gain recovers with this time constant.
constexpr double kLimiterReleaseSeconds = 0.12;

// The noise estimate of a bin: this percentile of its magnitudes over the warm-up frames, and
// never below kNoiseMagnitudeFloor (the gains divide by it).
constexpr double kNoisePercentile = 0.2;
constexpr double kNoiseMagnitudeFloor = 1e-9;
// A magnitude (of a bin, or the noise level) at or below this holds no signal.
constexpr double kSilentMagnitude = 1e-12;

// Raw gain of a bin: over-subtraction, blended towards 1 as the signal-to-noise ratio rises
// from kBlendStartSnr to kBlendStartSnr + kBlendSpanSnr.
constexpr double kBlendStartSnr = 8.0;
constexpr double kBlendSpanSnr = 12.0;
// Noise tracking: a bin below kNoiseBinSnr counts as noise and its estimate follows it
// quickly; in other bins the estimate drifts slowly. The factors are the share of the old
// estimate that is kept.
constexpr double kNoiseBinSnr = 1.8;
constexpr double kNoiseKeptInNoise = 0.94;
constexpr double kNoiseKeptInSignal = 0.9995;
// Gain smoothing from frame to frame: a rise moves this share of the way at once, a fall
// keeps at least this share of the previous gain.
constexpr double kGainRiseShare = 0.35;
constexpr double kGainFallKeep = 0.65;

// Automatic gain: a hop with an rms below kSilentRms wants gain 1; each hop the gain moves this
// share of the way towards the wanted gain, quickly down and slowly up.
constexpr double kSilentRms = 1e-4;
constexpr double kGainFallShare = 0.35;
constexpr double kGainClimbShare = 0.05;

struct Corner {
  double cos_w;
  double alpha;
  double a0;
};

Corner corner(double sample_rate, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / sample_rate;
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  return {std::cos(w), alpha, 1.0 + alpha};
}

}  // namespace

Biquad Biquad::highpass(double sample_rate, double hz) {
  const Corner c = corner(sample_rate, hz);
  Biquad q;
  q.b0 = (1.0 + c.cos_w) / 2.0 / c.a0;
  q.b1 = -(1.0 + c.cos_w) / c.a0;
  q.b2 = q.b0;
  q.a1 = -2.0 * c.cos_w / c.a0;
  q.a2 = (1.0 - c.alpha) / c.a0;
  return q;
}

Biquad Biquad::lowpass(double sample_rate, double hz) {
  const Corner c = corner(sample_rate, hz);
  Biquad q;
  q.b0 = (1.0 - c.cos_w) / 2.0 / c.a0;
  q.b1 = (1.0 - c.cos_w) / c.a0;
  q.b2 = q.b0;
  q.a1 = -2.0 * c.cos_w / c.a0;
  q.a2 = (1.0 - c.alpha) / c.a0;
  return q;
}

StreamingChannelEnhancer StreamingChannelEnhancer::create(double sample_rate,
                                                          const StreamingVoiceEnhancerConfig& config) {
  // The size was validated by the enhancer, so building the FFT cannot fail.
  Result<Fft, VoiceEnhanceError> fft = Fft::create(config.fft_size);
  const double release = std::exp(-1.0 / std::max(kLimiterReleaseSeconds * sample_rate, 1.0));
  StreamingChannelEnhancer channel(config, std::move(fft).value(), release);
  channel.highpass1_ = Biquad::highpass(sample_rate, config.highpass_hz);
  channel.highpass2_ = channel.highpass1_;
  channel.lowpass_ = Biquad::lowpass(sample_rate, config.lowpass_hz);
  return channel;
}

StreamingChannelEnhancer::StreamingChannelEnhancer(const StreamingVoiceEnhancerConfig& config, Fft fft,
                                                   double release_coefficient)
    : settings_(config),
      fft_(std::move(fft)),
      limiter_(static_cast<std::size_t>(config.lookahead_samples), config.peak_ceiling, release_coefficient) {
  const std::size_t n = settings_.fft_size;
  settings_.hop = static_cast<std::uint32_t>(n / 2);
  settings_.bins = static_cast<std::uint32_t>(n / 2 + 1);
  window_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    window_[k] = std::sqrt(0.5 * (1.0 - std::cos(angle)));
  }
  re_.assign(n, 0.0);
  im_.assign(n, 0.0);
  gains_.assign(settings_.bins, 0.0);
  smoothed_.assign(settings_.bins, 1.0);
  noise_.assign(settings_.bins, 0.0);
  overlap_.assign(n, 0.0);
  hop_output_.assign(settings_.hop, 0.0);
}

Result<void, StreamingVoiceEnhancerError> StreamingChannelEnhancer::push(std::span<const std::int16_t> samples,
                                                                         std::vector<double>& out) {
  if (finished_) return Err{StreamingVoiceEnhancerError::already_flushed()};
  const std::size_t start = input_.size();
  input_.resize(start + samples.size());
  double* buffered = input_.data() + start;
  Biquad first = highpass1_;
  Biquad second = highpass2_;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = std::clamp(static_cast<double>(samples[i]) / kInputScale, -1.0, 1.0);
    buffered[i] = second.step(first.step(x));
  }
  highpass1_ = first;
  highpass2_ = second;
  input_count_ += samples.size();
  if (!warmed_ && input_.size() >= settings_.warmup_samples) {
    initialize_noise(static_cast<std::size_t>(settings_.warmup_samples));
  }
  if (warmed_) process_available(false, out);
  return ok_v;
}

Result<void, StreamingVoiceEnhancerError> StreamingChannelEnhancer::flush(std::vector<double>& out) {
  if (finished_) return Err{StreamingVoiceEnhancerError::flush_called_twice()};
  finished_ = true;
  if (!warmed_) initialize_noise(input_.size());
  process_available(true, out);
  double v = 0;
  while (limiter_.drain_one(v)) {
    out.push_back(v);
    ++emitted_count_;
  }
  return ok_v;
}

void StreamingChannelEnhancer::initialize_noise(std::size_t m) {
  const std::size_t n = settings_.fft_size;
  const std::size_t hop = settings_.hop;
  const std::size_t bins = settings_.bins;
  const std::size_t padded = std::max(m, n);
  const std::size_t frames = (padded + hop - 1) / hop;

  // Magnitudes bin by bin, so that each bin's frames are contiguous for the percentile. The
  // frames read zeros past the first m samples.
  std::vector<double> magnitudes(frames * bins);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t p = f * hop;
    analyse(p < m ? std::span<const double>(input_.data() + p, std::min(m - p, n)) : std::span<const double>());
    for (std::size_t k = 0; k < bins; ++k) magnitudes[k * frames + f] = std::hypot(re_[k], im_[k]);
  }
  const auto rank = static_cast<std::size_t>(std::floor(static_cast<double>(frames - 1) * kNoisePercentile));
  for (std::size_t k = 0; k < bins; ++k) {
    double* first = magnitudes.data() + k * frames;
    std::nth_element(first, first + rank, first + frames);
    noise_[k] = std::max(first[rank], kNoiseMagnitudeFloor);
  }

  // The noise level, from the one-sided spectrum (the inner bins stand for their mirrors too).
  double inner = 0.0;
  for (std::size_t k = 1; k + 1 < bins; ++k) inner += noise_[k] * noise_[k];
  const double r =
      std::sqrt(noise_[0] * noise_[0] + noise_[bins - 1] * noise_[bins - 1] + 2.0 * inner) / static_cast<double>(n);
  if (r > kSilentMagnitude) noise_floor_db_ = 20.0 * std::log10(r);
  warmed_ = true;
}

void StreamingChannelEnhancer::process_available(bool flush, std::vector<double>& out) {
  const std::size_t n = settings_.fft_size;
  const std::size_t hop = settings_.hop;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t available = input_.size() - consumed;
    const bool whole_frame = available >= n;
    const bool tail_left = flush && processed_count_ < input_count_;
    if (!whole_frame && !tail_left) break;

    analyse(std::span<const double>(input_.data() + consumed, std::min(available, n)));
    update_gains();
    apply_smoothed_gains();
    inverse_transform();
    const double energy = overlap_add();
    apply_automatic_gain(energy);
    // Past the end of the input (last frame of a flush) the rest of the hop is dropped.
    const std::uint64_t fresh = std::min<std::uint64_t>(input_count_ - processed_count_, hop);
    processed_count_ += fresh;
    limit(static_cast<std::size_t>(fresh), out);
    consumed += std::min(available, hop);
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

void StreamingChannelEnhancer::analyse(std::span<const double> samples) {
  const std::size_t n = settings_.fft_size;
  double* re = re_.data();
  double* im = im_.data();
  const double* w = window_.data();
  for (std::size_t k = 0; k < samples.size(); ++k) re[k] = samples[k] * w[k];
  std::fill(re + samples.size(), re + n, 0.0);
  std::fill(im, im + n, 0.0);
  fft_.forward(re, im);
}

void StreamingChannelEnhancer::update_gains() {
  const double over_subtract = settings_.over_subtract;
  const double gain_floor = settings_.gain_floor;
  const std::size_t bins = settings_.bins;
  for (std::size_t k = 0; k < bins; ++k) {
    const double mag = std::hypot(re_[k], im_[k]);
    const double nf = std::max(noise_[k], kNoiseMagnitudeFloor);
    const double snr = mag / nf;
    const double g0 = mag > kSilentMagnitude ? 1.0 - over_subtract / snr : gain_floor;
    const double t = std::clamp((snr - kBlendStartSnr) / kBlendSpanSnr, 0.0, 1.0);
    double g1 = g0 + (1.0 - g0) * t;
    if (!std::isfinite(g1)) g1 = gain_floor;
    gains_[k] = std::clamp(g1, gain_floor, 1.0);
    const double a = snr < kNoiseBinSnr ? kNoiseKeptInNoise : kNoiseKeptInSignal;
    noise_[k] = a * nf + (1.0 - a) * mag;
  }
}

void StreamingChannelEnhancer::apply_smoothed_gains() {
  const std::size_t n = settings_.fft_size;
  const std::size_t bins = settings_.bins;
  double* re = re_.data();
  double* im = im_.data();
  for (std::size_t k = 0; k < bins; ++k) {
    // Across bins: a 1-2-1 kernel over the raw gains, the edge bins repeated.
    const double s = (gains_[k == 0 ? 0 : k - 1] + 2.0 * gains_[k] + gains_[std::min(k + 1, bins - 1)]) / 4.0;
    // Across frames.
    double p = smoothed_[k];
    if (s > p) {
      p = p + kGainRiseShare * (s - p);
    } else {
      p = std::max(s, kGainFallKeep * p);
    }
    smoothed_[k] = p;
    re[k] *= p;
    im[k] *= p;
    // The mirrored half of the spectrum, so that the inverse transform is real.
    if (k > 0 && k + 1 < bins) {
      re[n - k] = re[k];
      im[n - k] = -im[k];
    }
  }
}

void StreamingChannelEnhancer::inverse_transform() {
  const std::size_t n = settings_.fft_size;
  double* re = re_.data();
  double* im = im_.data();
  // Through the forward transform: conjugate, transform, conjugate and scale.
  for (std::size_t k = 0; k < n; ++k) im[k] = -im[k];
  fft_.forward(re, im);
  const double size = static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    re[k] = re[k] / size;
    im[k] = -im[k] / size;
  }
}

double StreamingChannelEnhancer::overlap_add() {
  const std::size_t n = settings_.fft_size;
  const std::size_t hop = settings_.hop;
  const double* re = re_.data();
  const double* w = window_.data();
  for (std::size_t k = 0; k < n; ++k) overlap_[k] += re[k] * w[k];
  double energy = 0.0;
  for (std::size_t k = 0; k < hop; ++k) {
    const double y = lowpass_.step(overlap_[k]);
    hop_output_[k] = y;
    energy += y * y;
  }
  std::memmove(overlap_.data(), overlap_.data() + hop, (n - hop) * sizeof(double));
  std::fill(overlap_.begin() + static_cast<std::ptrdiff_t>(n - hop), overlap_.end(), 0.0);
  return energy;
}

void StreamingChannelEnhancer::apply_automatic_gain(double energy) {
  const std::size_t hop = settings_.hop;
  const double hop_size = static_cast<double>(hop);
  const double rms = std::sqrt(energy / hop_size);
  const double desired = rms < kSilentRms ? 1.0 : std::clamp(settings_.target_rms / rms, 1.0, settings_.max_gain);
  const double c = desired < automatic_gain_ ? kGainFallShare : kGainClimbShare;
  const double old_gain = automatic_gain_;
  const double new_gain = automatic_gain_ + (desired - automatic_gain_) * c;
  for (std::size_t i = 0; i < hop; ++i) {
    hop_output_[i] *= old_gain + (new_gain - old_gain) * static_cast<double>(i + 1) / hop_size;
  }
  automatic_gain_ = new_gain;
}

void StreamingChannelEnhancer::limit(std::size_t count, std::vector<double>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    double v = 0;
    if (limiter_.push(hop_output_[i], v)) {
      out.push_back(v);
      ++emitted_count_;
    }
  }
}

}  // namespace ring::voice
