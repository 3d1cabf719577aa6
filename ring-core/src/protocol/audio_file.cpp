/*
 * Decodes downloaded offline recordings into PCM and maps codec numbers to names.
 * decode_downloaded calls decode_file, which refuses suspicious files. decode_file then calls
 * decode, which rejects Opus and unknown codecs and runs the ADPCM decoders from fresh state: mono
 * directly, dual through the stereo interleave. Failures come back as RecordingDecodeError, which
 * decode_downloaded turns into a DataIntegrity RingError carrying its text.
 */
#include "ring-core/src/protocol/audio_file.h"

#include <array>

#include "ring-core/src/protocol/adpcm.h"

namespace ring::audio_file {
namespace {
constexpr std::array<std::string_view, 4> kCodecNames{"adpcm-mono", "adpcm-dual", "opus", "unknown"};
}

std::string_view codec_name(std::uint8_t codec) {
  // Any code past the table falls back to the name at kUnknownCodec.
  return codec < kCodecNames.size() ? kCodecNames[codec] : kCodecNames[kUnknownCodec];
}

std::optional<std::uint8_t> codec_from_name(std::string_view name) {
  // Linear search over the four names. The name "unknown" also maps back to its own index.
  for (std::uint8_t i = 0; i < kCodecNames.size(); ++i) {
    if (kCodecNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string RecordingDecodeError::to_string() const {
  switch (variant) {
    case Variant::OpusDecoderMissing:
      return "OPUS file decoder is not configured: call setOpusFileDecoder(decoder) first. Ring OPUS file "
             "container (raw Opus packets or Ogg), frame size, sample rate, and channel count need "
             "confirmation from a real-device sample.";
    case Variant::UnrecognizedCodec:
      return "unrecognized ring offline recording codec: " + std::string(codec_name(codec));
    case Variant::IncompleteFile:
      return "ring offline recording file is incomplete, refusing to decode: " + file_name;
    case Variant::StereoCountMismatch:
      return "ADPCM stereo file left/right sample counts differ, cannot interleave to PCM: left=" +
             std::to_string(left) + ", right=" + std::to_string(right);
    case Variant::InvalidMetadata:
      return "decoded ring audio metadata is invalid: channels=" + std::to_string(channels) +
             ", sampleRate=" + std::to_string(sample_rate) + ", pcmSamples=" + std::to_string(samples);
  }
  return {};
}

Result<DecodedAudio, RecordingDecodeError> decode(std::span<const std::uint8_t> data, std::uint8_t codec,
                                                  std::optional<std::uint32_t> sample_rate) {
  if (codec == kOpus) return Err{RecordingDecodeError::opus_decoder_missing()};
  if (codec != kAdpcmMono && codec != kAdpcmDual) return Err{RecordingDecodeError::unrecognized_codec(codec)};

  DecodedAudio out;
  if (codec == kAdpcmMono) {
    adpcm::DecoderState state;
    // A fresh state for each call, since a recorded file starts its own stream.
    out.pcm = adpcm::decode_block(state, data);
    out.channels = 1;
  } else {
    // Even positions are the left channel, odd ones the right: an odd byte count leaves one
    // channel with a byte more, which cannot be paired.
    if (data.size() % 2 == 1) {
      // Example: 7 bytes give 4 left and 3 right bytes, reported as 8 and 6 samples.
      const std::uint64_t left_bytes = (data.size() + 1) / 2;
      const std::uint64_t right_bytes = data.size() / 2;
      return Err{RecordingDecodeError::stereo_count_mismatch(2 * left_bytes, 2 * right_bytes)};
    }
    adpcm::StereoState state;
    // An even byte count gives both channels the same number of bytes, so every sample is paired
    // and none stays pending.
    out.pcm = adpcm::interleave_stereo(state, data);
    out.channels = 2;
  }
  out.sample_rate = sample_rate.value_or(kDefaultSampleRate);
  // A zero sample rate is refused here, including one the caller passed explicitly.
  if (out.sample_rate == 0 || out.pcm.size() % out.channels != 0) {
    return Err{RecordingDecodeError::invalid_metadata(out.pcm.size(), out.channels, out.sample_rate)};
  }
  return out;
}

Result<DecodedAudio, RecordingDecodeError> decode_file(const RecordedFile& file,
                                                       std::optional<std::uint32_t> sample_rate) {
  if (file.suspicious) return Err{RecordingDecodeError::incomplete_file(file.name)};
  return decode(file.data, file.codec, sample_rate);
}

RingResult<DecodedFile> decode_downloaded(RecordedFile file) {
  auto decoded = decode_file(file, std::nullopt);
  if (!decoded) return Err{RingError(RingErrorKind::DataIntegrity, decoded.error().to_string())};
  DecodedFile out;
  out.name = std::move(file.name);
  // name, data and file_type are moved out of the by-value file, while codec is a plain copy read
  // afterwards.
  out.data = std::move(file.data);
  out.pcm = std::move(decoded->pcm);
  out.file_type = std::move(file.file_type);
  out.channels = decoded->channels;
  out.sample_rate = decoded->sample_rate;
  // Always false here, because suspicious files already failed in decode_file.
  out.suspicious = false;
  out.codec = file.codec;
  return out;
}

}  // namespace ring::audio_file
