// The ring's live audio: the audio frame format, the IMA ADPCM decoder and the stereo interleave.
//
// The decoders work on caller-owned state so that the live stream (which keeps its state across
// frames) and the recorded-file decoder (which starts fresh) share them. The `*_into` and
// `*_append` forms allocate nothing per sample: they write into a span or grow a caller's vector,
// whose capacity is kept from call to call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring::adpcm {

// ---- Audio frames -------------------------------------------------------------------------------

// Audio types of the byte after the command byte.
inline constexpr std::uint8_t kAudioMono = 1;
inline constexpr std::uint8_t kAudioMonoAlt = 8;
inline constexpr std::uint8_t kAudioDual = 9;
inline constexpr std::uint8_t kAudioBreak = 4;  // a break in the stream; no audio

// The channel count of an audio type: 1 for types 1 and 8, 2 for type 9, none for the others.
std::optional<std::uint8_t> channel_count(std::uint8_t audio_type);

// The failures of the live audio path.
struct AudioStreamError {
  enum class Variant : std::uint8_t { InvalidMaxBuffered, HeaderIncomplete, PayloadIncomplete, OverflowWithoutAnchor };
  Variant variant;
  // InvalidMaxBuffered: a = the configured value. HeaderIncomplete: a = needed (6), b = got.
  // PayloadIncomplete: a = stream sequence, b = declared length, c = available bytes.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;

  static AudioStreamError invalid_max_buffered(std::uint64_t value) { return {Variant::InvalidMaxBuffered, value}; }
  static AudioStreamError header_incomplete(std::uint64_t got) { return {Variant::HeaderIncomplete, 6, got}; }
  static AudioStreamError payload_incomplete(std::uint32_t seq, std::uint64_t declared, std::uint64_t available) {
    return {Variant::PayloadIncomplete, seq, declared, available};
  }
  static AudioStreamError overflow_without_anchor() { return {Variant::OverflowWithoutAnchor}; }

  std::string to_string() const;
  bool operator==(const AudioStreamError&) const = default;
};

// One audio frame, read from the reply bytes (the frame from byte 3 on: the audio type, the
// 16-bit payload length, the 32-bit stream sequence number, then the payload).
struct AudioFrame {
  std::uint8_t audio_type = 0;
  std::uint16_t declared_length = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> payload;  // the declared bytes; later bytes are ignored
};

// Fewer than 7 reply bytes: HeaderIncomplete; a declared length beyond the bytes present:
// PayloadIncomplete.
Result<AudioFrame, AudioStreamError> parse_audio_frame(std::span<const std::uint8_t> reply_bytes);

// ---- IMA ADPCM ----------------------------------------------------------------------------------

// The state of one IMA ADPCM channel. Zero is the starting state.
struct DecoderState {
  std::int32_t predictor = 0;   // holds a 16-bit sample value
  std::uint8_t step_index = 0;  // 0 to 88
  void reset() { *this = {}; }
  bool operator==(const DecoderState&) const = default;
};

// Decodes `bytes` (two samples per byte, high nibble first) into `out`, which must hold at least
// 2 * bytes.size() samples. Gives the number of samples written.
std::size_t decode_into(DecoderState& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out);

// Appends the samples of `bytes` to `out`.
void decode_append(DecoderState& state, std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out);

// The samples of `bytes`; the state carries over to the next call.
std::vector<std::int16_t> decode_block(DecoderState& state, std::span<const std::uint8_t> bytes);

// Two channels whose bytes alternate. Unpaired samples of one channel wait for the next call.
struct StereoState {
  std::vector<std::int16_t> left_pending;
  std::vector<std::int16_t> right_pending;
  DecoderState left;
  DecoderState right;
  std::uint8_t parity = 1;  // 1: the next byte is the left channel's

  // Empty pending lists, both states zero, parity 1 (the pending lists keep their capacity).
  void reset();
};

// Splits `bytes` by the parity, decodes each channel onto its pending samples, and appends the
// pairs that are complete to `out` as left, right, left, right, ...
void interleave_stereo_append(StereoState& state, std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out);

// The interleaved samples that are complete after `bytes`.
std::vector<std::int16_t> interleave_stereo(StereoState& state, std::span<const std::uint8_t> bytes);

// The pending sample counts of the two channels when they cannot be paired.
struct InterleavePcm16Error {
  std::size_t left = 0;
  std::size_t right = 0;
  // "InterleavePcm16Error { left: 3, right: 1 }".
  std::string debug_string() const;
  bool operator==(const InterleavePcm16Error&) const = default;
};

}  // namespace ring::adpcm
