/*
 * Checks the enhancer settings into one config, builds a channel enhancer per channel, and streams
 * interleaved 16-bit PCM through them. Each push goes through the declipper first, which may hold
 * samples back, then process_interleaved splits the released frames by channel, pushes each
 * channel's samples, and interleave joins the channel outputs back into 16-bit frames. flush may
 * run once: it releases what the declipper holds, flushes every channel, appends that tail and
 * attaches stats, and any push after it fails. The buffers released_, split_ and channel_out_ are
 * reused from call to call.
 */
#include "ring-core/src/voice/streaming_voice_enhancer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace ring::voice {

// ---------------------------------------------------------------------------------------------
// Errors

std::string diagnostic_number_string(double value) {
  // Non-finite values and zero get fixed spellings; because -0 == 0, negative zero also prints as
  // "0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  // The shortest round-trip significant digits, then written out without an exponent.
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double, e.g. 1234.5 becomes "1.2345e+03".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // The '+' sign is skipped because from_chars does not accept a leading '+'; a '-' exponent sign
  // is parsed as part of the int.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

using Error = StreamingVoiceEnhancerError;
using Kind = StreamingVoiceEnhancerError::Kind;

// Numbers in messages go through diagnostic_number_string, so they print without an exponent.
Error Error::invalid_sample_rate(double rate) {
  return {Kind::InvalidSampleRate, "Invalid sampleRate: " + diagnostic_number_string(rate)};
}
Error Error::invalid_channels(std::uint64_t channels) {
  return {Kind::InvalidChannels, "Invalid channels: " + std::to_string(channels)};
}
Error Error::fft_size_not_power_of_two(std::uint64_t size) {
  return {Kind::FftSizeNotPowerOfTwo, "fftSize must be a power-of-two integer >= 2: " + std::to_string(size)};
}
Error Error::invalid_lowpass_hz(double hz) {
  return {Kind::InvalidLowpassHz, "Invalid lowpassHz: " + diagnostic_number_string(hz)};
}
Error Error::invalid_highpass_hz(double hz) {
  return {Kind::InvalidHighpassHz, "Invalid highpassHz: " + diagnostic_number_string(hz)};
}
Error Error::highpass_not_below_lowpass(double highpass, double lowpass) {
  return {Kind::HighpassNotBelowLowpass, "highpassHz must be lower than lowpassHz: highpass=" +
                                             diagnostic_number_string(highpass) +
                                             ", lowpass=" + diagnostic_number_string(lowpass)};
}
Error Error::invalid_option(std::string value, std::string_view name, std::string_view expected) {
  std::string text = "Invalid ";
  text.append(name).append(": ").append(value).append("; expected ").append(expected);
  // The option name is kept as a separate field as well as inside the message.
  return {Kind::InvalidOption, std::move(text), std::string(name)};
}
Error Error::sample_count_not_divisible(std::uint64_t count, std::uint64_t channels) {
  return {Kind::SampleCountNotDivisible, "PCM sample count " + std::to_string(count) +
                                             " is not divisible by channels " + std::to_string(channels)};
}
Error Error::already_flushed() {
  return {Kind::AlreadyFlushed, "StreamingVoiceEnhancer has already been flushed"};
}
Error Error::flush_called_twice() {
  return {Kind::FlushCalledTwice, "StreamingVoiceEnhancer.flush() may only be called once"};
}
Error Error::channel_lengths_diverged() {
  return {Kind::ChannelLengthsDiverged, "Streaming channel output lengths diverged"};
}

// ---------------------------------------------------------------------------------------------
// Creation

namespace {

// The low end can be open or closed; the high end is always inclusive.
struct OptionRange {
  const char* name;
  double low;
  bool low_inclusive;
  double high;
  const char* expected;
};

// The finite-range settings, in the order they are checked.
constexpr OptionRange kWarmupMs{"warmupMs", 0, true, 10000, "a finite number within 0..=10000"};
constexpr OptionRange kOverSubtract{"overSubtract", 0, true, 100, "a finite number within 0..=100"};
constexpr OptionRange kGainFloor{"gainFloor", 0, true, 1, "a finite number within 0..=1"};
constexpr OptionRange kTargetRms{"targetRms", 0, false, 1, "a finite number within 0..=1 excluding 0"};
constexpr OptionRange kMaxGain{"maxGain", 1, true, 100, "a finite number within 1..=100"};
constexpr OptionRange kPeakCeiling{"peakCeiling", 0.1, true, 1, "a finite number within 0.1..=1"};
constexpr OptionRange kLookaheadMs{"limiterLookaheadMs", 0, true, 1000, "a finite number within 0..=1000"};

Result<double, Error> validate_option(double value, const OptionRange& range) {
  const bool above_low = range.low_inclusive ? value >= range.low : value > range.low;
  // NaN and infinities fail through isfinite; targetRms of exactly 0 fails because its low end is
  // exclusive.
  if (std::isfinite(value) && above_low && value <= range.high) return value;
  return Err{Error::invalid_option(diagnostic_number_string(value), range.name, range.expected)};
}

// Rounds half away from zero; the value is finite and non-negative here.
std::uint64_t round_count(double v) { return static_cast<std::uint64_t>(std::round(v)); }

}  // namespace

Result<StreamingVoiceEnhancer, Error> StreamingVoiceEnhancer::create(double sample_rate, std::uint32_t channels,
                                                                     const StreamingVoiceEnhancerOptions& options) {
  // The negated comparisons also reject NaN.
  if (!std::isfinite(sample_rate) || !(sample_rate > 0) || !(sample_rate <= kMaxSampleRate)) {
    return Err{Error::invalid_sample_rate(sample_rate)};
  }
  // The lower test catches zero, the only unsigned value below 1.
  if (channels < 1 || channels > kMaxChannels) return Err{Error::invalid_channels(channels)};

  StreamingVoiceEnhancerConfig config;
  const std::uint32_t fft_size = options.fftSize.value_or(256);
  // A power of two has one set bit, so x & (x - 1) is zero only for those; the size test excludes
  // 0 and 1.
  if (fft_size < 2 || (fft_size & (fft_size - 1)) != 0) return Err{Error::fft_size_not_power_of_two(fft_size)};
  // The upper limit is tested after the power-of-two test, so 40000 reports the power-of-two error
  // and 65536 the range error.
  if (fft_size > 32768) {
    return Err{Error::invalid_option(std::to_string(fft_size), "fftSize", "a power-of-two integer <= 32768")};
  }
  config.fft_size = fft_size;

  // warmupMs is checked before the cutoffs, so its error is the one reported when both are bad.
  RING_TRY(warmup, validate_option(options.warmupMs.value_or(1000), kWarmupMs));
  config.warmup_ms = *warmup;

  const double nyquist = sample_rate * 0.5;
  const double highpass = options.highpassHz.value_or(180);
  // A cutoff must lie strictly between 0 and half the sample rate; at 300 Hz the default 180 Hz
  // high-pass already fails here.
  if (!std::isfinite(highpass) || !(highpass > 0) || !(highpass < nyquist)) {
    return Err{Error::invalid_highpass_hz(highpass)};
  }
  // The default low-pass is 3400 Hz at 16000 Hz, but 2700 Hz at 6000 Hz, where 45% of the rate is
  // lower.
  const double lowpass = options.lowpassHz.value_or(std::min(sample_rate * 0.45, 3400.0));
  if (!std::isfinite(lowpass) || !(lowpass > 0) || !(lowpass < nyquist)) return Err{Error::invalid_lowpass_hz(lowpass)};
  // Equal cutoffs also fail.
  if (!(highpass < lowpass)) return Err{Error::highpass_not_below_lowpass(highpass, lowpass)};
  config.highpass_hz = highpass;
  config.lowpass_hz = lowpass;

  // checks, kDefaults and targets share one index order, which is also the order errors are found
  // in; the null target sends the look-ahead into the local lookahead_ms instead of the config.
  const std::pair<const std::optional<double>*, const OptionRange*> checks[] = {
      {&options.overSubtract, &kOverSubtract}, {&options.gainFloor, &kGainFloor},
      {&options.targetRms, &kTargetRms},       {&options.maxGain, &kMaxGain},
      {&options.peakCeiling, &kPeakCeiling},   {&options.limiterLookaheadMs, &kLookaheadMs},
  };
  constexpr double kDefaults[] = {2.2, 0.08, 0.18, 8, 0.8, 20};
  double* targets[] = {&config.over_subtract, &config.gain_floor,   &config.target_rms,
                       &config.max_gain,      &config.peak_ceiling, nullptr};
  double lookahead_ms = 0;
  for (std::size_t i = 0; i < std::size(checks); ++i) {
    RING_TRY(checked, validate_option(checks[i].first->value_or(kDefaults[i]), *checks[i].second));
    (targets[i] ? *targets[i] : lookahead_ms) = *checked;
  }

  // Warm-up covers at least one FFT frame: 1000 ms at 16000 Hz gives 16000 samples, while 0 ms
  // gives fft_size, 256 by default.
  config.warmup_samples = std::max<std::uint64_t>(round_count(config.warmup_ms * sample_rate / 1000.0), fft_size);
  // 20 ms at 16000 Hz gives 320 look-ahead samples.
  config.lookahead_samples = round_count(lookahead_ms * sample_rate / 1000.0);
  // With fft_size 256 the hop is 128 samples and there are 129 frequency bins.
  config.hop = fft_size / 2;
  config.bins = fft_size / 2 + 1;

  std::vector<StreamingChannelEnhancer> processors;
  processors.reserve(channels);
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    processors.push_back(StreamingChannelEnhancer::create(sample_rate, config));
  }
  return StreamingVoiceEnhancer(std::move(processors), channels, config);
}

