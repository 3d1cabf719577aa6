// Reading the scenario values of a peripheral model (the scripted ring, the DFU bootloader and
// the ring's buttonless entry): each model names its scenario once,
//   constexpr ScenarioValues scenario{"ring scenario"};
// and every bad value fails with std::invalid_argument "<scenario>: <key>: <why>" (a model's
// factory throws, model_registry.h).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ring-core/src/util/hex.h"
#include "tools/virtual-radio/model_host.h"

namespace vradio {

class ScenarioValues {
 public:
  using json = nlohmann::json;

  explicit constexpr ScenarioValues(const char* scenario) : scenario_(scenario) {}

  [[noreturn]] void bad(const std::string& key, const std::string& why) const {
    throw std::invalid_argument(std::string(scenario_) + ": " + key + ": " + why);
  }

  // A whole number (an integer, or a float without a fraction) within low..high.
  std::int64_t integer(const json& obj, const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) const {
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
  std::uint8_t u8_of(const json& obj, const char* key, std::uint8_t fallback) const {
    return static_cast<std::uint8_t>(integer(obj, key, fallback, 0, 255));
  }
  std::uint16_t u16_of(const json& obj, const char* key, std::uint16_t fallback) const {
    return static_cast<std::uint16_t>(integer(obj, key, fallback, 0, 65535));
  }
  std::uint32_t u32_of(const json& obj, const char* key, std::uint32_t fallback) const {
    return static_cast<std::uint32_t>(integer(obj, key, fallback, 0, 0xFFFFFFFFll));
  }

  std::string text_of(const json& obj, const char* key, std::string fallback) const {
    if (!obj.is_object() || !obj.contains(key)) return fallback;
    if (!obj.at(key).is_string()) bad(key, "must be a text");
    return obj.at(key).get<std::string>();
  }

  bool flag_of(const json& obj, const char* key, bool fallback) const {
    if (!obj.is_object() || !obj.contains(key)) return fallback;
    if (!obj.at(key).is_boolean()) bad(key, "must be true or false");
    return obj.at(key).get<bool>();
  }

  // An object within the scenario; absent: an empty one.
  const json& section(const json& cfg, const char* key) const {
    static const json kEmpty = json::object();
    if (!cfg.is_object() || !cfg.contains(key)) return kEmpty;
    if (!cfg.at(key).is_object()) bad(key, "must be an object");
    return cfg.at(key);
  }

  // Bytes written as hexadecimal text ("0a1B"; spaces, colons and dashes allowed between digits).
  Bytes from_hex(const std::string& key, const std::string& text) const {
    auto bytes = ring::parse_hex(text, ring::HexSeparators::Allowed);
    if (!bytes) bad(key, bytes.error());
    return std::move(bytes).value();
  }

 private:
  const char* scenario_;
};

}  // namespace vradio
