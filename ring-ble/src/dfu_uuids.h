// The firmware-update GATT table: the one place that names the DFU service, its three
// characteristics and the name a bootloader advertises when nothing else is configured.
//
// The DFU code, the virtual radio and the tests take these values from here; nothing else spells
// them. To update rings with a different table, change the texts below.
#pragma once

#include <string_view>

#include "ring-ble/src/uuid.h"

namespace ring::ble {

namespace dfu_gatt {
// The DFU service in its 4-hex-digit short form (lower case), as a bootloader advertises it and as
// the characteristics are looked up under. Its full form sits in the Bluetooth base UUID.
inline constexpr std::string_view kServiceShortUuid = "fd7e";
inline constexpr std::string_view kServiceUuid = "0000fd7e-0000-1000-8000-00805f9b34fb";
// Control point: requests written with response, responses and receipt notifications notified.
inline constexpr std::string_view kControlPointUuid = "d5f10001-7c2a-4b8e-a3d6-5e9b1c40f2a8";
// Packet: init packet and firmware bytes, written without response.
inline constexpr std::string_view kPacketUuid = "d5f10002-7c2a-4b8e-a3d6-5e9b1c40f2a8";
// Buttonless entry of an application-mode ring: 0x01 written with response asks for the jump;
// the answer 0x20 0x01 <result> is notified before the ring restarts into its bootloader.
inline constexpr std::string_view kButtonlessUuid = "d5f10003-7c2a-4b8e-a3d6-5e9b1c40f2a8";
// The local name a bootloader advertises by default (seven characters).
inline constexpr std::string_view kDefaultBootloaderName = "RingDFU";
static_assert(kDefaultBootloaderName.size() == 7);
}  // namespace dfu_gatt

// Parsed at every call; the result is not kept.
inline Uuid dfu_service_uuid() { return uuid_from_constant(dfu_gatt::kServiceShortUuid, "DFU service UUID is valid"); }
inline Uuid dfu_control_point_uuid() {
  return uuid_from_constant(dfu_gatt::kControlPointUuid, "DFU control point UUID is valid");
}
inline Uuid dfu_packet_uuid() { return uuid_from_constant(dfu_gatt::kPacketUuid, "DFU packet UUID is valid"); }
inline Uuid dfu_buttonless_uuid() {
  return uuid_from_constant(dfu_gatt::kButtonlessUuid, "DFU buttonless UUID is valid");
}

}  // namespace ring::ble
