// The ring's GATT table: the one place that names its service and its two characteristics.
//
// To talk to a ring with a different GATT table, change the three texts below (36-character
// form, 8-4-4-4-12; short 16/32-bit forms are accepted as well). Nothing else in the code base
// spells these values; the virtual radio and the tests take them from here too (the JavaScript
// tests through tests/js/ring_uuids.js, which reads the three lines below as they are written).
#pragma once

#include <string_view>

#include "ring-ble/src/uuid.h"

namespace ring::ble {

namespace ring_gatt {
// The ring's primary service, which holds both characteristics.
inline constexpr std::string_view kServiceUuid = "7a1e0001-5c3b-4d2f-9e61-2b8f4c0d9a17";
// TX: the link writes each command frame here, without response.
inline constexpr std::string_view kTxUuid = "7a1e0002-5c3b-4d2f-9e61-2b8f4c0d9a17";
// RX: the ring notifies each reply and event frame here.
inline constexpr std::string_view kRxUuid = "7a1e0003-5c3b-4d2f-9e61-2b8f4c0d9a17";
}  // namespace ring_gatt

// Parsed at every call; the result is not kept.
inline Uuid ring_service_uuid() { return uuid_from_constant(ring_gatt::kServiceUuid, "ring service UUID is valid"); }
inline Uuid ring_tx_uuid() { return uuid_from_constant(ring_gatt::kTxUuid, "ring TX UUID is valid"); }
inline Uuid ring_rx_uuid() { return uuid_from_constant(ring_gatt::kRxUuid, "ring RX UUID is valid"); }

}  // namespace ring::ble
