// The failure answer of the one-shot desktop tools (key-injector, access-probe): one compact JSON
// object with the single member "error", assembled as text, plus a line feed. Codes are plain
// ASCII words, so nothing needs escaping.
#pragma once

#include <string>
#include <string_view>

namespace ring::desktop {

inline std::string toolErrorLine(std::string_view code) {
  std::string line = "{\"error\":\"";
  line += code;
  line += "\"}\n";
  return line;
}

}  // namespace ring::desktop
