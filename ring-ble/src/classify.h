// How a failure of the Bluetooth LE central becomes the link's TransportError.
#pragma once

#include "ring-ble/src/central.h"
#include "ring-core/src/protocol/errors.h"

namespace ring::ble {

// permission denied -> PermissionDenied; device not found, not connected -> SessionInvalid;
// not supported -> Unsupported; timed out -> GattTransient; anything else -> the plain message.
TransportError classify_central_error(const CentralError& error);

}  // namespace ring::ble
