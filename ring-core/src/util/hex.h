// Bytes as hexadecimal text and back: the one reader and writer of hex text in the code base
// (frames in logs and error texts, the virtual radio's wire, scenario bytes, test fixtures).
//
// Header-only and free of everything but the standard library and result.h, so that the tools
// (the virtual-radio simulator and its models) and the helper programs can use it without
// linking any of the module's protocol or link code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring {

enum class HexCase { Lower, Upper };

// Two digits per byte; `separator` (when not '\0') between bytes: to_hex({0x0a, 0xff}) is
// "0aff", to_hex(..., HexCase::Upper, ' ') is "0A FF".
inline std::string to_hex(std::span<const std::uint8_t> bytes, HexCase digits = HexCase::Lower, char separator = '\0') {
  const char* table = digits == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (separator ? 3 : 2));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (separator && i != 0) out.push_back(separator);
    out.push_back(table[bytes[i] >> 4]);
    out.push_back(table[bytes[i] & 0x0F]);
  }
  return out;
}

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a text read by parse_hex may hold spaces, colons and dashes between its digits
// ("0a 1B", "0a:1b", "0a-1b"); they are skipped wherever they stand.
enum class HexSeparators { None, Allowed };

// The bytes of a hexadecimal text (digits in either case). Fails with "odd number of
// hexadecimal digits" or "not a hexadecimal text".
inline Result<std::vector<std::uint8_t>, std::string> parse_hex(std::string_view text,
                                                               HexSeparators separators = HexSeparators::None) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (separators == HexSeparators::Allowed && (c == ' ' || c == ':' || c == '-')) continue;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return Err{std::string("odd number of hexadecimal digits")};
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_digit_value(digits[i]);
    const int low = hex_digit_value(digits[i + 1]);
    if (high < 0 || low < 0) return Err{std::string("not a hexadecimal text")};
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace ring
