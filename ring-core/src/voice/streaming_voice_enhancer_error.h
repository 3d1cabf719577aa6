// Settings, resolved configuration and errors of the streaming voice enhancer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ring::voice {

// The caller's settings; an absent one takes its default. The fields carry the keys of the
// JavaScript options object.
struct StreamingVoiceEnhancerOptions {
  std::optional<double> warmupMs;
  std::optional<std::uint32_t> fftSize;
  std::optional<double> highpassHz;
  std::optional<double> lowpassHz;
  std::optional<double> overSubtract;
  std::optional<double> gainFloor;
  std::optional<double> targetRms;
  std::optional<double> maxGain;
  std::optional<double> peakCeiling;
  std::optional<double> limiterLookaheadMs;
};

// The resolved settings; every channel holds its own copy.
struct StreamingVoiceEnhancerConfig {
  std::uint64_t warmup_samples = 0;
  double warmup_ms = 0;
  std::uint32_t fft_size = 0;
  double highpass_hz = 0;
  double lowpass_hz = 0;
  double over_subtract = 0;
  double gain_floor = 0;
  double target_rms = 0;
  double max_gain = 0;
  double peak_ceiling = 0;
  std::uint64_t lookahead_samples = 0;
  std::uint32_t hop = 0;   // fft_size / 2
  std::uint32_t bins = 0;  // fft_size / 2 + 1
};

// The error of every operation of the enhancer. The message texts are part of the interface:
// the JavaScript class throws them with the code kErrorCode.
class StreamingVoiceEnhancerError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSampleRate = 0,
    InvalidChannels = 1,
    FftSizeNotPowerOfTwo = 2,
    InvalidLowpassHz = 3,
    InvalidHighpassHz = 4,
    HighpassNotBelowLowpass = 5,
    InvalidOption = 6,
    SampleCountNotDivisible = 7,
    AlreadyFlushed = 8,
    FlushCalledTwice = 9,
    ChannelLengthsDiverged = 10,
  };

  // The Node-API status name that every enhancer error carries in JavaScript.
  static constexpr std::string_view kErrorCode = "GenericFailure";

  static StreamingVoiceEnhancerError invalid_sample_rate(double rate);
  static StreamingVoiceEnhancerError invalid_channels(std::uint64_t channels);
  static StreamingVoiceEnhancerError fft_size_not_power_of_two(std::uint64_t size);
  static StreamingVoiceEnhancerError invalid_lowpass_hz(double hz);
  static StreamingVoiceEnhancerError invalid_highpass_hz(double hz);
  static StreamingVoiceEnhancerError highpass_not_below_lowpass(double highpass, double lowpass);
  // value: the value's text (number text, or the decimal fftSize).
  static StreamingVoiceEnhancerError invalid_option(std::string value, std::string_view name,
                                                    std::string_view expected);
  static StreamingVoiceEnhancerError sample_count_not_divisible(std::uint64_t count, std::uint64_t channels);
  static StreamingVoiceEnhancerError already_flushed();
  static StreamingVoiceEnhancerError flush_called_twice();
  static StreamingVoiceEnhancerError channel_lengths_diverged();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // InvalidOption only: the setting's name.
  const std::string& option_name() const { return option_name_; }

 private:
  StreamingVoiceEnhancerError(Kind kind, std::string message, std::string option_name = {})
      : kind_(kind), message_(std::move(message)), option_name_(std::move(option_name)) {}

  Kind kind_;
  std::string message_;
  std::string option_name_;
};

// Number text of error messages: the shortest decimal that reads back as the same double,
// never in exponent form; "NaN", "Infinity", "-Infinity"; both zeros give "0".
std::string diagnostic_number_string(double value);

}  // namespace ring::voice
