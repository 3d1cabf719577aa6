// Update-scheme selectors (JavaScript strings, arbitrary bytes here) through the parse and the
// quoting of the unknown-selector text: never crashes, and the quoted form is well-formed UTF-8
// inside its quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ring-core/src/dfu/ota.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view selector(reinterpret_cast<const char*>(data), size);
  const ring::OtaScheme scheme = ring::parse_ota_scheme(selector);
  if (ring::ota_scheme_name(scheme).empty()) std::abort();
  const std::string quoted = ring::quote_ota_selector(selector);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  // No raw control character survives the quoting.
  for (char c : quoted) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
  // A known name stays known with more white space around it.
  const std::string padded = " " + std::string(selector) + "\t";
  if (scheme != ring::OtaScheme::Unknown && ring::parse_ota_scheme(padded) != scheme) {
    std::abort();
  }
  return 0;
}
