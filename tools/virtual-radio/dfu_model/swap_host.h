// What the DFU pieces ask of the simulator beyond `vradio::ModelHost`: swapping the peripheral
// that answers for a ring between its application and its bootloader.
//
// A host that can do this implements `SwapHost` next to `ModelHost` (one object deriving from
// both); the DFU pieces find it with a cross-cast of the `ModelHost` they were attached to. A host
// without it still gets every step logged, and the swap simply does not happen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/virtual-radio/model_host.h"

namespace vradio::dfu_model {

// One bootloader peripheral that appears after a jump.
struct BootloaderAppearance {
  // Peripheral id; empty: the host picks a new one (never the application's id).
  std::string id;
  // Advertised local name; nullopt: none.
  std::optional<std::string> name;
  // Advertise the DFU service (`ring::ble::dfu_gatt::kServiceShortUuid`) as a service UUID.
  bool advertise_service = true;
  // Scenario of the bootloader model behind it (`make_bootloader_model`).
  nlohmann::json config = nlohmann::json::object();
};

// The application-mode ring has gone: it stopped advertising and dropped its links (or, for a
// ring that starts in its bootloader, never advertised). After `delay_ms` the host brings up each
// bootloader: a peripheral with the DFU GATT table (control point: write with response and
// notify; packet: write without response), advertising as given, behind
// `make_bootloader_model(config)`. The ring's own peripheral stays absent until a reboot.
struct JumpRequest {
  std::vector<BootloaderAppearance> bootloaders;
  std::int64_t delay_ms = 0;
};

// A bootloader finished: it stopped advertising and dropped its links. The host removes that
// bootloader peripheral and, unless the ring already returned, brings the ring back under its
// application id with `control({"op": "returnFromBootloader", "firmware": firmware})` on the ring
// model (which re-advertises with the new version).
struct RebootRequest {
  std::string firmware;
  Bytes init_packet;
  Bytes image;
};

class SwapHost {
 public:
  virtual ~SwapHost() = default;
  virtual void enter_bootloader(const JumpRequest& request) = 0;
  virtual void reboot_to_application(const RebootRequest& request) = 0;
};

// The swap side of `host`, when it has one.
inline SwapHost* swap_host_of(ModelHost& host) { return dynamic_cast<SwapHost*>(&host); }

}  // namespace vradio::dfu_model
