/*
 * Parses live audio frame headers and decodes IMA ADPCM through one precomputed table that packs
 * each nibble's predictor change and next step index into a single int32. Every public decoder
 * goes through decode_strided, which walks every stride-th byte from a start offset, emits two
 * samples per byte (high nibble first) and writes the updated predictor and step index back into
 * the caller's DecoderState. Mono paths use stride 1. The stereo path decodes the even and odd
 * bytes as two channels with stride 2 into per-channel pending vectors, then pairs them into the
 * output, so unmatched samples carry over to the next call.
 */
#include "ring-core/src/protocol/adpcm.h"

#include <algorithm>
#include <array>

namespace ring::adpcm {
namespace {

constexpr std::array<std::int32_t, 89> kStepTable{
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Step-index change per nibble. The sign bit (8) does not affect it, so the second half repeats
// the first.
constexpr std::array<std::int32_t, 16> kIndexAdjust{-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// One entry per (step index, nibble): the signed predictor change in the high bits and the next
// step index in the low 7 bits. Computed at compile time from the two tables above with the
// shift-and-add rule, so the decoding loop needs no branches on the nibble's bits.
constexpr std::array<std::int32_t, 89 * 16> make_table() {
  std::array<std::int32_t, 89 * 16> t{};
  for (std::int32_t index = 0; index < 89; ++index) {
    const std::int32_t step = kStepTable[static_cast<std::size_t>(index)];
    for (std::int32_t n = 0; n < 16; ++n) {
      std::int32_t diff = step >> 3;
      if (n & 4) diff += step;
      if (n & 2) diff += step >> 1;
      if (n & 1) diff += step >> 2;
      if (n & 8) diff = -diff;
      // next is clamped to 0..88, so it always fits in the low 7 bits. Example: index 0 (step 7)
      // with nibble 0xC gives diff -(0 + 7) = -7 and next 2, stored as -7 * 128 + 2 = -894.
      const std::int32_t next = std::clamp(index + kIndexAdjust[static_cast<std::size_t>(n)], 0, 88);
      t[static_cast<std::size_t>(index * 16 + n)] = diff * 128 + next;
    }
  }
  return t;
}

constexpr auto kTable = make_table();

inline std::int32_t clamp16(std::int32_t v) { return std::min(std::max(v, -32768), 32767); }

// Decodes every `stride`-th byte from `first` on into `out`; gives the samples written.
inline std::size_t decode_strided(DecoderState& state, std::span<const std::uint8_t> bytes, std::size_t first,
                                  std::size_t stride, std::int16_t* out) {
  // Out-of-range caller state is pulled into range first, so index * 16 + nibble stays inside the
  // 89 * 16 table.
  std::int32_t predictor = clamp16(state.predictor);
  std::uint32_t index = std::min<std::uint32_t>(state.step_index, 88);
  std::int16_t* const start = out;
  const std::uint8_t* p = bytes.data();
  // Each visited byte writes two samples, so out must hold 2 * ceil((size - first) / stride)
  // samples.
  for (std::size_t i = first; i < bytes.size(); i += stride) {
    const std::uint32_t b = p[i];
    std::int32_t e = kTable[index * 16 + (b >> 4)];
    // The arithmetic shift recovers diff because the low 7 bits hold a value under 128: -894 >> 7
    // is -7, and -894 & 127 is 2. The sum is clamped to int16 before it becomes the next
    // prediction.
    predictor = clamp16(predictor + (e >> 7));
    index = static_cast<std::uint32_t>(e & 127);
    *out++ = static_cast<std::int16_t>(predictor);
    e = kTable[index * 16 + (b & 15)];
    predictor = clamp16(predictor + (e >> 7));
    index = static_cast<std::uint32_t>(e & 127);
    *out++ = static_cast<std::int16_t>(predictor);
  }
  // The state is written back, so the next call continues the stream where this one stopped.
  state.predictor = predictor;
  state.step_index = static_cast<std::uint8_t>(index);
  return static_cast<std::size_t>(out - start);
}

// Appends the decoded `stride`-th bytes to `out`.
void decode_strided_append(DecoderState& state, std::span<const std::uint8_t> bytes, std::size_t first,
                           std::size_t stride, std::vector<std::int16_t>& out) {
  // Counts the positions first, first + stride, ... below size, rounding up. For example, 5 bytes
  // from first 1 with stride 2 visit positions 1 and 3, so 4 samples are appended. A first at or
  // past the end appends nothing.
  const std::size_t count = first < bytes.size() ? (bytes.size() - first + stride - 1) / stride : 0;
  const std::size_t old = out.size();
  out.resize(old + 2 * count);
  decode_strided(state, bytes, first, stride, out.data() + old);
}

}  // namespace

std::optional<std::uint8_t> channel_count(std::uint8_t audio_type) {
  switch (audio_type) {
    case kAudioMono: case kAudioMonoAlt: return 1;
    case kAudioDual: return 2;
    default: return std::nullopt;
  }
}

std::string AudioStreamError::to_string() const {
  switch (variant) {
    case Variant::InvalidMaxBuffered:
      return "maxBuffered must be a positive integer, got " + std::to_string(a);
    case Variant::HeaderIncomplete:
      return "audio frame header incomplete: need at least " + std::to_string(a) + " bytes, got " + std::to_string(b);
    case Variant::PayloadIncomplete:
      return "audio frame payload incomplete: seq=" + std::to_string(a) + ", declared=" + std::to_string(b) +
             ", available=" + std::to_string(c);
    case Variant::OverflowWithoutAnchor:
      return "audio buffer overflow with no recovery anchor available";
  }
  return {};
}

Result<AudioFrame, AudioStreamError> parse_audio_frame(std::span<const std::uint8_t> r) {
  if (r.size() < 7) return Err{AudioStreamError::header_incomplete(r.size() - (r.empty() ? 0 : 1))};
  AudioFrame frame;
  frame.audio_type = r[0];
  // Length and sequence are little-endian.
  frame.declared_length = static_cast<std::uint16_t>(r[1] | (r[2] << 8));
  frame.seq = static_cast<std::uint32_t>(r[3]) | (static_cast<std::uint32_t>(r[4]) << 8) |
              (static_cast<std::uint32_t>(r[5]) << 16) | (static_cast<std::uint32_t>(r[6]) << 24);
  const std::size_t available = r.size() - 7;
  if (frame.declared_length > available) {
    return Err{AudioStreamError::payload_incomplete(frame.seq, frame.declared_length, available)};
  }
  // The payload views r without copying, so it lives only as long as the reply bytes. Bytes past
  // the declared length are dropped.
  frame.payload = r.subspan(7, frame.declared_length);
  return frame;
}

std::size_t decode_into(DecoderState& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) {
  // Input is cut to what out can hold: 3 bytes into a 5-sample span decode only 2 bytes and write
  // 4 samples.
  const std::size_t n = std::min(bytes.size(), out.size() / 2);
  return decode_strided(state, bytes.first(n), 0, 1, out.data());
}

void decode_append(DecoderState& state, std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out) {
  decode_strided_append(state, bytes, 0, 1, out);
}

std::vector<std::int16_t> decode_block(DecoderState& state, std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() * 2);
  decode_strided(state, bytes, 0, 1, out.data());
  return out;
}

void StereoState::reset() {
  left_pending.clear();
  right_pending.clear();
  left.reset();
  right.reset();
  parity = 1;
}

void interleave_stereo_append(StereoState& s, std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out) {
  // With parity 1 the bytes at even positions are the left channel's.
  const std::size_t left_first = s.parity == 1 ? 0 : 1;
  decode_strided_append(s.left, bytes, left_first, 2, s.left_pending);
  decode_strided_append(s.right, bytes, 1 - left_first, 2, s.right_pending);
  // An odd byte count makes the next call start on the other channel. Example: parity 1 with 3
  // bytes gives left positions 0 and 2 (4 samples), right position 1 (2 samples), and leaves
  // parity 0.
  if (bytes.size() % 2 == 1) s.parity = s.parity == 1 ? 0 : 1;

  // Only as many pairs as the shorter channel holds are emitted. In the example above, 2 pairs go
  // out and 2 left samples stay pending.
  const std::size_t n = std::min(s.left_pending.size(), s.right_pending.size());
  const std::size_t old = out.size();
  out.resize(old + 2 * n);
  std::int16_t* o = out.data() + old;
  const std::int16_t* l = s.left_pending.data();
  const std::int16_t* r = s.right_pending.data();
  for (std::size_t i = 0; i < n; ++i) {
    o[2 * i] = l[i];
    o[2 * i + 1] = r[i];
  }
  // Erasing the emitted prefix leaves the unpaired tail at the front for the next call.
  s.left_pending.erase(s.left_pending.begin(), s.left_pending.begin() + static_cast<std::ptrdiff_t>(n));
  s.right_pending.erase(s.right_pending.begin(), s.right_pending.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<std::int16_t> interleave_stereo(StereoState& state, std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out;
  // Reserves an upper bound: every sample these bytes decode to, plus everything already pending.
  out.reserve(bytes.size() * 2 + state.left_pending.size() + state.right_pending.size());
  interleave_stereo_append(state, bytes, out);
  return out;
}

std::string InterleavePcm16Error::debug_string() const {
  return "InterleavePcm16Error { left: " + std::to_string(left) + ", right: " + std::to_string(right) + " }";
}

}  // namespace ring::adpcm
