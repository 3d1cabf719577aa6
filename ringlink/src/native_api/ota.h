// The firmware-update classes: NordicDfuBackend (holds back-end options, answers deviceId) and
// RingOtaController (runs updates through the OTA controller, ring-ble/src/ota_controller.h).
//
//   const c = new RingOtaController({ nordicBackend: { deviceId }, discoverDelayMs: 0 });
//   await c.update('nordic', zipBuffer, ({ percent, phase }) => ...);   // -> 'nordic'
//
// The controller's options are read once at construction: `nativeNordic`, `nordicBackend` (a
// NativeNordicDfuBackendOptions object), then the back-end keys at the top level, which win over
// the same keys inside `nordicBackend`. An update holds its Buffer (copied at the call) and its
// progress callback's threadsafe function (queue of 64, every call non-blocking) until it ends.
// A failed delivery never changes the update's outcome: a finished flash resolves with the
// scheme name (the ring already runs the new image), a failed one rejects with its own text.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "napi/error.h"
#include "napi/memory.h"
#include "ring-core/src/dfu/backend.h"
#include "ringlink/src/native_api/callbacks.h"
#include "ringlink/src/native_api/method_frame.h"
#include "ringlink/src/native_api/options.h"

namespace ring {

struct NativeNordicDfuBackend {
  static constexpr std::string_view kNativeName = "NativeNordicDfuBackend";
  NativeNordicDfuBackendOptions options;
  napi::ExternalMemory memory;
};

// What a controller is built from: the effective back-end options and the native flag.
struct RingOtaControllerSettings {
  NativeNordicDfuBackendOptions options;
  bool native_nordic = false;
  bool operator==(const RingOtaControllerSettings&) const = default;
};

struct NativeRingOtaController {
  static constexpr std::string_view kNativeName = "NativeRingOtaController";
  RingOtaControllerSettings settings;  // fixed at construction
  napi::ExternalMemory memory;
};

// NativeRingOtaControllerOptions: `undefined` and `null` give every key absent and the flag
// false. Field errors end with " on NativeRingOtaControllerOptions.<key>" (inside
// `nordicBackend`, after the inner record's own suffix). The flag is `nativeNordic` when given,
// else whether `nordicBackend`, a top-level `deviceId` or a top-level `bootloaderDeviceId` is.
NapiResult<RingOtaControllerSettings> read_ring_ota_controller_options(napi_env env, napi_value value);

// The back-end configuration of an update: the options widened, and the fixed transfer options.
NordicDfuConfig nordic_dfu_config(const NativeNordicDfuBackendOptions& options);

// "native-nordic" / "placeholder" for exactly "nordic" (by the flag), "unsupported" otherwise.
std::string_view backend_for_scheme(std::string_view scheme, bool native_nordic);
// The name of the scheme parse_ota_scheme gives.
std::string_view scheme_for_version(std::string_view version);

// The first failed delivery to one update's progress callback.
class OtaProgressFailure {
 public:
  enum class Kind { None, QueueFull, Closing, Other };
  struct Record {
    Kind kind = Kind::None;
    napi_status status = napi_ok;
  };

  // Keeps the first failure only (napi_ok records nothing).
  void record(napi_status status);
  // The recorded failure, reset to none.
  Record take();

 private:
  std::mutex lock_;
  Record record_;
};

inline constexpr std::string_view kOtaProgressCallbackName = "OTA progress";

// The sink of one update: each report goes to the slot's callback as {percent, phase} without
// blocking; a failed call is recorded and the report dropped. Without a slot, reports are dropped.
DfuProgressSink ota_progress_sink(std::shared_ptr<ListenerSlot> slot, std::shared_ptr<OtaProgressFailure> failure);

// The promise's outcome: the scheme name, or the update's text with code "GenericFailure". A
// recorded delivery failure is taken and discarded either way.
MethodResult<std::string> finish_ota_update(Result<std::string, std::string> update, OtaProgressFailure& failure);

}  // namespace ring
