// What the link takes from a peripheral's advertised properties for one advertisement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ring-ble/src/central.h"

namespace ring::ble {

struct AdvertisementInputs {
  std::string id;                    // 36 lower-case characters
  std::string name;                  // empty when none was advertised
  std::int16_t rssi = 0;             // 0 when none was received
  std::optional<Bytes> manufacturer_data;  // smallest company id, little-endian, then its bytes
  std::vector<std::string> services; // 32 lower-case hexadecimal digits each
};

AdvertisementInputs advertisement_inputs(const PeripheralId& id, const PeripheralProperties& properties);

}  // namespace ring::ble
