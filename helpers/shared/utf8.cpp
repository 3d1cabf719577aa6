#include "helpers/shared/utf8.h"

#include <cstddef>

namespace ring::helpers {

namespace {

// Length of the well-formed sequence at text[i], or 0 when it is ill-formed; `consumed` is then the
// length of its maximal subpart (at least 1), the bytes that one replacement character stands for.
std::size_t sequenceAt(std::string_view text, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[i + k]);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
    consumed = k + 1;
  }
  consumed = length;
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < text.size(); i += consumed) {
    if (sequenceAt(text, i, consumed) == 0) return false;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < text.size(); i += consumed) {
    if (sequenceAt(text, i, consumed) != 0) {
      out.append(text.substr(i, consumed));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

}  // namespace ring::helpers
