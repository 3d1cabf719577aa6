// Recordings downloaded from the ring's storage: codec kinds and decoding to PCM.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/protocol/response.h"
#include "ring-core/src/util/result.h"

namespace ring::audio_file {

// Codec codes of a recording.
inline constexpr std::uint8_t kAdpcmMono = 0;
inline constexpr std::uint8_t kAdpcmDual = 1;
inline constexpr std::uint8_t kOpus = 2;
inline constexpr std::uint8_t kUnknownCodec = 3;

// Used when the caller names no sample rate.
inline constexpr std::uint32_t kDefaultSampleRate = 8000;

// "adpcm-mono", "adpcm-dual", "opus", "unknown" (also for codes above 3).
std::string_view codec_name(std::uint8_t codec);

// The code of one of the four names, compared exactly (case matters, no trimming).
std::optional<std::uint8_t> codec_from_name(std::string_view name);

struct DecodedAudio {
  std::vector<std::int16_t> pcm;  // channels interleaved frame by frame
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const DecodedAudio&) const = default;
};

struct RecordingDecodeError {
  enum class Variant : std::uint8_t {
    OpusDecoderMissing,
    UnrecognizedCodec,
    IncompleteFile,
    StereoCountMismatch,
    InvalidMetadata,
  };
  Variant variant = Variant::OpusDecoderMissing;
  std::uint8_t codec = 0;          // UnrecognizedCodec
  std::string file_name;           // IncompleteFile
  std::uint64_t left = 0;          // StereoCountMismatch
  std::uint64_t right = 0;         // StereoCountMismatch
  std::uint64_t samples = 0;       // InvalidMetadata
  std::uint32_t channels = 0;      // InvalidMetadata
  std::uint32_t sample_rate = 0;   // InvalidMetadata

  static RecordingDecodeError of(Variant v) {
    RecordingDecodeError e;
    e.variant = v;
    return e;
  }

  static RecordingDecodeError opus_decoder_missing() { return of(Variant::OpusDecoderMissing); }
  static RecordingDecodeError unrecognized_codec(std::uint8_t codec) {
    auto e = of(Variant::UnrecognizedCodec);
    e.codec = codec;
    return e;
  }
  static RecordingDecodeError incomplete_file(std::string name) {
    auto e = of(Variant::IncompleteFile);
    e.file_name = std::move(name);
    return e;
  }
  static RecordingDecodeError stereo_count_mismatch(std::uint64_t left, std::uint64_t right) {
    auto e = of(Variant::StereoCountMismatch);
    e.left = left;
    e.right = right;
    return e;
  }
  static RecordingDecodeError invalid_metadata(std::uint64_t samples, std::uint32_t channels, std::uint32_t rate) {
    auto e = of(Variant::InvalidMetadata);
    e.samples = samples;
    e.channels = channels;
    e.sample_rate = rate;
    return e;
  }

  std::string to_string() const;
  bool operator==(const RecordingDecodeError&) const = default;
};

// A recorded file as downloaded or as handed back by JavaScript.
struct RecordedFile {
  std::string name;
  Bytes data;
  std::optional<std::string> file_type;
  bool suspicious = false;  // the file may be incomplete
  std::uint8_t codec = kUnknownCodec;
};

// A downloaded recording with its PCM.
struct DecodedFile {
  std::string name;
  Bytes data;
  std::vector<std::int16_t> pcm;
  std::optional<std::string> file_type;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool suspicious = false;
  std::uint8_t codec = kUnknownCodec;
};

// Decodes the bytes of a file of the given codec; nothing is decoded in part.
Result<DecodedAudio, RecordingDecodeError> decode(std::span<const std::uint8_t> data, std::uint8_t codec,
                                                  std::optional<std::uint32_t> sample_rate);

// A file record handed back by JavaScript: a suspicious file is refused with IncompleteFile.
Result<DecodedAudio, RecordingDecodeError> decode_file(const RecordedFile& file,
                                                       std::optional<std::uint32_t> sample_rate);

// A freshly downloaded file (consumed): every failure becomes DataIntegrity with the error's text.
RingResult<DecodedFile> decode_downloaded(RecordedFile file);

}  // namespace ring::audio_file
