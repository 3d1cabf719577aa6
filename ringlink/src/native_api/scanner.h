// RingScanner: looks for rings and chargers without opening a ring session. Each object owns a
// private session core over a BLE link of its own, built on the first `scan` or `stopScan`;
// advertisements reach the scan callback as ScanDevice objects, failures reach the `onError`
// callback as texts.
#pragma once

#include <node_api.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "napi/memory.h"
#include "ring-core/src/async/mutex.h"
#include "ring-core/src/client/client_core.h"
#include "ringlink/src/native_api/callbacks.h"

namespace ring {

inline constexpr std::string_view kScannerClosedText = "RingScanner is closed";

// The session core of one scanner: empty until the first build fills it, never emptied again.
// `build` lets one call at a time build it.
struct ScannerClientCell {
  std::mutex lock;
  std::shared_ptr<RingClientCore> core;  // under lock
  async::AsyncMutex build;

  std::shared_ptr<RingClientCore> get() {
    std::lock_guard guard(lock);
    return core;
  }
};

struct NativeRingScanner {
  static constexpr std::string_view kNativeName = "NativeRingScanner";

  std::shared_ptr<ScannerClientCell> client = std::make_shared<ScannerClientCell>();
  std::shared_ptr<ListenerSlot> error_slot = std::make_shared<ListenerSlot>("error");
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  napi::ExternalMemory memory;

  // The core, built on first use (runtime worker). Fails with "Closing" after close, also when
  // close ran while this call built the core (which is then shut down).
  asio::awaitable<Result<std::shared_ptr<RingClientCore>, napi::CodedError>> obtain_client();

  // Hands one text to the error callback without blocking; dropped when there is none.
  static void emit_error(const std::shared_ptr<ListenerSlot>& error_slot, std::string text);

  // The host's environment clean-up: marks closed, lets the error callback go and shuts the
  // core down in the background.
  static void environment_cleanup(void* arg);
};

// The scan callback's listener: hands each device to the callback; a failed hand-over is
// reported to the error callback and ends the scan in the background.
ScanListener scanner_scan_listener(std::shared_ptr<ListenerSlot> scan_slot, std::shared_ptr<ListenerSlot> error_slot,
                                   std::weak_ptr<RingClientCore> core);

// The link's scan errors, raised as Error events of the scanner's core when it exists.
void report_scan_error(const std::weak_ptr<ScannerClientCell>& cell, std::string text);
// The scanner core's Error events to the error callback; every other event is ignored.
void forward_scanner_error(const std::shared_ptr<ListenerSlot>& error_slot, const ClientEvent& event);

}  // namespace ring
