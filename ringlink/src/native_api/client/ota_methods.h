// RingClient's firmware update: startOta(selector, firmware, deviceId?, options?).
//
//   co_await start_ota_body(client, {"nordic", package_bytes, "ring-id", NativeRingClientOtaOptions{}});
//
// The body holds the client's DFU slot for the whole update (its other methods refuse with "DFU
// in progress" meanwhile, a second startOta with "DFU already in progress") and runs the update
// through the client platform's `run_ota` (the OTA controller over the update's own BLE central in
// production, a script in the tests). It builds no session core and sends no ring command.
// Progress goes to the client's `otaProgress` listeners without waiting for JavaScript. `close`
// and the environment clean-up cancel the update through the slot: it is dropped with every
// connection it holds and the call fails "RingClient closed during DFU". The slot is held by a
// lease in the body's frame, so a body that is itself dropped half-way frees it too. When the
// update has ended the slot is freed at once, but with a report (DfuReport) that the method
// frame drops only once the promise is settled on the JavaScript thread: `close`, which waits
// for the slot and its reports, settles after startOta.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "napi/classes.h"
#include "ring-core/src/dfu/backend.h"
#include "ring-core/src/dfu/slot.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/method_frame.h"
#include "ringlink/src/native_api/options.h"

namespace ring {

inline constexpr std::string_view kClosedDuringDfuText = "RingClient closed during DFU";
// When the platform has no way to run an update.
inline constexpr std::string_view kNoOtaRunnerText = "firmware update is not available";

// selector, firmware bytes (copied at the call), deviceId, options.
using StartOtaArgs =
    std::tuple<std::string, std::vector<std::uint8_t>, std::optional<std::string>, NativeRingClientOtaOptions>;

// The update's configuration: the options widened, `device_id` as given, no scan time limit, no
// discover delay and no bootloader name (the back-end's defaults), the fixed transfer options.
NordicDfuConfig client_ota_config(const std::optional<std::string>& device_id, const NativeRingClientOtaOptions& options);

// The body's result and the report of the slot it released (empty when it took none).
using StartOtaEnd = HeldUntilSettled<std::monostate, DfuReport>;

// Codes: "RingClient is closed" and "RingClient closed during DFU" ERR_RING_CANCELLED; an
// unknown selector (refused before the slot is taken), "DFU already in progress" and every update
// failure "GenericFailure".
asio::awaitable<StartOtaEnd> start_ota_body(std::shared_ptr<NativeRingClientApi> self, StartOtaArgs args);

// The update of the module: the OTA controller over the BLE central, on the body's strand
// (ota_rows.cpp).
OtaRunner ble_ota_runner();
// The startOta row, appended to RingClient's members (ota_rows.cpp).
void append_ota_methods(std::vector<napi::PropertyDescriptor>& members);

}  // namespace ring
