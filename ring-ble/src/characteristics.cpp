/*
 * Finds a discovered characteristic by service and characteristic UUID, and checks its property
 * bits before the link writes to it or subscribes to it; a failed check becomes a plain
 * TransportError naming the UUID.
 */
#include "ring-ble/src/characteristics.h"

namespace ring::ble {

std::optional<Characteristic> find_characteristic(const Peripheral& peripheral, const Uuid& service,
                                                  const Uuid& characteristic) {
  for (const auto& c : peripheral.characteristics()) {
    // Both UUIDs must match: the same characteristic UUID under another service is passed over.
    if (c.uuid == characteristic && c.service_uuid == service) return c;
  }
  return std::nullopt;
}

Result<void, TransportError> require_write_without_response(const Characteristic& characteristic) {
  if (characteristic.properties & char_props::kWriteWithoutResponse) return ok_v;
  return Err{TransportError::plain("characteristic does not support write-without-response: " +
                                   characteristic.uuid.to_string())};
}

Result<void, TransportError> require_notify_or_indicate(const Characteristic& characteristic) {
  if (characteristic.properties & (char_props::kNotify | char_props::kIndicate)) return ok_v;
  return Err{TransportError::plain("characteristic does not support notify/indicate: " +
                                   characteristic.uuid.to_string())};
}

}  // namespace ring::ble
