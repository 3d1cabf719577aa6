// Lookup of a characteristic among those the central discovered, and the checks that it can be
// used the way the link uses it.
#pragma once

#include <optional>

#include "ring-ble/src/central.h"
#include "ring-core/src/protocol/errors.h"

namespace ring::ble {

// The first characteristic, in the central's order, with this UUID in this service.
std::optional<Characteristic> find_characteristic(const Peripheral& peripheral, const Uuid& service,
                                                  const Uuid& characteristic);

// "characteristic does not support write-without-response: <uuid>" unless bit 0x04 is set.
Result<void, TransportError> require_write_without_response(const Characteristic& characteristic);
// "characteristic does not support notify/indicate: <uuid>" unless bit 0x10 or 0x20 is set.
Result<void, TransportError> require_notify_or_indicate(const Characteristic& characteristic);

}  // namespace ring::ble
