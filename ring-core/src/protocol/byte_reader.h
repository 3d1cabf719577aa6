// Bounds-checked readers over the bytes of one frame: a byte past the end reads as 0, so short
// frames never read outside their buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ring::bytes {

using Span = std::span<const std::uint8_t>;

inline std::uint8_t u8(Span f, std::size_t i) { return i < f.size() ? f[i] : 0; }
inline std::uint16_t u16le(Span f, std::size_t i) {
  return static_cast<std::uint16_t>(u8(f, i) | (u8(f, i + 1) << 8));
}
inline std::uint16_t u16be(Span f, std::size_t i) {
  return static_cast<std::uint16_t>((u8(f, i) << 8) | u8(f, i + 1));
}
inline std::int16_t i16le(Span f, std::size_t i) { return static_cast<std::int16_t>(u16le(f, i)); }
inline std::uint32_t u32le(Span f, std::size_t i) {
  return static_cast<std::uint32_t>(u16le(f, i)) | (static_cast<std::uint32_t>(u16le(f, i + 2)) << 16);
}
inline std::int32_t i32le(Span f, std::size_t i) { return static_cast<std::int32_t>(u32le(f, i)); }

}  // namespace ring::bytes
