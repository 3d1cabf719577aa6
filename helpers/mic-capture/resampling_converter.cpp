/*
 * Converts input buffers into mono 16-bit samples at the target rate. The channels of each frame
 * are averaged, the mono floats pass through a media::Resampler, and whatever it yields within the
 * capacity is scaled to 16 bits. The resampler keeps held-back samples between calls, so one
 * converter serves one stream. makeResamplingConverter accepts only mono output and whole sample
 * rates.
 */
#include <cmath>
#include <vector>

#include "helpers/mic-capture/linux_platform.h"
#include "helpers/shared/media/media.h"

namespace ring::mic {

namespace {

// The converter's default quality, as the platform's converter is used with its defaults.
constexpr int kResamplerQuality = 64;

class ResamplingConverter final : public SampleConverter {
 public:
  ResamplingConverter(std::unique_ptr<media::Resampler> resampler, std::uint32_t channels)
      : resampler_(std::move(resampler)), channels_(channels) {}

  std::optional<std::vector<std::int16_t>> convert(const float* samples, std::uint32_t frames,
                                                  std::uint32_t capacity) override {
    // Each output sample is the average of all the frame's channels: stereo 0.5 and -0.1 give 0.2.
    mono_.resize(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::uint32_t c = 0; c < channels_; ++c) sum += samples[std::size_t(i) * channels_ + c];
      mono_[i] = sum / static_cast<float>(channels_);
    }
    const auto* plane = reinterpret_cast<const std::uint8_t*>(mono_.data());
    // Only a failed push counts as a conversion error. While the resampler fills, pull may yield
    // fewer frames than the capacity, or none.
    if (!resampler_->push(&plane, static_cast<int>(frames))) return std::nullopt;
    out_.resize(capacity);
    float* outPlane = out_.data();
    const int got = resampler_->pull(&outPlane, static_cast<int>(capacity));
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(got));
    for (int i = 0; i < got; ++i) {
      // The sample is scaled by 32767, rounded, then clamped: 1.2 gives 39320.4, which rounds to
      // 39320 and is clamped to 32767.
      const float v = std::nearbyint(out_[static_cast<std::size_t>(i)] * 32767.0f);
      pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
    }
    return pcm;
  }

 private:
  std::unique_ptr<media::Resampler> resampler_;
  std::uint32_t channels_;
  std::vector<float> mono_;
  std::vector<float> out_;
};

// Accepts rates from 1 to 10,000,000 with no fraction: 44100 passes, while 44100.5 and 0 do not.
bool wholeRate(double rate) { return rate >= 1 && rate <= 1e7 && std::floor(rate) == rate; }

}  // namespace

std::unique_ptr<SampleConverter> makeResamplingConverter(const InputFormat& from, const OutputFormat& to) {
  if (to.channels != 1 || !wholeRate(to.sampleRate) || from.channels == 0 || !wholeRate(from.sampleRate)) {
    return nullptr;
  }
  auto resampler = media::Resampler::create(1, static_cast<int>(from.sampleRate), media::Resampler::Input::floatPlanar,
                                            static_cast<int>(to.sampleRate), kResamplerQuality);
  if (!resampler) return nullptr;
  return std::make_unique<ResamplingConverter>(std::move(*resampler), from.channels);
}

}  // namespace ring::mic
