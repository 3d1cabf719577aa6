// The image side of phone-camera: the PNG header check made before any pixel is decoded, PNG
// decoding and encoding (libpng), and the atomic write of the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring::camera {

inline constexpr std::uint64_t kMaxImagePixels = 60'000'000;
inline constexpr std::size_t kMaxPngBytes = 20'971'520;

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The dimensions that a PNG declares in its header: the signature and a well-formed IHDR chunk,
// both sides at least 1 and at most kMaxImagePixels pixels in all. Nothing is decoded.
ring::Result<ImageSize, std::string> checkPngHeader(std::span<const std::uint8_t> data);

// 8-bit RGBA pixels, row after row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG whose header passes checkPngHeader.
ring::Result<Image, std::string> decodePng(std::span<const std::uint8_t> data);
// Encodes as PNG with default settings.
ring::Result<std::vector<std::uint8_t>, std::string> encodePng(const Image& image);

// Writes the file whole or not at all: a temporary file in the target's directory, then a rename.
// On failure no file is left behind.
ring::Result<bool, std::string> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace ring::camera
