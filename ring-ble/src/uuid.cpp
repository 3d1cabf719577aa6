#include "ring-ble/src/uuid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ring::ble {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kBaseTail = "00001000800000805f9b34fb";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // capitals never reach here: the text is normalised first
}
}  // namespace

std::string Uuid::to_hex() const {
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string hex = to_hex();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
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
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(full[2 * i]);
    int lo = hex_value(full[2 * i + 1]);
    if (hi < 0 || lo < 0) return invalid();
    uuid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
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
