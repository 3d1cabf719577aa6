/*
 * Converts between Uuid bytes and text. Printing goes through the 32-digit hex form, and parsing
 * normalises the text, widens short forms into the Bluetooth base UUID and then decodes the hex.
 * broken_invariant is the abort path for constants that must parse.
 */
#include "ring-ble/src/uuid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ring-core/src/util/hex.h"

namespace ring::ble {

namespace {
// The last 24 digits of the Bluetooth base UUID, the part a short form never replaces.
constexpr std::string_view kBaseTail = "00001000800000805f9b34fb";
}  // namespace

std::string Uuid::to_hex() const { return ring::to_hex(bytes); }

std::string Uuid::to_string() const {
  std::string hex = to_hex();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // A dash before hex positions 8, 12, 16 and 20 splits the 32 digits into 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

std::string normalize_uuid_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

Result<Uuid, std::string> parse_ble_uuid(std::string_view text) {
  auto invalid = [&] { return Err{"invalid BLE UUID: " + std::string(text)}; };
  std::string norm = normalize_uuid_text(text);
  // The 32 digits of the full form: a short form takes the place of the base UUID's first digits.
  std::array<char, 32> full{};
  std::size_t prefix = 0;
  switch (norm.size()) {
    // For short form "fd7e", digits 0-3 are zeros, the text fills 4-7 and the base tail follows,
    // giving 0000fd7e-0000-1000-8000-00805f9b34fb; an 8-digit form fills digits 0-7 itself.
    case 4: prefix = 4; break;
    case 8: prefix = 0; break;
    case 32: break;
    default: return invalid();
  }
  if (norm.size() == 32) {
    std::copy(norm.begin(), norm.end(), full.begin());
  } else {
    std::fill(full.begin(), full.begin() + 4, '0');
    std::copy(norm.begin(), norm.end(), full.begin() + prefix);
    std::copy(kBaseTail.begin(), kBaseTail.end(), full.begin() + 8);
  }
  auto digits = ring::parse_hex(std::string_view(full.data(), full.size()));
  if (!digits) return invalid();
  Uuid uuid;
  std::copy(digits->begin(), digits->end(), uuid.bytes.begin());
  return uuid;
}

Uuid uuid_from_constant(std::string_view text, std::string_view diagnostic) {
  auto parsed = parse_ble_uuid(text);
  if (!parsed) broken_invariant(diagnostic);
  return *parsed;
}

void broken_invariant(std::string_view diagnostic) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(diagnostic.size()), diagnostic.data());
  std::abort();
}

}  // namespace ring::ble
