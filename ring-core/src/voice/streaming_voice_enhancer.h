// The streaming voice enhancer: interleaved 16-bit PCM in, cleaned 16-bit PCM out, same rate,
// channel count and total length.
//
//   auto made = StreamingVoiceEnhancer::create(48000, 1, {});
//   if (!made) throw_js(made.error().message());     // code StreamingVoiceEnhancerError::kErrorCode
//   Pcm16 out = made->push(chunk).value();           // possibly empty
//   EnhancerFlushResult tail = made->flush().value(); // the rest, and the final statistics
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ring-core/src/util/result.h"
#include "ring-core/src/voice/channel_enhancer.h"
#include "ring-core/src/voice/declipper.h"
#include "ring-core/src/voice/streaming_voice_enhancer_error.h"

namespace ring::voice {

// Signed 16-bit samples, interleaved frame by frame.
using Pcm16 = std::vector<std::int16_t>;

struct StreamingVoiceEnhancerStats {
  std::optional<double> noiseFloorDb;  // mean over the channels that have one
  std::uint64_t inputSamples = 0;      // all channels
  std::uint64_t outputSamples = 0;     // all channels
  std::uint64_t repairedClippedSamples = 0;
  double warmupMs = 0;
  double gainDb = 0;     // mean over channels of the automatic gain, >= 0
  double limiterDb = 0;  // smallest over channels of the lowest limiter gain, <= 0
};

struct EnhancerFlushResult {
  Pcm16 pcm;
  StreamingVoiceEnhancerStats stats;
};

class StreamingVoiceEnhancer {
 public:
  using Error = StreamingVoiceEnhancerError;

  static constexpr double kMaxSampleRate = 192000;
  static constexpr std::uint32_t kMaxChannels = 8;

  // Validates in a fixed order and returns the first error found.
  static Result<StreamingVoiceEnhancer, Error> create(double sample_rate, std::uint32_t channels,
                                                      const StreamingVoiceEnhancerOptions& options);

  // Processes one chunk of any size (a multiple of the channel count) and returns what it
  // releases. Errors: AlreadyFlushed, SampleCountNotDivisible (both before anything changes),
  // ChannelLengthsDiverged.
  Result<Pcm16, Error> push(std::span<const std::int16_t> samples);

  // Ends the stream: returns every sample still held and the statistics after it. The enhancer
  // counts as flushed even when this fails. Errors: FlushCalledTwice, ChannelLengthsDiverged.
  Result<EnhancerFlushResult, Error> flush();

  StreamingVoiceEnhancerStats stats() const;

  const StreamingVoiceEnhancerConfig& config() const { return config_; }
  std::uint32_t channels() const { return channels_; }
  bool flushed() const { return flushed_; }
  const StreamingChannelEnhancer& channel(std::size_t ch) const { return channel_[ch]; }
  // Memory the enhancer holds: the object itself and everything its channels, declipper and
  // scratch buffers hold on the heap (what the host's garbage collector should know about).
  std::size_t native_bytes() const;

 private:
  StreamingVoiceEnhancer(std::vector<StreamingChannelEnhancer> channels, std::uint32_t channel_count,
                         const StreamingVoiceEnhancerConfig& config);

  Result<Pcm16, Error> process_interleaved(std::span<const std::int16_t> samples);
  // The channels' outputs of the last step, interleaved as 16-bit samples.
  Result<Pcm16, Error> interleave() const;

  std::vector<StreamingChannelEnhancer> channel_;
  InterleavedPcmDeclipper declipper_;
  std::uint32_t channels_;
  StreamingVoiceEnhancerConfig config_;
  std::uint64_t input_samples_ = 0;
  bool flushed_ = false;

  // Scratch reused from call to call.
  std::vector<std::int16_t> released_;
  std::vector<std::int16_t> split_;
  std::vector<std::vector<double>> channel_out_;
};

// One float sample to 16 bits: v * 32767 rounded half away from zero, NaN to 0, limited to
// -32768..32767.
std::int16_t to_pcm16(double v);

}  // namespace ring::voice
