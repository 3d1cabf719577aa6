// 128-bit Bluetooth LE UUIDs: parsing of the text forms the link accepts, the one text form it
// prints, and the lookup and property checks of the ring's two characteristics.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/util/result.h"

namespace ring::ble {

// 16 bytes in the order of the text form: the first two hexadecimal digits give the first byte.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36 characters: lower-case hexadecimal digits in the groups 8-4-4-4-12 separated by "-".
  std::string to_string() const;
  // 32 lower-case hexadecimal digits without dashes (the form of advertised service texts).
  std::string to_hex() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
};

// Every "-" removed and every ASCII capital turned into its small letter; nothing else changes.
std::string normalize_uuid_text(std::string_view text);

// Accepts 16-bit and 32-bit short forms (placed into the Bluetooth base UUID) and the full
// 32-digit form; dashes may stand anywhere. Fails with "invalid BLE UUID: <text>".
Result<Uuid, std::string> parse_ble_uuid(std::string_view text);

// A UUID known at build time; a text that does not parse is a programming error.
Uuid uuid_from_constant(std::string_view text, std::string_view diagnostic);

// Stops the process with a diagnostic: for broken invariants, which are never error values.
[[noreturn]] void broken_invariant(std::string_view diagnostic);

}  // namespace ring::ble
