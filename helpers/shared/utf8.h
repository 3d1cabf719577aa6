// UTF-8 checks and repair for text that comes from outside (file names, device names, transcripts,
// selected text) before it goes into an event line, which must be valid UTF-8 to be written at all.
#pragma once

#include <string>
#include <string_view>

namespace ring::helpers {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD: each maximal prefix of a sequence that
// could have been valid becomes one replacement character, and so does every other undecodable byte
// (the practice that Unicode recommends and the WHATWG decoder follows). Valid text comes back
// unchanged.
std::string repairUtf8(std::string_view text);

}  // namespace ring::helpers
