// UUID texts: any text through the normaliser and the parser. A text that parses prints (in both
// printed forms) back to texts that parse to the same UUID; a failure carries the text unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ring-ble/src/uuid.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string normal = ring::ble::normalize_uuid_text(text);
  check(normal.find('-') == std::string::npos && normal.size() <= text.size());
  check(ring::ble::normalize_uuid_text(normal) == normal);

  const auto parsed = ring::ble::parse_ble_uuid(text);
  if (!parsed) {
    check(parsed.error() == "invalid BLE UUID: " + text);
    check(!ring::ble::parse_ble_uuid(normal).ok());
    return 0;
  }
  check(normal.size() == 4 || normal.size() == 8 || normal.size() == 32);
  const std::string printed = parsed->to_string();
  check(printed.size() == 36 && printed[8] == '-' && printed[13] == '-' && printed[18] == '-' && printed[23] == '-');
  const std::string hex = parsed->to_hex();
  check(hex.size() == 32);
  for (char c : hex) check(is_lower_hex(c));
  for (const std::string& again : {printed, hex, normal}) {
    const auto back = ring::ble::parse_ble_uuid(again);
    check(back.ok() && *back == *parsed);
  }
  return 0;
}
