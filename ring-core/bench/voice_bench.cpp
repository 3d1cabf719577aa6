// Throughput of the streaming voice enhancer against speexdsp's preprocessor (noise
// suppression + AGC) on the same audio in the same run. Counter `realtime_x`: seconds of audio
// processed per second of wall time, on one core.
#include <speex/speex_preprocess.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "ring-core/src/voice/peak_limiter.h"
#include "ring-core/src/voice/streaming_voice_enhancer.h"
#include "ring-core/tests/voice/test_signal.h"

namespace {

using ring::voice::Pcm16;
using ring::voice::StreamingVoiceEnhancer;
using ring::voice::StreamingVoiceEnhancerOptions;

// Every generated take lasts ten seconds: 480000 samples at 48 kHz and 1,920,000 at 192 kHz.
constexpr double kSeconds = 10.0;

// Builds the speech-like take for each (rate, level) pair at most once per process, by a linear
// search over the pairs already made, so the enhancer and speex benchmarks at the same rate and
// level process identical samples.
const Pcm16& audio(double rate, double level) {
  static std::vector<std::pair<std::pair<double, double>, Pcm16>> cache;
  for (const auto& [key, pcm] : cache) {
    if (key.first == rate && key.second == level) return pcm;
  }
  // One channel, rate × kSeconds samples at the requested level.
  cache.push_back({{rate, level}, ring::voice::testing::speech_like(rate, static_cast<std::size_t>(rate * kSeconds), 1,
                                                                      level, 0.01, 5)});
  return cache.back().second;
}

void report(benchmark::State& state, const Pcm16& pcm, double rate) {
  const double seconds = static_cast<double>(pcm.size()) / rate;
  // kIsRate divides the audio seconds summed over all iterations by the elapsed time: 100
  // iterations of 10 s of audio in 2 s of wall time give 500.
  state.counters["realtime_x"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Items are samples, so items per second is the sample throughput.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pcm.size()));
}

// One whole stream per iteration: creation, 10 ms pushes, flush.
void run_enhancer(benchmark::State& state, double rate, double level, const StreamingVoiceEnhancerOptions& options) {
  const Pcm16& pcm = audio(rate, level);
  // Pushes of 10 ms: 480 samples at 48 kHz, 1920 at 192 kHz; the min below shortens a last partial
  // chunk.
  const std::size_t chunk = static_cast<std::size_t>(rate / 100);
  double limiter_db = 0;
  for (auto _ : state) {
    // Creation sits inside the timed loop, so each iteration pays for a fresh stream.
    auto enhancer = StreamingVoiceEnhancer::create(rate, 1, options);
    std::size_t produced = 0;
    for (std::size_t i = 0; i < pcm.size(); i += chunk) {
      auto out = enhancer->push(std::span<const std::int16_t>(pcm.data() + i, std::min(chunk, pcm.size() - i)));
      produced += out->size();
    }
    // The flush returns the samples still held back plus the stream's stats.
    auto tail = enhancer->flush();
    produced += tail->pcm.size();
    // Only the last iteration's limiter value survives into the counter.
    limiter_db = tail->stats.limiterDb;
    benchmark::DoNotOptimize(produced);
  }
  report(state, pcm, rate);
  state.counters["limiter_db"] = limiter_db;
}

void run_speex(benchmark::State& state, double rate, double level) {
  const Pcm16& pcm = audio(rate, level);
  // The same 10 ms framing as the enhancer, so both sides see equal block sizes.
  const int frame = static_cast<int>(rate / 100);
  std::vector<spx_int16_t> buffer(static_cast<std::size_t>(frame));
  for (auto _ : state) {
    // The preprocessor state is also built and torn down every iteration, matching the enhancer's
    // per-stream creation.
    SpeexPreprocessState* st = speex_preprocess_state_init(frame, static_cast<int>(rate));
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
    // Only whole frames are fed; a trailing remainder shorter than a frame would be dropped,
    // though ten seconds at these rates divides evenly.
    for (std::size_t i = 0; i + static_cast<std::size_t>(frame) <= pcm.size(); i += static_cast<std::size_t>(frame)) {
      // speex_preprocess_run rewrites its buffer in place, so each frame is copied out to leave
      // the cached audio untouched for later iterations.
      std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(i), pcm.begin() + static_cast<std::ptrdiff_t>(i) + frame,
                buffer.begin());
      speex_preprocess_run(st, buffer.data());
      benchmark::DoNotOptimize(buffer.data());
    }
    speex_preprocess_state_destroy(st);
  }
  report(state, pcm, rate);
}

