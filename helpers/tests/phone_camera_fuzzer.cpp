// Feeds arbitrary bytes to phone-camera's start-up and to its image check: the request reader must
// stop one line end (or one byte) past 4096 bytes, a decoded request must name an absolute path
// without U+0000, and the PNG header check must refuse every declared size outside 1 to 60,000,000
// pixels without decoding anything.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/phone-camera/phone_camera.h"
#include "helpers/phone-camera/png_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("request", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(fd, 0, SEEK_SET);

  const auto request = ring::camera::readRequest(fd);
  const off_t consumed = ::lseek(fd, 0, SEEK_CUR);
  if (consumed > static_cast<off_t>(ring::camera::kMaxRequestLineBytes + 2)) __builtin_trap();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (request) {
    // A request comes only from a whole line (or the whole input) within the limit.
    if (newline == std::string_view::npos ? consumed != static_cast<off_t>(size)
                                          : consumed != static_cast<off_t>(newline + 1)) {
      __builtin_trap();
    }
    if (!request->output.starts_with('/') || request->output.find('\0') != std::string::npos) __builtin_trap();
  }
  if (auto parsed = ring::camera::parseRequest(input)) {
    if (!parsed->output.starts_with('/') || parsed->output.find('\0') != std::string::npos) __builtin_trap();
  }

  const std::span<const std::uint8_t> bytes(data, size);
  if (auto header = ring::camera::checkPngHeader(bytes)) {
    const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
    if (pixels < 1 || pixels > ring::camera::kMaxImagePixels) __builtin_trap();
  }
  return 0;
}
