/*
 * Implements the IMA ADPCM coder. Each 4-bit code picks a signed part of the current step size,
 * which is added to a running predictor, and the code also moves an index into the step table. The
 * encoder chooses the code bit by bit from the gap between the sample and the predictor. It then
 * runs the decoder on that code, so its state matches what a decoder will hold. Every function
 * here packs two codes per byte, high nibble first, and dual data pairs a left byte with a right
 * byte, each channel with its own state.
 */
#include "tools/virtual-radio/ring_model/ima_adpcm.h"

#include <algorithm>
#include <array>

namespace vradio::ring_model {
namespace {

// The 89 step sizes of the IMA ADPCM standard, one per index 0 to 88. The clamp in ima_decode_code
// keeps the index inside this table.
constexpr std::array<std::int32_t, 89> kStep = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// The index change for each code. The sign bit (8) makes no difference, so magnitudes 4 to 7 grow
// the step by 2 to 8 and magnitudes 0 to 3 shrink it by one.
constexpr std::array<std::int32_t, 16> kIndexAdjust = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

}  // namespace

std::int16_t ima_decode_code(ImaState& state, std::uint8_t code) {
  const std::int32_t step = kStep[static_cast<std::size_t>(state.index)];
  // The difference is step/8, plus step for bit 4, step/2 for bit 2 and step/4 for bit 1. For
  // example, step 16 and code 5 give 2 + 16 + 4 = 22, and code 13 subtracts the same 22.
  std::int32_t diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  state.predictor += (code & 8) ? -diff : diff;
  // Clamping keeps the predictor inside the 16-bit range and the index inside the table, even
  // after a long run of large codes.
  state.predictor = std::clamp(state.predictor, -32768, 32767);
  state.index = std::clamp(state.index + kIndexAdjust[code & 15], 0, 88);
  return static_cast<std::int16_t>(state.predictor);
}

std::uint8_t ima_encode_sample(ImaState& state, std::int16_t sample) {
  const std::int32_t step = kStep[static_cast<std::size_t>(state.index)];
  std::int32_t diff = static_cast<std::int32_t>(sample) - state.predictor;
  std::uint8_t code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  std::int32_t part = step;
  if (diff >= part) {
    code |= 4;
    diff -= part;
  }
  part >>= 1;
  if (diff >= part) {
    code |= 2;
    diff -= part;
  }
  part >>= 1;
  if (diff >= part) code |= 1;
  // The state is advanced by the decoder itself, so after encoding, the predictor equals what any
  // decoder rebuilds from the same codes; that value is the reconstruction.
  ima_decode_code(state, code);
  return code;
}

std::vector<std::uint8_t> ima_encode(ImaState& state, std::span<const std::int16_t> samples,
                                     std::vector<std::int16_t>* reconstruction) {
  std::vector<std::uint8_t> out;
  out.reserve((samples.size() + 1) / 2);
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    const std::int16_t first = samples[i];
    // An odd final sample is encoded twice so that the last byte still gets a low nibble, and the
    // reconstruction then holds one extra sample.
    const std::int16_t second = i + 1 < samples.size() ? samples[i + 1] : first;
    const std::uint8_t high = ima_encode_sample(state, first);
    if (reconstruction) reconstruction->push_back(static_cast<std::int16_t>(state.predictor));
    const std::uint8_t low = ima_encode_sample(state, second);
    if (reconstruction) reconstruction->push_back(static_cast<std::int16_t>(state.predictor));
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

std::vector<std::int16_t> ima_decode_mono(std::span<const std::uint8_t> bytes) {
  // Starts from predictor 0 and index 0, the same state a default ImaState gives the encoder, so
  // the output matches an encoder's reconstruction that also began fresh.
  ImaState state;
  std::vector<std::int16_t> out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(ima_decode_code(state, b >> 4));
    out.push_back(ima_decode_code(state, b & 15));
  }
  return out;
}

std::vector<std::int16_t> ima_decode_dual(std::span<const std::uint8_t> bytes) {
  ImaState left;
  ImaState right;
  std::vector<std::int16_t> out;
  out.reserve(bytes.size() * 2);
  // Stops before a last unpaired byte. Each byte pair yields four samples in the order left,
  // right, left, right.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::int16_t l0 = ima_decode_code(left, bytes[i] >> 4);
    const std::int16_t l1 = ima_decode_code(left, bytes[i] & 15);
    const std::int16_t r0 = ima_decode_code(right, bytes[i + 1] >> 4);
    const std::int16_t r1 = ima_decode_code(right, bytes[i + 1] & 15);
    out.insert(out.end(), {l0, r0, l1, r1});
  }
  return out;
}

std::vector<std::uint8_t> interleave_bytes(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  std::vector<std::uint8_t> out;
  // When the lengths differ, only the first n bytes of each side are used, and the surplus of the
  // longer side is dropped.
  const std::size_t n = std::min(left.size(), right.size());
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

}  // namespace vradio::ring_model
