/*
 * Classifies BLE manufacturer data as ring or charger advertisements, reads their fields, converts
 * MAC text to and from stored order, and builds charger advertisements. A ring's status byte
 * splits into kind (high nibble), charging (bits 0-1) and binding (bits 2-3) through small helpers
 * that ScanDevice::make and the scanner readers share. MACs are stored last byte first, so
 * parse_mac reverses the parsed bytes and format_mac reverses them back.
 */
#include "ring-core/src/protocol/advertisement.h"

#include <algorithm>
#include <array>

#include "ring-core/src/util/hex.h"

namespace ring {
namespace {

constexpr std::uint8_t kRingKind = 1;

std::uint8_t kind_of(std::uint8_t status) { return status >> 4; }

// Only the value 1 in bits 0-1 reads as 1. The values 0, 2 and 3 all read as 2.
std::uint8_t charging_of(std::uint8_t status) { return (status & 0x03) == 0x01 ? 1 : 2; }

std::uint8_t binding_of(std::uint8_t status) {
  // Bits 2-3 equal to 1 or 2 pass through, while 0 and 3 both read as 0.
  switch ((status >> 2) & 0x03) {
    case 0x01: return 1;
    case 0x02: return 2;
    default: return 0;
  }
}

// Example: status 0x25 is kind 2 (version 3, step accumulation), charging 1 and binding 1.
std::optional<std::uint8_t> protocol_version_of(std::uint8_t kind) {
  switch (kind) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 3;
    default: return std::nullopt;
  }
}

}  // namespace

ScanDevice ScanDevice::make(std::string id, std::string name, std::int16_t rssi, std::optional<Bytes> manufacturer_data) {
  ScanDevice device;
  device.id = std::move(id);
  device.name = std::move(name);
  device.rssi = rssi;
  if (manufacturer_data) {
    ByteView d(*manufacturer_data);
    // Ring fields are set for ring-shaped data of a known kind whether or not the device has a
    // name. The two flags below need a name.
    if (scanner::is_ring_shaped(d)) {
      std::uint8_t kind = kind_of(d[0]);
      if (auto version = protocol_version_of(kind)) {
        device.ring_fields = RingAdvFields{charging_of(d[0]), binding_of(d[0]), *version, kind == 2};
      }
    }
    if (!device.name.empty()) {
      device.is_ring = scanner::is_ring_manufacturer_data(d);
      device.is_charger = scanner::is_charger_manufacturer_data(d);
    }
  }
  // Moved only after d, which views the same bytes, is no longer used.
  device.manufacturer_data = std::move(manufacturer_data);
  return device;
}

namespace scanner {

Result<MacBytes, std::string> parse_mac(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Separators are dropped wherever they appear, so mixed forms are accepted as long as exactly
    // 12 hex digits remain.
    if (c != '-' && c != ':') digits.push_back(c);
  }
  auto bytes = parse_hex(digits);
  if (digits.size() != 12 || !bytes) return Err{"invalid MAC: " + std::string(text)};
  MacBytes out{};
  std::reverse_copy(bytes->begin(), bytes->end(), out.begin());  // stored last byte first
  return out;
}

std::string format_mac(std::span<const std::uint8_t, 6> stored) {
  const std::array<std::uint8_t, 6> shown{stored[5], stored[4], stored[3], stored[2], stored[1], stored[0]};
  return to_hex(shown, HexCase::Upper, ':');
}

Result<ChargerAdv, std::string> build_charger_adv(std::string_view mac, std::uint8_t charging, bool ring_seated,
                                                  std::optional<std::string_view> ring_mac, std::uint8_t battery,
                                                  std::optional<std::uint8_t> ring_battery) {
  if (charging > 2) return Err{"invalid charger charging state: " + std::to_string(charging)};
  RING_TRY(charger, parse_mac(mac));
  // Without a ring MAC, bytes 12 to 17 stay zero.
  MacBytes ring{};
  if (ring_mac) {
    RING_TRY(parsed, parse_mac(*ring_mac));
    ring = *parsed;
  }
  ChargerAdv out{};
  out[0] = 0x31;
  out[1] = 0xFF;
  std::copy(charger->begin(), charger->end(), out.begin() + 2);
  // A battery value above 100 is written as 0xFF.
  out[8] = battery <= 100 ? battery : 0xFF;
  // Charging fills bits 0-1, then 0x04 marks seated, 0x08 a given ring MAC and 0x10 a given ring
  // battery. Charging 1, seated, with ring battery 80 gives 0x15. A ring battery above 100 still
  // sets 0x10 but writes 0xFF.
  std::uint8_t flags = charging;
  if (ring_seated) flags |= 0x04;
  if (ring_mac) flags |= 0x08;
  if (ring_battery) flags |= 0x10;
  out[9] = flags;
  out[10] = ring_battery && *ring_battery <= 100 ? *ring_battery : 0xFF;
  out[11] = 0;
  std::copy(ring.begin(), ring.end(), out.begin() + 12);
  return out;
}

bool is_ring_shaped(ByteView data) { return (data.size() == 8 || data.size() == 9) && data[1] == 0xFF; }

bool is_ring_manufacturer_data(ByteView data) { return is_ring_shaped(data) && kind_of(data[0]) == kRingKind; }

bool is_charger_manufacturer_data(ByteView data) {
  return data.size() == kChargerAdvLength && data[0] == 0x31 && data[1] == 0xFF;
}

std::optional<RingAdvStatus> parse_ring_adv_status(ByteView data) {
  if (!is_ring_shaped(data)) return std::nullopt;
  return RingAdvStatus{charging_of(data[0]), binding_of(data[0]), protocol_version_of(kind_of(data[0]))};
}

std::optional<std::string> parse_ring_adv_mac(ByteView data) {
  if (!is_ring_manufacturer_data(data)) return std::nullopt;
  return format_mac(data.subspan<2, 6>());
}

std::optional<std::uint8_t> parse_ring_adv_battery(ByteView data) {
  // Only the 9-byte form carries a battery byte.
  if (!is_ring_manufacturer_data(data) || data.size() != 9 || data[8] > 100) return std::nullopt;
  return data[8];
}

std::optional<ChargerAdvInfo> parse_charger_adv(ByteView data) {
  if (!is_charger_manufacturer_data(data)) return std::nullopt;
  std::uint8_t flags = data[9];
  // Rejects unknown flag bits, a nonzero byte 11 and the charging value 3, none of which
  // build_charger_adv produces.
  if (flags >= 0x20 || data[11] != 0 || (flags & 0x03) == 0x03) return std::nullopt;
  ChargerAdvInfo info;
  info.mac = format_mac(data.subspan<2, 6>());
  info.charging = flags & 0x03;
  info.ring_seated = (flags & 0x04) != 0;
  info.ring_paired = (flags & 0x08) != 0;
  // A percentage above 100 leaves the field empty.
  if (data[8] <= 100) info.battery = data[8];
  if (info.ring_paired) {
    std::string ring_mac = format_mac(data.subspan<12, 6>());
    // An all-zero ring MAC reads as none, even with the paired flag set.
    if (ring_mac != "00:00:00:00:00:00") info.ring_mac = std::move(ring_mac);
  }
  if ((flags & 0x10) != 0 && data[10] <= 100) info.ring_battery = data[10];
  return info;
}

}  // namespace scanner
}  // namespace ring
