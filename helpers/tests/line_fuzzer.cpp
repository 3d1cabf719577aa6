// Feeds arbitrary bytes through the line splitter and the command acceptance rule. The lines must
// not depend on how the bytes were cut into reads, and none may hold a line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/stdin_reader.h"

namespace {

std::vector<std::string> linesOf(std::string_view input, std::size_t cut) {
  std::vector<std::string> lines;
  ring::helpers::LineSplitter splitter;
  const ring::helpers::LineHandler handler = [&](std::string_view line) {
    (void)ring::helpers::parseHelperCommand(line);
    lines.emplace_back(line);
  };
  splitter.feed(input.substr(0, cut), handler);
  splitter.feed(input.substr(cut), handler);
  splitter.finish(handler);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const auto whole = linesOf(input, size);
  const auto split = linesOf(input, cut);
  if (whole != split) __builtin_trap();
  for (const auto& line : whole) {
    if (line.empty()) __builtin_trap();
    for (const char c : line) {
      if (c >= '\n' && c <= '\r') __builtin_trap();
    }
  }
  return 0;
}