StreamingVoiceEnhancer::StreamingVoiceEnhancer(std::vector<StreamingChannelEnhancer> channels,
                                               std::uint32_t channel_count, const StreamingVoiceEnhancerConfig& config)
    : channel_(std::move(channels)),
      declipper_(channel_count),
      channels_(channel_count),
      config_(config),
      channel_out_(channel_count) {}

// ---------------------------------------------------------------------------------------------
// Stream

Result<Pcm16, Error> StreamingVoiceEnhancer::push(std::span<const std::int16_t> samples) {
  if (flushed_) return Err{Error::already_flushed()};
  // Both checks come before any state changes, so a rejected push leaves the stream as it was.
  if (samples.size() % channels_ != 0) return Err{Error::sample_count_not_divisible(samples.size(), channels_)};
  released_.clear();
  declipper_.push_frames(samples, released_);
  // Counts individual samples across all channels, not frames.
  input_samples_ += samples.size();
  return process_interleaved(released_);
}

Result<EnhancerFlushResult, Error> StreamingVoiceEnhancer::flush() {
  if (flushed_) return Err{Error::flush_called_twice()};
  // Set before any processing, so a flush that fails part-way still makes a second flush report
  // flush_called_twice.
  flushed_ = true;
  released_.clear();
  declipper_.release_all(released_);
  RING_TRY(head, process_interleaved(released_));

  for (std::uint32_t ch = 0; ch < channels_; ++ch) {
    channel_out_[ch].clear();
    RING_CHECK(channel_[ch].flush(channel_out_[ch]));
  }
  RING_TRY(tail, interleave());

  EnhancerFlushResult result;
  // The declipper's held-back samples come before the channels' flushed tails.
  result.pcm = std::move(*head);
  result.pcm.insert(result.pcm.end(), tail->begin(), tail->end());
  result.stats = stats();
  return result;
}

