// Feeds arbitrary bytes to the request-line reader and the request decoding of clip-transcoder.
// The reader must stop right after the first line feed, hand over a line without it, and the
// decoder must take or refuse the line without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "helpers/clip-transcoder/clip_transcoder.h"
#include "helpers/shared/request_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("request", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(fd, 0, SEEK_SET);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  // A small limit, so that the overlong path is reached by small inputs too.
  constexpr std::size_t kLimit = 256;
  const auto line = ring::helpers::RequestLineProtocol::readLine(fd, kLimit);
  // Nothing after the first line feed is consumed.
  const off_t consumed = ::lseek(fd, 0, SEEK_CUR);
  const auto expectedConsumed = newline == std::string_view::npos ? size : newline + 1;
  if (consumed != static_cast<off_t>(expectedConsumed)) __builtin_trap();
  if (!line) return 0;
  if (line->find('\n') != std::string::npos || line->size() > kLimit) __builtin_trap();
  const auto command = ring::clip::decodeCommand(*line);
  if (command) {
    // What was decoded is what the line says.
    const auto object = nlohmann::json::parse(*line);
    if (object.at("operation") != command->operation || object.at("input") != command->input) __builtin_trap();
  }
  return 0;
}
