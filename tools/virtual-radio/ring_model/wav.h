// A small reader of PCM WAV files (16-bit, one or two channels), the audio source of the
// scenario's recordings and live stream.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace vradio::ring_model {

struct WavAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;          // 1 or 2
  std::vector<std::int16_t> samples;  // interleaved frame by frame

  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
  // Channel c (0 or 1) of frame i; a mono file gives its one channel for both.
  std::int16_t at(std::size_t frame, unsigned channel) const {
    return samples[frame * channels + (channels == 2 ? channel : 0)];
  }
  // Frame i as one sample: the mean of the two channels of a stereo file.
  std::int16_t mono_at(std::size_t frame) const {
    if (channels == 1) return samples[frame];
    return static_cast<std::int16_t>((static_cast<std::int32_t>(samples[2 * frame]) + samples[2 * frame + 1]) / 2);
  }
};

// Reads a RIFF/WAVE file; throws std::invalid_argument naming what is wrong.
WavAudio parse_wav(std::span<const std::uint8_t> bytes);

// Writes a canonical 44-byte-header PCM WAV file.
std::vector<std::uint8_t> make_wav(std::uint32_t sample_rate, std::uint16_t channels,
                                   std::span<const std::int16_t> samples);

}  // namespace vradio::ring_model