Result<Pcm16, Error> StreamingVoiceEnhancer::process_interleaved(std::span<const std::int16_t> samples) {
  const std::size_t frames = samples.size() / channels_;
  for (std::uint32_t ch = 0; ch < channels_; ++ch) {
    channel_out_[ch].clear();
    std::span<const std::int16_t> own = samples;
    // A mono stream is passed through without copying; otherwise channel ch is gathered from every
    // frame into split_, which the next channel overwrites after this push returns.
    if (channels_ > 1) {
      split_.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) split_[f] = samples[f * channels_ + ch];
      own = split_;
    }
    RING_CHECK(channel_[ch].push(own, channel_out_[ch]));
  }
  return interleave();
}

std::int16_t to_pcm16(double v) {
  // 1.0 maps to 32767 and -1.0 to -32767; rounding happens before clamping, so -1.0001 (-32770.3)
  // clamps to -32768, and infinities clamp to the limits.
  const double scaled = v * 32767.0;
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::round(scaled), -32768.0, 32767.0));
}

Result<Pcm16, Error> StreamingVoiceEnhancer::interleave() const {
  // create allows no fewer than one channel, so channel_out_[0] exists; unequal lengths return an
  // error instead of misaligned frames.
  const std::size_t length = channel_out_[0].size();
  for (const std::vector<double>& list : channel_out_) {
    if (list.size() != length) return Err{Error::channel_lengths_diverged()};
  }
  Pcm16 out(length * channels_);
  for (std::uint32_t ch = 0; ch < channels_; ++ch) {
    const double* values = channel_out_[ch].data();
    for (std::size_t i = 0; i < length; ++i) out[i * channels_ + ch] = to_pcm16(values[i]);
  }
  return out;
}

