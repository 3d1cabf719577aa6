// Reading the DFU models' scenario values: every bad value fails with std::invalid_argument
// naming the key.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/virtual-radio/hex_text.h"
#include "tools/virtual-radio/model_host.h"

namespace vradio::dfu_model::scenario {

using nlohmann::json;

[[noreturn]] inline void bad(const std::string& key, const std::string& why) {
  throw std::invalid_argument("DFU scenario: " + key + ": " + why);
}

inline std::int64_t integer(const json& obj, const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (!v.is_number_integer() && !(v.is_number_float() && std::floor(v.get<double>()) == v.get<double>())) {
    bad(key, "must be an integer");
  }
  if (v.is_number_float() && (v.get<double>() < -9e18 || v.get<double>() > 9e18)) bad(key, "out of range");
  const std::int64_t n = v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX))
                         : v.is_number_float()  ? static_cast<std::int64_t>(v.get<double>())
                                                : v.get<std::int64_t>();
  if (n < low || n > high) bad(key, "must be within " + std::to_string(low) + ".." + std::to_string(high));
  return n;
}

inline std::string text_of(const json& obj, const char* key, std::string fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  if (!obj.at(key).is_string()) bad(key, "must be a text");
  return obj.at(key).get<std::string>();
}

inline bool flag_of(const json& obj, const char* key, bool fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  if (!obj.at(key).is_boolean()) bad(key, "must be true or false");
  return obj.at(key).get<bool>();
}

inline const json& section(const json& cfg, const char* key) {
  static const json kEmpty = json::object();
  if (!cfg.is_object() || !cfg.contains(key)) return kEmpty;
  if (!cfg.at(key).is_object()) bad(key, "must be an object");
  return cfg.at(key);
}

inline Bytes from_hex(const std::string& key, const std::string& text) {
  const char* error = nullptr;
  Bytes out = parse_hex_text(text, error);
  if (error) bad(key, error);
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace vradio::dfu_model::scenario
