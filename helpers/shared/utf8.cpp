#include "helpers/shared/utf8.h"

#include <cstddef>

namespace ring::helpers {

namespace {

// Length of the well-formed sequence at text[i], or 0 when it is ill-formed; `consumed` is then the
// length of its maximal subpart (at least 1), the bytes that one replacement character stands for.
std::size_t sequenceAt(std::string_view text, std::size_t i, std::size_t& consumed) {
  const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(text[i]));
  consumed = 1;
  const std::size_t length = lead.length;
  if (length <= 1) return length;
  const unsigned char lo = lead.secondLo, hi = lead.secondHi;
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