StreamingVoiceEnhancerStats StreamingVoiceEnhancer::stats() const {
  StreamingVoiceEnhancerStats stats;
  stats.inputSamples = input_samples_;
  stats.repairedClippedSamples = declipper_.repaired_count();
  stats.warmupMs = config_.warmup_ms;
  double noise_sum = 0;
  std::size_t noise_count = 0;
  double gain_sum = 0;
  double limiter_db = 0;
  for (std::size_t ch = 0; ch < channel_.size(); ++ch) {
    const StreamingChannelEnhancer& c = channel_[ch];
    // The noise floor is averaged only over channels that report one, and stays absent when none
    // does.
    if (const std::optional<double> floor = c.noise_floor_db()) {
      noise_sum += *floor;
      ++noise_count;
    }
    stats.outputSamples += c.emitted_count();
    // gainDb is the mean of each channel's gain in decibels, not the decibel value of the mean
    // gain.
    gain_sum += 20.0 * std::log10(c.automatic_gain());
    const double limiter = 20.0 * std::log10(c.lowest_limiter_gain());
    // The first channel seeds the value, then the lowest limiter gain, the strongest reduction,
    // wins.
    limiter_db = ch == 0 ? limiter : std::min(limiter_db, limiter);
  }
  if (noise_count > 0) stats.noiseFloorDb = noise_sum / static_cast<double>(noise_count);
  stats.gainDb = gain_sum / static_cast<double>(channel_.size());
  stats.limiterDb = limiter_db;
  return stats;
}

std::size_t StreamingVoiceEnhancer::native_bytes() const {
  // Counts the object itself plus the reserved capacity of each buffer; each channel's own heap
  // use is added below.
  std::size_t bytes = sizeof(*this) + channel_.capacity() * sizeof(StreamingChannelEnhancer) +
                      declipper_.native_bytes() + (released_.capacity() + split_.capacity()) * sizeof(std::int16_t) +
                      channel_out_.capacity() * sizeof(std::vector<double>);
  for (const auto& channel : channel_) bytes += channel.native_bytes();
  for (const auto& out : channel_out_) bytes += out.capacity() * sizeof(double);
  return bytes;
}

}  // namespace ring::voice
