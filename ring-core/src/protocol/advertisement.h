// Ring and charger advertisement data: the manufacturer-data layouts, the ScanDevice record with
// its ring/charger classification, MAC text, and the charger advertisement builder.
//
// Manufacturer data is the company identifier (2 bytes, little-endian) followed by the entry's
// bytes, as the BLE link delivers it.
//   ring (8 or 9 bytes):  status, 0xFF, MAC (last byte first), [battery %]
//   charger (18 bytes):   0x31, 0xFF, MAC, battery %, flags, ring battery %, 0, ring MAC
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The four fields read from a ring's status byte.
struct RingAdvFields {
  std::uint8_t charging_indicator = 2;  // 1 or 2
  std::uint8_t binding_indicator = 0;   // 0, 1 or 2
  std::uint8_t protocol_version = 0;    // 0, 1 or 3
  bool step_accumulation = false;
  bool operator==(const RingAdvFields&) const = default;
};

// One advertisement seen while scanning.
struct ScanDevice {
  std::string id;
  std::string name;
  std::int16_t rssi = 0;
  std::optional<Bytes> manufacturer_data;
  bool is_ring = false;
  bool is_charger = false;
  std::optional<RingAdvFields> ring_fields;

  // Builds and classifies: ring fields for ring-shaped data of kind 0, 1 or 2; isRing and
  // isCharger only for a device with a name.
  static ScanDevice make(std::string id, std::string name, std::int16_t rssi, std::optional<Bytes> manufacturer_data);
};

namespace scanner {

using MacBytes = std::array<std::uint8_t, 6>;  // stored order: last byte first

// "aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF" or "AABBCCDDEEFF" to the stored bytes; otherwise
// "invalid MAC: <text>".
Result<MacBytes, std::string> parse_mac(std::string_view text);
// Stored bytes to "FF:EE:DD:CC:BB:AA" (upper case, last stored byte first).
std::string format_mac(std::span<const std::uint8_t, 6> stored);

inline constexpr std::size_t kChargerAdvLength = 18;
using ChargerAdv = std::array<std::uint8_t, kChargerAdvLength>;

// The 18 bytes of a charger advertisement; "invalid charger charging state: <n>" for charging
// above 2, or the MAC parse failure.
Result<ChargerAdv, std::string> build_charger_adv(std::string_view mac, std::uint8_t charging, bool ring_seated,
                                                  std::optional<std::string_view> ring_mac, std::uint8_t battery,
                                                  std::optional<std::uint8_t> ring_battery);

// Readings of manufacturer data; absent data reads as nothing.

// The status bits of a ring-shaped advertisement, whatever its kind.
struct RingAdvStatus {
  std::uint8_t charging = 2;
  std::uint8_t binding = 0;
  std::optional<std::uint8_t> protocol_version;
  bool operator==(const RingAdvStatus&) const = default;
};

// The fields of a valid charger advertisement.
struct ChargerAdvInfo {
  std::string mac;
  std::uint8_t charging = 0;
  bool ring_seated = false;
  bool ring_paired = false;
  std::optional<std::uint8_t> battery;
  std::optional<std::string> ring_mac;
  std::optional<std::uint8_t> ring_battery;
  bool operator==(const ChargerAdvInfo&) const = default;
};

// 8 or 9 bytes with 0xFF at offset 1.
bool is_ring_shaped(ByteView data);
// Ring-shaped and of the ring's kind (1).
bool is_ring_manufacturer_data(ByteView data);
// 18 bytes beginning 0x31, 0xFF.
bool is_charger_manufacturer_data(ByteView data);

std::optional<RingAdvStatus> parse_ring_adv_status(ByteView data);
std::optional<std::string> parse_ring_adv_mac(ByteView data);
std::optional<std::uint8_t> parse_ring_adv_battery(ByteView data);
std::optional<ChargerAdvInfo> parse_charger_adv(ByteView data);

}  // namespace scanner
}  // namespace ring
