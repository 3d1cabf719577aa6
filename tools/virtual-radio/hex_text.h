// Bytes written as hexadecimal text in scenarios and control requests ("0a1B", with spaces, colons
// and dashes allowed between digits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/virtual-radio/model_host.h"

namespace vradio {

// The bytes, or nullptr in `error` set to why the text is not hexadecimal.
inline Bytes parse_hex_text(std::string_view text, const char*& error) {
  error = nullptr;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != ':' && c != '-') clean.push_back(c);
  }
  if (clean.size() % 2) {
    error = "odd number of hexadecimal digits";
    return {};
  }
  Bytes out;
  for (std::size_t i = 0; i < clean.size(); i += 2) {
    const int high = digit(clean[i]), low = digit(clean[i + 1]);
    if (high < 0 || low < 0) {
      error = "not a hexadecimal text";
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace vradio