void BM_Enhancer_48k_Defaults(benchmark::State& state) { run_enhancer(state, 48000, 0.3, {}); }
void BM_Speex_48k_DenoiseAgc(benchmark::State& state) { run_speex(state, 48000, 0.3); }

StreamingVoiceEnhancerOptions longest_lookahead() {
  StreamingVoiceEnhancerOptions options;
  // A one-second look-ahead, the longest case timed here.
  options.limiterLookaheadMs = 1000;
  return options;
}

// 192 kHz, one-second look-ahead; the loud take keeps many samples above the ceiling.
void BM_Enhancer_192k_Lookahead1000(benchmark::State& state) { run_enhancer(state, 192000, 0.3, longest_lookahead()); }
void BM_Enhancer_192k_Lookahead1000_Loud(benchmark::State& state) {
  run_enhancer(state, 192000, 0.95, longest_lookahead());
}
void BM_Speex_192k_DenoiseAgc(benchmark::State& state) { run_speex(state, 192000, 0.3); }
void BM_Speex_192k_DenoiseAgc_Loud(benchmark::State& state) { run_speex(state, 192000, 0.95); }

// The limiter alone at 192 kHz with a one-second look-ahead, on shapes that keep many samples
// of the line in play: a tone whose level rises (or falls) steadily across the ceiling for six
// seconds, and the loud speech-like take.
void run_limiter(benchmark::State& state, const std::vector<double>& signal) {
  const double rate = 192000;
  // A one-pole release with a 0.12 s time constant: exp(-1 / 23040) ≈ 0.9999566 at 192 kHz.
  const double release = std::exp(-1.0 / (0.12 * rate));
  for (auto _ : state) {
    ring::voice::PeakLimiter limiter(192000, 0.8, release);
    double sum = 0;
    double out = 0;
    for (const double v : signal) {
      // push reports whether an output sample came out; samples still held back are emptied by
      // drain_one, and summing every output keeps the work from being discarded.
      if (limiter.push(v, out)) sum += out;
    }
    while (limiter.drain_one(out)) sum += out;
    benchmark::DoNotOptimize(sum);
  }
  const double seconds = static_cast<double>(signal.size()) / rate;
  state.counters["realtime_x"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

std::vector<double> tone_ramp(bool rising) {
  const double rate = 192000;
  // Six seconds at 192 kHz is 1,152,000 samples.
  std::vector<double> x(static_cast<std::size_t>(rate * 6));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // Amplitude ramps linearly between 0 and 1.5 over six seconds; at t = 3 s it is 0.75 in either
    // direction, carried on a 150 Hz sine.
    const double level = rising ? 1.5 * t / 6 : 1.5 * (1 - t / 6);
    x[i] = level * std::sin(2 * std::numbers::pi * 150 * t);
  }
  return x;
}

void BM_Limiter_192k_Lookahead1000_RisingTone(benchmark::State& state) {
  // Built once, on first use, outside the timed loop.
  static const std::vector<double> signal = tone_ramp(true);
  run_limiter(state, signal);
}
void BM_Limiter_192k_Lookahead1000_FallingTone(benchmark::State& state) {
  static const std::vector<double> signal = tone_ramp(false);
  run_limiter(state, signal);
}
void BM_Limiter_192k_Lookahead1000_LoudSpeech(benchmark::State& state) {
  static const std::vector<double> signal = [] {
    const Pcm16& pcm = audio(192000, 0.95);
    std::vector<double> x(pcm.size());
    // Scales int16 to about ±1 and then by 1.3, so a full-scale sample of 32767 becomes about
    // 1.2999.
    for (std::size_t i = 0; i < pcm.size(); ++i) x[i] = pcm[i] / 32768.0 * 1.3;
    return x;
  }();
  run_limiter(state, signal);
}

// Real time, so the realtime_x rate is taken against wall time.
BENCHMARK(BM_Enhancer_48k_Defaults)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Speex_48k_DenoiseAgc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Enhancer_192k_Lookahead1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Speex_192k_DenoiseAgc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Enhancer_192k_Lookahead1000_Loud)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Speex_192k_DenoiseAgc_Loud)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Limiter_192k_Lookahead1000_RisingTone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Limiter_192k_Lookahead1000_FallingTone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Limiter_192k_Lookahead1000_LoudSpeech)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
