// History records: the stored health measurements the ring reports as history frames
// (`historyRaw` replies of at least 29 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ring-core/src/protocol/response.h"

namespace ring {

// One decoded history frame. The numbers are carried as the ring sends them (no scaling).
struct HistoryRecord {
  std::uint64_t time = 0;
  std::uint8_t measure_type = 0;
  std::optional<std::uint32_t> steps;
  std::optional<std::uint8_t> heart_rate;
  std::optional<double> temperature;
  std::optional<std::uint8_t> blood_pressure_high;
  std::optional<std::uint8_t> blood_pressure_low;
  std::optional<std::uint8_t> battery_level;
  Bytes raw;  // the whole frame

  // The "historyRecord" object: batteryLevel, bloodPressureHigh, bloodPressureLow, heartRate,
  // measureType, raw, step, temperature, time (absent values and a non-finite temperature: null).
  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const HistoryRecord&) const = default;
};

namespace history {

// Frames shorter than this carry no record.
inline constexpr std::size_t kMinFrameLength = 29;
// At most this many items are read from one frame.
inline constexpr std::size_t kMaxItems = 21;

// Decodes one history frame. Cannot fail; a frame shorter than kMinFrameLength reads its missing
// header bytes as 0 (callers are expected to check the length first).
HistoryRecord decode(std::span<const std::uint8_t> frame);

// The record of a frame when it is long enough to carry one.
std::optional<HistoryRecord> decode_if_record(std::span<const std::uint8_t> frame);

}  // namespace history
}  // namespace ring
