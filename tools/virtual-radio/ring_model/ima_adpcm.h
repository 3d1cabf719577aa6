// The ring model's own IMA ADPCM (DVI) coder: the encoder that turns scenario audio into the
// bytes the simulated ring sends, and the matching decoder that gives the model's reconstruction
// of what it sent. Written apart from the module's decoder, so that a fault on either side shows.
//
// Byte layout: two samples per byte, the first sample in the high nibble. Dual (two-channel)
// data alternates one left byte and one right byte, left first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vradio::ring_model {

struct ImaState {
  std::int32_t predictor = 0;  // the last reconstructed sample
  std::int32_t index = 0;      // step-table index, 0 to 88
};

// Encodes one sample into a 4-bit code and advances `state` exactly as a decoder would; the
// reconstructed sample is `state.predictor` afterwards.
std::uint8_t ima_encode_sample(ImaState& state, std::int16_t sample);

// Decodes one 4-bit code.
std::int16_t ima_decode_code(ImaState& state, std::uint8_t code);

// Encodes `samples` (an even count; a last odd sample is repeated) into bytes, high nibble first,
// appending the reconstructed samples to `reconstruction` when it is given.
std::vector<std::uint8_t> ima_encode(ImaState& state, std::span<const std::int16_t> samples,
                                     std::vector<std::int16_t>* reconstruction = nullptr);

// Decodes mono bytes from a fresh state.
std::vector<std::int16_t> ima_decode_mono(std::span<const std::uint8_t> bytes);

// Decodes dual bytes (even positions left, odd positions right) from fresh states into
// interleaved samples L, R, L, R, ...; a last unpaired byte is ignored.
std::vector<std::int16_t> ima_decode_dual(std::span<const std::uint8_t> bytes);

// Interleaves per-channel byte strings of equal length: L0 R0 L1 R1 ...
std::vector<std::uint8_t> interleave_bytes(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);

}  // namespace vradio::ring_model
