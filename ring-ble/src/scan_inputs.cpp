/*
 * Turns a peripheral's id and advertised properties into the texts and bytes the link matches on,
 * with empty or zero defaults where a property is missing.
 */
#include "ring-ble/src/scan_inputs.h"

namespace ring::ble {

AdvertisementInputs advertisement_inputs(const PeripheralId& id, const PeripheralProperties& properties) {
  AdvertisementInputs in;
  in.id = id.to_string();
  in.name = properties.local_name.value_or(std::string{});
  in.rssi = properties.rssi.value_or(0);
  if (!properties.manufacturer_data.empty()) {
    // The map is ordered by company identifier: its first entry has the smallest one.
    const auto& [company, payload] = *properties.manufacturer_data.begin();
    Bytes data;
    data.reserve(payload.size() + 2);
    // Company id goes first, low byte first: company 0x0059 gives 0x59 0x00, and the payload bytes
    // follow.
    data.push_back(static_cast<std::uint8_t>(company & 0xFF));
    data.push_back(static_cast<std::uint8_t>(company >> 8));
    data.insert(data.end(), payload.begin(), payload.end());
    in.manufacturer_data = std::move(data);
  }
  in.services.reserve(properties.services.size());
  for (const auto& s : properties.services) in.services.push_back(s.to_hex());
  return in;
}

}  // namespace ring::ble
