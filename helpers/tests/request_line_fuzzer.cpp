// Feeds arbitrary bytes to the request-line reader and the request decoding of clip-transcoder.
// The reader must stop right after the first line feed, or at the byte that makes the line longer
// than its limit, and hand over the line without its line end; the line must not depend on how the
// bytes were cut into reads; the decoder must take or refuse the line without crashing.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/clip-transcoder/clip_transcoder.h"
#include "helpers/shared/request_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("request", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(fd, 0, SEEK_SET);

  // A small limit, so that the overlong path is reached by small inputs too.
  constexpr std::size_t kLimit = 256;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // What the input holds: the text before the first line feed, without the "\r" of a "\r\n".
  const auto newline = input.find('\n');
  const std::string_view content = input.substr(0, newline);
  std::string_view body = content;
  if (newline != std::string_view::npos && body.ends_with('\r')) body.remove_suffix(1);
  std::optional<std::string_view> expected;
  std::size_t expectedConsumed = 0;
  if (!input.empty() && body.size() <= kLimit) {
    expected = body;
    expectedConsumed = newline == std::string_view::npos ? size : newline + 1;
  } else if (!input.empty()) {
    // Too long from the first byte past the limit, or from the byte after a "\r" there.
    expectedConsumed = std::min(content.size(), content[kLimit] == '\r' ? kLimit + 2 : kLimit + 1);
  }

  const auto line = ring::helpers::RequestLineProtocol::readLine(fd, kLimit);
  // A seekable input is left right after the request.
  if (::lseek(fd, 0, SEEK_CUR) != static_cast<off_t>(expectedConsumed)) __builtin_trap();
  if (line.ok() != expected.has_value()) __builtin_trap();
  if (line && *line != *expected) __builtin_trap();

  // The same bytes in reads of another size give the same line and take as much.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 32;
  ring::helpers::RequestLineCutter cutter(kLimit);
  std::size_t taken = 0;
  for (std::size_t at = 0; at < size && !cutter.done(); at += piece) {
    const auto bytes = input.substr(at, piece);
    const std::size_t used = cutter.take(bytes);
    if (used > bytes.size() || (used < bytes.size() && !cutter.done())) __builtin_trap();
    taken += used;
  }
  if (taken != expectedConsumed) __builtin_trap();
  const auto cut = cutter.finish();
  if (cut.ok() != line.ok() || (cut && *cut != *line)) __builtin_trap();

  if (!line) return 0;
  const auto command = ring::clip::decodeCommand(*line);
  if (command) {
    // What was decoded is what the line says.
    const auto object = nlohmann::json::parse(*line);
    if (object.at("operation") != command->operation || object.at("input") != command->input) __builtin_trap();
  }
  return 0;
}
