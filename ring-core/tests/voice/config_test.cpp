/*
 * Checks the voice enhancer's creation rules and error texts. It covers the number-to-text
 * formatting used in messages, the exact error kind and message for each rejected setting in the
 * order the checks run, the inclusive bounds that must be accepted, the values derived from rate
 * and options, and the fixed stream error texts.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ring-core/src/voice/streaming_voice_enhancer.h"

namespace ring::voice {
namespace {

using Kind = StreamingVoiceEnhancerError::Kind;
// Non-finite inputs that every range check must reject.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The expected texts never use an exponent: 1e21 prints all of its digits, and 1e-7 prints as
// 0.0000001. NaN of either sign prints as NaN, and -0.0 prints as 0. 0.1 + 0.2 shows the shortest
// digits that round-trip, 0.30000000000000004, and denorm_min prints as 0. followed by 323 zeros
// and a 5.
TEST(DiagnosticNumberString, Table) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-5, "-5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {100.5, "100.5"},
      {192000.5, "192000.5"},
      {1e21, "1000000000000000000000"},
      {-1e21, "-1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::numeric_limits<double>::denorm_min(), std::string("0.") + std::string(323, '0') + "5"},
  };
  // Streams the expected text with each failure, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(diagnostic_number_string(c.value), c.text) << c.text;
  // The largest double, about 1.8e308, is printed as a whole number with 309 digits.
  EXPECT_EQ(diagnostic_number_string(std::numeric_limits<double>::max()).size(), 309u);
}

// One rejected creation: its inputs and the exact error kind and message expected.
struct CreateCase {
  const char* name;
  double rate;
  std::uint32_t channels;
  StreamingVoiceEnhancerOptions options;
  Kind kind;
  const char* text;
};

// Starts from default options and applies one setter; only captureless lambdas convert to this
// function pointer.
StreamingVoiceEnhancerOptions with(void (*set)(StreamingVoiceEnhancerOptions&)) {
  StreamingVoiceEnhancerOptions o;
  set(o);
  return o;
}

// Each row is the first failure of the checks, in their order; where a later setting is also
// wrong, the earlier check must still win.
TEST(EnhancerCreation, ErrorsInCheckOrderWithExactTexts) {
  // Many rows also break a later setting to prove that the earlier check wins. Traces: at rate 360
  // the Nyquist is 180, so the default highpass of 180 is rejected. At 400 Hz the default highpass
  // of 180 passes, lowpass 180 passes, and the equal corners then fail. 65536 is a power of two
  // but too large, so it gets InvalidOption with a different text. 4294967295 is not a power of
  // two. At 48000 the default lowpass of 3400 lies below a highpass of 5000.25.
  const CreateCase cases[] = {
      {"rate NaN", kNaN, 1, {}, Kind::InvalidSampleRate, "Invalid sampleRate: NaN"},
      {"rate +inf", kInf, 1, {}, Kind::InvalidSampleRate, "Invalid sampleRate: Infinity"},
      {"rate -inf", -kInf, 1, {}, Kind::InvalidSampleRate, "Invalid sampleRate: -Infinity"},
      {"rate 0", 0, 1, {}, Kind::InvalidSampleRate, "Invalid sampleRate: 0"},
      {"rate -0", -0.0, 1, {}, Kind::InvalidSampleRate, "Invalid sampleRate: 0"},
      {"rate negative", -8000, 1, {}, Kind::InvalidSampleRate, "Invalid sampleRate: -8000"},
      {"rate above 192000", 192000.5, 1, {}, Kind::InvalidSampleRate, "Invalid sampleRate: 192000.5"},
      {"rate before channels", kNaN, 0, {}, Kind::InvalidSampleRate, "Invalid sampleRate: NaN"},
      {"channels 0", 48000, 0, {}, Kind::InvalidChannels, "Invalid channels: 0"},
      {"channels 9", 48000, 9, {}, Kind::InvalidChannels, "Invalid channels: 9"},
      {"channels before fftSize", 48000, 9, with([](auto& o) { o.fftSize = 3; }), Kind::InvalidChannels,
       "Invalid channels: 9"},
      {"fftSize 0", 48000, 1, with([](auto& o) { o.fftSize = 0; }), Kind::FftSizeNotPowerOfTwo,
       "fftSize must be a power-of-two integer >= 2: 0"},
      {"fftSize 1", 48000, 1, with([](auto& o) { o.fftSize = 1; }), Kind::FftSizeNotPowerOfTwo,
       "fftSize must be a power-of-two integer >= 2: 1"},
      {"fftSize 384", 48000, 1, with([](auto& o) { o.fftSize = 384; }), Kind::FftSizeNotPowerOfTwo,
       "fftSize must be a power-of-two integer >= 2: 384"},
      {"fftSize 65536", 48000, 1, with([](auto& o) { o.fftSize = 65536; }), Kind::InvalidOption,
       "Invalid fftSize: 65536; expected a power-of-two integer <= 32768"},
      {"fftSize 4294967295", 48000, 1, with([](auto& o) { o.fftSize = 4294967295u; }), Kind::FftSizeNotPowerOfTwo,
       "fftSize must be a power-of-two integer >= 2: 4294967295"},
      {"fftSize before warmupMs", 48000, 1, with([](auto& o) { o.fftSize = 384; o.warmupMs = -1; }),
       Kind::FftSizeNotPowerOfTwo, "fftSize must be a power-of-two integer >= 2: 384"},
      {"warmupMs -1", 48000, 1, with([](auto& o) { o.warmupMs = -1; }), Kind::InvalidOption,
       "Invalid warmupMs: -1; expected a finite number within 0..=10000"},
      {"warmupMs 10000.5", 48000, 1, with([](auto& o) { o.warmupMs = 10000.5; }), Kind::InvalidOption,
       "Invalid warmupMs: 10000.5; expected a finite number within 0..=10000"},
      {"warmupMs NaN before highpass", 48000, 1, with([](auto& o) { o.warmupMs = kNaN; o.highpassHz = -1; }),
       Kind::InvalidOption, "Invalid warmupMs: NaN; expected a finite number within 0..=10000"},
      {"highpass before lowpass", 48000, 1, with([](auto& o) { o.highpassHz = 0; o.lowpassHz = 0; }),
       Kind::InvalidHighpassHz, "Invalid highpassHz: 0"},
      {"highpass at nyquist", 8000, 1, with([](auto& o) { o.highpassHz = 4000; }), Kind::InvalidHighpassHz,
       "Invalid highpassHz: 4000"},
      {"highpass infinite", 8000, 1, with([](auto& o) { o.highpassHz = kInf; }), Kind::InvalidHighpassHz,
       "Invalid highpassHz: Infinity"},
      {"default highpass at 360 Hz", 360, 1, {}, Kind::InvalidHighpassHz, "Invalid highpassHz: 180"},
      {"lowpass at nyquist", 8000, 1, with([](auto& o) { o.lowpassHz = 4000; }), Kind::InvalidLowpassHz,
       "Invalid lowpassHz: 4000"},
      {"lowpass negative", 8000, 1, with([](auto& o) { o.lowpassHz = -0.5; }), Kind::InvalidLowpassHz,
       "Invalid lowpassHz: -0.5"},
      {"lowpass NaN", 8000, 1, with([](auto& o) { o.lowpassHz = kNaN; }), Kind::InvalidLowpassHz,
       "Invalid lowpassHz: NaN"},
      {"equal corners at 400 Hz", 400, 1, with([](auto& o) { o.lowpassHz = 180; }), Kind::HighpassNotBelowLowpass,
       "highpassHz must be lower than lowpassHz: highpass=180, lowpass=180"},
      {"highpass above lowpass", 48000, 1, with([](auto& o) { o.highpassHz = 5000.25; }),
       Kind::HighpassNotBelowLowpass, "highpassHz must be lower than lowpassHz: highpass=5000.25, lowpass=3400"},
      {"corners before overSubtract", 48000, 1, with([](auto& o) { o.highpassHz = 5000; o.overSubtract = -1; }),
       Kind::HighpassNotBelowLowpass, "highpassHz must be lower than lowpassHz: highpass=5000, lowpass=3400"},
      {"overSubtract", 48000, 1, with([](auto& o) { o.overSubtract = 100.5; o.gainFloor = 2; }), Kind::InvalidOption,
       "Invalid overSubtract: 100.5; expected a finite number within 0..=100"},
      {"gainFloor", 48000, 1, with([](auto& o) { o.gainFloor = -0.01; o.targetRms = 0; }), Kind::InvalidOption,
       "Invalid gainFloor: -0.01; expected a finite number within 0..=1"},
      {"targetRms 0", 48000, 1, with([](auto& o) { o.targetRms = 0; o.maxGain = 0; }), Kind::InvalidOption,
       "Invalid targetRms: 0; expected a finite number within 0..=1 excluding 0"},
      {"targetRms -0", 48000, 1, with([](auto& o) { o.targetRms = -0.0; }), Kind::InvalidOption,
       "Invalid targetRms: 0; expected a finite number within 0..=1 excluding 0"},
      {"maxGain", 48000, 1, with([](auto& o) { o.maxGain = 0.5; o.peakCeiling = 0; }), Kind::InvalidOption,
       "Invalid maxGain: 0.5; expected a finite number within 1..=100"},
      {"peakCeiling", 48000, 1, with([](auto& o) { o.peakCeiling = 0.09999999999999999; o.limiterLookaheadMs = -1; }),
       Kind::InvalidOption, "Invalid peakCeiling: 0.09999999999999999; expected a finite number within 0.1..=1"},
      {"limiterLookaheadMs", 48000, 1, with([](auto& o) { o.limiterLookaheadMs = kInf; }), Kind::InvalidOption,
       "Invalid limiterLookaheadMs: Infinity; expected a finite number within 0..=1000"},
      {"limiterLookaheadMs above", 48000, 1, with([](auto& o) { o.limiterLookaheadMs = 1000.0001; }),
       Kind::InvalidOption, "Invalid limiterLookaheadMs: 1000.0001; expected a finite number within 0..=1000"},
  };
  // ASSERT_FALSE ends the whole test at the first accepted row, since error() would then have
  // nothing to read.
  for (const CreateCase& c : cases) {
    auto made = StreamingVoiceEnhancer::create(c.rate, c.channels, c.options);
    ASSERT_FALSE(made.ok()) << c.name;
    // Kind and message are checked separately, so a row can fail on either one alone.
    EXPECT_EQ(made.error().kind(), c.kind) << c.name;
    EXPECT_EQ(made.error().message(), c.text) << c.name;
  }
}

// The inclusive bounds of every range, which must all pass.
TEST(EnhancerCreation, AcceptedEdges) {
  struct Case {
    const char* name;
    double rate;
    std::uint32_t channels;
    StreamingVoiceEnhancerOptions options;
  };
  // 3999.9 and 3999.95 both sit below the 4000 Nyquist at 8000 Hz, with highpass below lowpass.
  // nextafter gives the largest double under 4000, and denorm_min is the smallest highpass above
  // zero. overSubtract -0.0 compares equal to 0 and so lies within 0..=100, whereas targetRms
  // excludes 0 and rejects -0.
  const Case cases[] = {
      {"rate 192000", 192000, 1, {}},
      {"channels 1", 48000, 1, {}},
      {"channels 8", 48000, 8, {}},
      {"fftSize 2", 48000, 1, with([](auto& o) { o.fftSize = 2; })},
      {"fftSize 32768", 48000, 1, with([](auto& o) { o.fftSize = 32768; })},
      {"highpass just below nyquist", 8000, 1,
       with([](auto& o) { o.highpassHz = 3999.9; o.lowpassHz = 3999.95; })},
      {"lowpass just below nyquist", 8000, 1, with([](auto& o) { o.lowpassHz = std::nextafter(4000.0, 0.0); })},
      {"tiny highpass", 8000, 1, with([](auto& o) { o.highpassHz = std::numeric_limits<double>::denorm_min(); })},
      {"zero settings", 48000, 1,
       with([](auto& o) { o.gainFloor = 0; o.overSubtract = -0.0; o.warmupMs = 0; o.limiterLookaheadMs = 0; })},
      {"peakCeiling 0.1", 48000, 1, with([](auto& o) { o.peakCeiling = 0.1; })},
      {"peakCeiling 1", 48000, 1, with([](auto& o) { o.peakCeiling = 1; })},
      {"upper bounds", 48000, 1,
       with([](auto& o) {
         // All upper bounds are set together, to show that each is inclusive and that they pass in
         // combination.
         o.warmupMs = 10000; o.overSubtract = 100; o.gainFloor = 1; o.targetRms = 1; o.maxGain = 100;
         o.limiterLookaheadMs = 1000;
       })},
  };
  for (const Case& c : cases) {
    auto made = StreamingVoiceEnhancer::create(c.rate, c.channels, c.options);
    // Prints the rejection message when a row is refused.
    EXPECT_TRUE(made.ok()) << c.name << ": " << (made.ok() ? "" : made.error().message());
  }
}

// Checks the sample counts and cutoff computed from rate and options.
TEST(EnhancerCreation, DerivedValues) {
  struct Case {
    const char* name;
    double rate;
    StreamingVoiceEnhancerOptions options;
    std::uint64_t warmup_samples;
    std::uint64_t lookahead_samples;
    double lowpass;
  };
  // Warmup samples are rate × warmupMs / 1000 but never fewer than fftSize. 48000 × 1000 / 1000
  // gives 48000, 8000 Hz at 10 ms gives 80 and is raised to 256, and 100 ms against fftSize 2048
  // gives 800 and is raised to 2048. The default look-ahead gives 960 samples at 48000, and at
  // 11025 Hz it gives 220.5, which rounds up to 221. At 7000 Hz the lowpass is 3150 rather than
  // 3400.
  const Case cases[] = {
      {"defaults at 48000", 48000, {}, 48000, 960, 3400},
      {"defaults at 16000", 16000, {}, 16000, 320, 3400},
      {"defaults at 8000", 8000, {}, 8000, 160, 3400},
      {"defaults at 7000", 7000, {}, 7000, 140, 3150},
      {"half sample rounds up at 11025", 11025, {}, 11025, 221, 3400},
      {"warmup 0 gives fftSize", 48000, with([](auto& o) { o.warmupMs = 0; }), 256, 960, 3400},
      {"warmup below fftSize", 8000, with([](auto& o) { o.warmupMs = 10; }), 256, 160, 3400},
      {"warmup below a large fftSize", 8000, with([](auto& o) { o.warmupMs = 100; o.fftSize = 2048; }), 2048, 160,
       3400},
      {"look-ahead 0", 48000, with([](auto& o) { o.limiterLookaheadMs = 0; }), 48000, 0, 3400},
      {"longest at 192000", 192000, with([](auto& o) { o.limiterLookaheadMs = 1000; o.warmupMs = 10000; }),
       1920000, 192000, 3400},
  };
  for (const Case& c : cases) {
    auto made = StreamingVoiceEnhancer::create(c.rate, 1, c.options);
    ASSERT_TRUE(made.ok()) << c.name;
    const StreamingVoiceEnhancerConfig& config = made->config();
    EXPECT_EQ(config.warmup_samples, c.warmup_samples) << c.name;
    EXPECT_EQ(config.lookahead_samples, c.lookahead_samples) << c.name;
    EXPECT_EQ(config.lowpass_hz, c.lowpass) << c.name;
    // The hop is always half the FFT size, and each channel has fft_size / 2 + 1 bins, e.g. 129
    // for 256.
    EXPECT_EQ(config.hop, config.fft_size / 2) << c.name;
    EXPECT_EQ(made->channel(0).settings().bins, config.fft_size / 2 + 1) << c.name;
  }
  // Checks the stored defaults directly, and that the channel count is kept, here 2.
  auto defaults = StreamingVoiceEnhancer::create(48000, 2, {});
  ASSERT_TRUE(defaults.ok());
  const StreamingVoiceEnhancerConfig& d = defaults->config();
  EXPECT_EQ(d.fft_size, 256u);
  EXPECT_EQ(d.warmup_ms, 1000);
  EXPECT_EQ(d.highpass_hz, 180);
  // EXPECT_EQ compares doubles exactly, so the config must hold these defaults unchanged.
  EXPECT_EQ(d.over_subtract, 2.2);
  EXPECT_EQ(d.gain_floor, 0.08);
  EXPECT_EQ(d.target_rms, 0.18);
  EXPECT_EQ(d.max_gain, 8);
  EXPECT_EQ(d.peak_ceiling, 0.8);
  EXPECT_EQ(defaults->channels(), 2u);
}

// Stream errors build fixed texts from their arguments; the shared error code is also pinned.
TEST(EnhancerErrors, StreamTexts) {
  EXPECT_EQ(StreamingVoiceEnhancerError::sample_count_not_divisible(3, 2).message(),
            "PCM sample count 3 is not divisible by channels 2");
  EXPECT_EQ(StreamingVoiceEnhancerError::already_flushed().message(), "StreamingVoiceEnhancer has already been flushed");
  EXPECT_EQ(StreamingVoiceEnhancerError::flush_called_twice().message(),
            "StreamingVoiceEnhancer.flush() may only be called once");
  EXPECT_EQ(StreamingVoiceEnhancerError::channel_lengths_diverged().message(), "Streaming channel output lengths diverged");
  EXPECT_EQ(StreamingVoiceEnhancerError::channel_lengths_diverged().kind(), Kind::ChannelLengthsDiverged);
  EXPECT_EQ(StreamingVoiceEnhancerError::kErrorCode, "GenericFailure");
}

}  // namespace
}  // namespace ring::voice
