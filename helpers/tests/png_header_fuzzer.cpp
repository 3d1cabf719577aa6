// Feeds arbitrary bytes to phone-camera's PNG header check and decoder: a file that declares more
// pixels than allowed must be refused before any pixel memory is taken, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "helpers/phone-camera/png_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto header = ring::camera::checkPngHeader(bytes);
  auto image = ring::camera::decodePng(bytes);
  if (image) {
    if (!header || image->width != header->width || image->height != header->height) __builtin_trap();
    if (image->rgba.size() != std::size_t{image->width} * image->height * 4) __builtin_trap();
  }
  return 0;
}
