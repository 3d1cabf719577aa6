// RingFrame: the bytes of exactly one write to the ring or one notification from it.
//
// There is no length field, no checksum and no escaping: a frame ends where its write or
// notification ends. Layout:
//
//   offset 0     always 0x00
//   offset 1     sequence number: 0..253 in commands; the ring echoes it in its reply
//   offset 2     command byte
//   offset 3...  payload; for most commands its first byte is the sub-command
//
// Three commands (the greeting of Hello and the two exercise commands) are written as fixed byte
// strings that do not follow this head. Multi-byte integers in payloads are little-endian unless
// a command says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ring {

using RingFrame = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFrameHeadByte = 0x00;
inline constexpr std::size_t kFrameSequenceOffset = 1;
inline constexpr std::size_t kFrameCommandOffset = 2;
inline constexpr std::size_t kFramePayloadOffset = 3;

// The largest sequence number a command may carry; 254 and 255 are refused by the encoder.
inline constexpr std::uint8_t kMaxCommandSequence = 253;

// The ring reports its battery unsolicited in a battery frame numbered 42, so no battery query is
// ever sent with that number.
inline constexpr std::uint8_t kUnsolicitedBatterySequence = 42;

}  // namespace ring
