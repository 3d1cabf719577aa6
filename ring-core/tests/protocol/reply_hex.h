// Test helper: byte strings written as hex text ("00 2A 12"), blanks (and colons, dashes) ignored.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ring-core/src/util/hex.h"

namespace ring::test {

inline std::vector<std::uint8_t> hex(std::string_view text, std::size_t pad_to = 0) {
  auto bytes = parse_hex(text, HexSeparators::Allowed);
  if (!bytes) throw std::invalid_argument("bad hex text: " + bytes.error());
  std::vector<std::uint8_t> out = std::move(bytes).value();
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

}  // namespace ring::test
