/*
 * Tests the streaming voice enhancer end to end. The same speech-like input, pushed whole or in
 * chunks of 1, 7 and 480 frames, must give bit-identical PCM and stats. Output must appear only
 * once warm-up ends and then trail the input by the overlap-add and limiter delay. flush may be
 * called once: it returns what is still held, and later pushes fail. A refused push must leave no
 * trace, and channels must be processed independently. Silence, gain decay and float-to-PCM16
 * rounding are also pinned down.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "ring-core/src/voice/streaming_voice_enhancer.h"
#include "ring-core/tests/voice/test_signal.h"

namespace ring::voice {
namespace {

using testing::speech_like;

// Builds an enhancer, and records a test failure carrying the creation error's message when
// creation fails.
StreamingVoiceEnhancer make(double rate, std::uint32_t channels, const StreamingVoiceEnhancerOptions& options = {}) {
  auto made = StreamingVoiceEnhancer::create(rate, channels, options);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
  return std::move(made).value();
}

// Holds the output of every push followed by the flush tail, together with the final stats
// returned by flush.
struct StreamRun {
  Pcm16 pcm;
  StreamingVoiceEnhancerStats stats;
};

// Pushes the input in chunks of `chunk` frames (0: all at once), then flushes.
StreamRun run(StreamingVoiceEnhancer enhancer, const Pcm16& input, std::size_t chunk) {
  StreamRun result;
  // step counts samples rather than frames: chunks of 7 stereo frames give 14 samples. A chunk of
  // 0 pushes the whole input at once.
  const std::size_t step = chunk == 0 ? input.size() : chunk * enhancer.channels();
  for (std::size_t i = 0; i < input.size(); i += step) {
    // The last push may be short. For 12000 stereo frames (24000 samples) in steps of 14, the
    // final push carries 24000 - 1714*14 = 4 samples.
    const std::size_t count = std::min(step, input.size() - i);
    auto out = enhancer.push(std::span<const std::int16_t>(input.data() + i, count));
    EXPECT_TRUE(out.ok());
    result.pcm.insert(result.pcm.end(), out->begin(), out->end());
    // inputSamples must grow by exactly what each push accepted, even while warm-up still holds
    // all output back.
    EXPECT_EQ(enhancer.stats().inputSamples, i + count);
  }
  auto tail = enhancer.flush();
  EXPECT_TRUE(tail.ok());
  result.pcm.insert(result.pcm.end(), tail->pcm.begin(), tail->pcm.end());
  // The stats come from flush, so they describe the whole stream, delayed tail included.
  result.stats = tail->stats;
  return result;
}

TEST(StreamingVoiceEnhancer, OutputDoesNotDependOnChunking) {
  struct Case {
    const char* name;
    double rate;
    std::uint32_t channels;
    StreamingVoiceEnhancerOptions options;
    std::size_t frames;
  };
  StreamingVoiceEnhancerOptions short_warmup;
  short_warmup.warmupMs = 250;
  StreamingVoiceEnhancerOptions small_fft;
  small_fft.fftSize = 64;
  small_fft.warmupMs = 0;
  small_fft.limiterLookaheadMs = 3;
  StreamingVoiceEnhancerOptions smallest_fft;  // hop 1, 2 bins, nothing mirrored
  smallest_fft.fftSize = 2;
  smallest_fft.warmupMs = 20;
  const Case cases[] = {
      {"mono 16 kHz defaults", 16000, 1, {}, 40000},
      {"mono 8 kHz FFT of 2", 8000, 1, smallest_fft, 6000},
      {"stereo 8 kHz short warm-up", 8000, 2, short_warmup, 12000},
      {"mono 48 kHz small FFT", 48000, 1, small_fft, 30000},
  };
  for (const Case& c : cases) {
    // A level of 0.9 lets the 12 summed harmonics overshoot full scale, which gives the clip
    // repair something to do.
    Pcm16 input = speech_like(c.rate, c.frames, c.channels, 0.9, 0.02);
    // Loud enough to clip in places and to make the limiter work.
    const StreamRun whole = run(make(c.rate, c.channels, c.options), input, 0);
    // After flush nothing is lost to the warm-up or the processing delay: output length equals
    // input length.
    ASSERT_EQ(whole.pcm.size(), input.size()) << c.name;
    EXPECT_EQ(whole.stats.inputSamples, input.size()) << c.name;
    EXPECT_EQ(whole.stats.outputSamples, input.size()) << c.name;
    // Each case must exercise clip repair, the limiter, the automatic gain and the noise-floor
    // estimate, so that the chunking comparison below covers all of them.
    EXPECT_GT(whole.stats.repairedClippedSamples, 0u) << c.name;
    EXPECT_LT(whole.stats.limiterDb, 0.0) << c.name;
    EXPECT_GT(whole.stats.gainDb, 0.0) << c.name;
    ASSERT_TRUE(whole.stats.noiseFloorDb.has_value()) << c.name;
    EXPECT_EQ(whole.pcm[0], 0) << c.name;  // the first window value is 0
    // A chunk of 1 is the smallest possible push. 7 divides no hop size used here, and 480 frames
    // mixes many hops per push.
    for (const std::size_t chunk : {1u, 7u, 480u}) {
      const StreamRun chunked = run(make(c.rate, c.channels, c.options), input, chunk);
      // The comparison is exact, and so are the double stats below: chunking must not change even
      // the rounding.
      ASSERT_EQ(chunked.pcm, whole.pcm) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(chunked.stats.outputSamples, whole.stats.outputSamples);
      EXPECT_EQ(chunked.stats.repairedClippedSamples, whole.stats.repairedClippedSamples);
      EXPECT_EQ(chunked.stats.gainDb, whole.stats.gainDb);
      EXPECT_EQ(chunked.stats.limiterDb, whole.stats.limiterDb);
      EXPECT_EQ(chunked.stats.noiseFloorDb, whole.stats.noiseFloorDb);
    }
  }
}

TEST(StreamingVoiceEnhancer, FirstOutputAfterWarmupAt48k) {
  // With default options warm-up lasts 1000 ms, which is 48000 samples at 48 kHz.
  StreamingVoiceEnhancer enhancer = make(48000, 1);
  const Pcm16 input = speech_like(48000, 48000, 1);
  auto before = enhancer.push(std::span<const std::int16_t>(input.data(), 47999));
  ASSERT_TRUE(before.ok());
  // One sample short of warm-up, nothing is released and no noise floor exists yet.
  EXPECT_TRUE(before->empty());
  EXPECT_FALSE(enhancer.stats().noiseFloorDb.has_value());
  auto first = enhancer.push(std::span<const std::int16_t>(input.data() + 47999, 1));
  ASSERT_TRUE(first.ok());
  // 374 frames: 47872 samples leave the overlap-add, 960 of them wait in the limiter.
  EXPECT_EQ(enhancer.channel(0).processed_count(), 47872u);
  // 46912 = 47872 - 960, the samples held back by the limiter.
  EXPECT_EQ(first->size(), 46912u);
  EXPECT_EQ(enhancer.stats().outputSamples, 46912u);
  EXPECT_TRUE(enhancer.stats().noiseFloorDb.has_value());
  // Each further hop releases one hop.
  const Pcm16 more = speech_like(48000, 128, 1, 0.3, 0.01, 2);
  auto next = enhancer.push(more);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->size(), 128u);
}

TEST(StreamingVoiceEnhancer, FlushBeforeAnyInput) {
  StreamingVoiceEnhancer enhancer = make(48000, 2);
  const StreamingVoiceEnhancerStats initial = enhancer.stats();
  EXPECT_EQ(initial.inputSamples, 0u);
  EXPECT_EQ(initial.outputSamples, 0u);
  EXPECT_EQ(initial.repairedClippedSamples, 0u);
  EXPECT_EQ(initial.gainDb, 0.0);
  EXPECT_EQ(initial.limiterDb, 0.0);
  // 1000.0 is the default warm-up reported before any input.
  EXPECT_EQ(initial.warmupMs, 1000.0);
  EXPECT_FALSE(initial.noiseFloorDb.has_value());

  auto flushed = enhancer.flush();
  ASSERT_TRUE(flushed.ok());
  EXPECT_TRUE(flushed->pcm.empty());
  ASSERT_TRUE(flushed->stats.noiseFloorDb.has_value());
  // With no input, the floor is 20*log10(1e-9/16) = 20*(-9 - 1.20412) = -204.08 dB. The rounded
  // check below catches a changed formula that happens to match the first check's tolerance.
  EXPECT_DOUBLE_EQ(*flushed->stats.noiseFloorDb, 20.0 * std::log10(1e-9 / std::sqrt(256.0)));
  EXPECT_NEAR(*flushed->stats.noiseFloorDb, -204.08, 0.005);
  EXPECT_EQ(flushed->stats.outputSamples, 0u);
}

TEST(StreamingVoiceEnhancer, FlushDuringWarmupReturnsEverything) {
  StreamingVoiceEnhancer enhancer = make(48000, 1);
  const Pcm16 input = speech_like(48000, 1000, 1);
  auto pushed = enhancer.push(input);
  ASSERT_TRUE(pushed.ok());
  // 1000 samples at 48 kHz is far inside the 1 s warm-up, so the push releases nothing.
  EXPECT_TRUE(pushed->empty());
  auto flushed = enhancer.flush();
  ASSERT_TRUE(flushed.ok());
  // flush during warm-up hands back all 1000 samples and still sets a noise floor.
  EXPECT_EQ(flushed->pcm.size(), 1000u);
  EXPECT_TRUE(flushed->stats.noiseFloorDb.has_value());
  EXPECT_EQ(flushed->stats.outputSamples, 1000u);
}

TEST(StreamingVoiceEnhancer, StreamErrors) {
  StreamingVoiceEnhancer enhancer = make(8000, 2, [] {
    StreamingVoiceEnhancerOptions o;
    o.warmupMs = 0;
    return o;
  }());
  // Three samples do not make whole stereo frames.
  const std::int16_t odd[] = {1, 2, 3};
  auto refused = enhancer.push(odd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), StreamingVoiceEnhancerError::Kind::SampleCountNotDivisible);
  EXPECT_EQ(refused.error().message(), "PCM sample count 3 is not divisible by channels 2");
  // The refused push is not counted as input.
  EXPECT_EQ(enhancer.stats().inputSamples, 0u);

  // An empty push is accepted, returns nothing and counts nothing.
  auto empty = enhancer.push({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(enhancer.stats().inputSamples, 0u);

  // The refused chunk left no trace: the stream equals one that never saw it.
  const Pcm16 input = speech_like(8000, 4000, 2);
  // A fresh enhancer with the same options, fed only the valid input, gives the reference output.
  const StreamRun clean = run(make(8000, 2, [] {
                          StreamingVoiceEnhancerOptions o;
                          o.warmupMs = 0;
                          return o;
                        }()),
                        input, 0);
  auto out = enhancer.push(input);
  ASSERT_TRUE(out.ok());
  auto tail = enhancer.flush();
  ASSERT_TRUE(tail.ok());
  Pcm16 all = *out;
  all.insert(all.end(), tail->pcm.begin(), tail->pcm.end());
  EXPECT_EQ(all, clean.pcm);

  // A second flush fails. So does any later push, and the odd-length push reports AlreadyFlushed
  // rather than SampleCountNotDivisible, so the flushed check comes first.
  auto again = enhancer.flush();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "StreamingVoiceEnhancer.flush() may only be called once");
  auto late = enhancer.push(input);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "StreamingVoiceEnhancer has already been flushed");
  auto late_odd = enhancer.push(odd);
  ASSERT_FALSE(late_odd.ok());
  EXPECT_EQ(late_odd.error().kind(), StreamingVoiceEnhancerError::Kind::AlreadyFlushed);
  // The counters keep their values from before the refused calls.
  EXPECT_EQ(enhancer.stats().inputSamples, input.size());
  EXPECT_EQ(enhancer.stats().outputSamples, input.size());
}

TEST(StreamingVoiceEnhancer, ChannelsAreProcessedIndependently) {
  // The two channels differ in level, noise and seed, so a mix-up between them would show.
  const Pcm16 left = speech_like(16000, 20000, 1, 0.4, 0.01, 3);
  const Pcm16 right = speech_like(16000, 20000, 1, 0.1, 0.03, 4);
  Pcm16 stereo(left.size() * 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * i + 1] = right[i];
  }
  // Chunks of 333 frames, each 666 interleaved samples, cut across hop boundaries.
  const StreamRun both = run(make(16000, 2), stereo, 333);
  const StreamRun l = run(make(16000, 1), left, 0);
  const StreamRun r = run(make(16000, 1), right, 0);
  ASSERT_EQ(both.pcm.size(), stereo.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    ASSERT_EQ(both.pcm[2 * i], l.pcm[i]) << i;
    ASSERT_EQ(both.pcm[2 * i + 1], r.pcm[i]) << i;
  }
  // Stereo stats combine the channels: gain and noise floor are means of the per-channel values,
  // and the limiter reports the smaller, deeper reduction.
  EXPECT_DOUBLE_EQ(both.stats.gainDb, (l.stats.gainDb + r.stats.gainDb) / 2);
  EXPECT_EQ(both.stats.limiterDb, std::min(l.stats.limiterDb, r.stats.limiterDb));
  EXPECT_DOUBLE_EQ(*both.stats.noiseFloorDb, (*l.stats.noiseFloorDb + *r.stats.noiseFloorDb) / 2);
}

TEST(StreamingVoiceEnhancer, SilenceLeavesGainsAtOneAndOutputAtZero) {
  // 24000 zero samples at 8 kHz cover 3 s, far beyond the default warm-up.
  const Pcm16 silence(24000, 0);
  const StreamRun quiet = run(make(8000, 1), silence, 1000);
  EXPECT_EQ(quiet.pcm, silence);
  // 0 dB means a factor of 1, so silence neither raises the gain nor triggers the limiter.
  EXPECT_EQ(quiet.stats.gainDb, 0.0);
  EXPECT_EQ(quiet.stats.limiterDb, 0.0);
}

TEST(StreamingVoiceEnhancer, RaisedGainFallsBackOverSilence) {
  StreamingVoiceEnhancerOptions options;
  // 100 ms at 8 kHz is 800 samples, exactly the silent push below.
  options.warmupMs = 100;
  StreamingVoiceEnhancer enhancer = make(8000, 1, options);
  ASSERT_TRUE(enhancer.push(Pcm16(800, 0)).ok());
  ASSERT_TRUE(enhancer.push(speech_like(8000, 4000, 1, 0.02, 0.0)).ok());  // quiet: the gain rises
  const double raised = enhancer.channel(0).automatic_gain();
  // A factor above 1.5 proves the quiet tone pushed the gain well up before the decay is measured.
  EXPECT_GT(raised, 1.5);
  // Flush the tone out of the frame and the low-pass, then watch one hop at a time.
  ASSERT_TRUE(enhancer.push(Pcm16(128 * 8, 0)).ok());
  for (int i = 0; i < 10; ++i) {
    const double before = enhancer.channel(0).automatic_gain();
    ASSERT_TRUE(enhancer.push(Pcm16(128, 0)).ok());
    // Each silent hop moves the gain 35% of the way back toward 1. From 2.0 it goes to 2.0 + (1.0
    // - 2.0) * 0.35 = 1.65. The check is exact, so the update must be computed in this form.
    EXPECT_EQ(enhancer.channel(0).automatic_gain(), before + (1.0 - before) * 0.35) << i;
  }
  EXPECT_LT(enhancer.channel(0).automatic_gain(), raised);
}

TEST(StreamingVoiceEnhancer, FloatToPcm16) {
  struct Case {
    double v;
    std::int16_t pcm;
  };
  // Values are scaled by 32767 and rounded half away from zero: 1.5/32767 gives 2 and 0.49/32767
  // gives 0. Positive overflow stops at 32767, while negative overflow reaches -32768, so -1.0
  // gives -32767 but -1.5 gives -32768. NaN maps to 0 and the infinities clamp.
  const Case cases[] = {
      {1.0, 32767},       {-1.0, -32767},     {1.5, 32767},
      {-1.5, -32768},     {0.0, 0},           {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 32767}, {-std::numeric_limits<double>::infinity(), -32768},
      {1.5 / 32767.0, 2}, {-1.5 / 32767.0, -2}, {0.49 / 32767.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(to_pcm16(c.v), c.pcm) << c.v;
}

}  // namespace
}  // namespace ring::voice
