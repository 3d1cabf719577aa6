// UTF-8 checks and repair for text that comes from outside (file names, device names, transcripts,
// selected text) before it goes into an event line, which must be valid UTF-8 to be written at all.
#pragma once

#include <string>
#include <string_view>

#include <cstddef>

namespace ring::helpers {

// What a lead byte says of the UTF-8 sequence it starts: its length (0 when no well-formed sequence
// starts with it) and the range its second byte must fall in, which rules out overlong forms,
// surrogates and values past U+10FFFF. Later bytes are plain continuation bytes.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char secondLo = 0x80, secondHi = 0xBF;
};
constexpr Utf8Lead utf8Lead(unsigned char b0) noexcept {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  using u8 = unsigned char;
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, u8(b0 == 0xE0 ? 0xA0 : 0x80), u8(b0 == 0xED ? 0x9F : 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, u8(b0 == 0xF0 ? 0x90 : 0x80), u8(b0 == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD: each maximal prefix of a sequence that
// could have been valid becomes one replacement character, and so does every other undecodable byte
// (the practice that Unicode recommends and the WHATWG decoder follows). Valid text comes back
// unchanged.
std::string repairUtf8(std::string_view text);

}  // namespace ring::helpers
