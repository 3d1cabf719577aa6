// The firmware-update back-end interface and the Nordic Secure DFU back-end.
//
//   NordicDfuBackend backend(config, transport);        // transport: the Bluetooth side
//   Result<void, std::string> r = co_await backend.update(package_bytes, sink);
//
// `NordicDfuBackend::run` parses and validates, reaches the ring's bootloader (road A: through
// the known application-mode device, jumping into the bootloader when needed; road B: scanning
// for a ring already in its bootloader), transfers the package while watching for link loss,
// and always disconnects at the end. It talks to Bluetooth only through `DfuTransportOps`, so
// tests run it over a fake. Cancelling the run drops the pending step and releases every held
// connection through its destructor, without a disconnect request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "ring-core/src/dfu/link.h"
#include "ring-core/src/dfu/protocol.h"
#include "ring-core/src/util/result.h"

namespace ring {

struct NordicDfuConfig {
  std::optional<std::uint64_t> scanTimeoutMs;
  std::optional<std::uint64_t> scanStabilityWindowMs;
  std::optional<std::uint64_t> discoverDelayMs;
  std::optional<std::uint64_t> buttonlessTimeoutMs;
  std::optional<std::uint64_t> gattOperationTimeoutMs;
  std::optional<std::string> deviceId;
  std::optional<std::string> bootloaderDeviceId;
  std::optional<std::string> bootloaderName;
  DfuOptions options;  // packetSize, requestTimeoutMs, maxRetries, prnInterval

  static constexpr std::uint64_t kMaxDiscoverDelayMs = 30000;
};

// A firmware-update back-end: writes one package to a ring.
class DfuBackend {
 public:
  virtual ~DfuBackend() = default;
  // `package` is borrowed until the operation ends.
  virtual asio::awaitable<Result<void, std::string>> update(std::span<const std::uint8_t> package,
                                                            DfuProgressSink sink) = 0;
};

enum class DfuConnectionMode { Bootloader, AppButtonless };

// One DFU connection. Destroying it releases the connection without a disconnect request.
class DfuConnection {
 public:
  virtual ~DfuConnection() = default;
  virtual DfuConnectionMode mode() const = 0;
};

struct DfuConnectOptions {
  std::optional<std::uint64_t> discoverDelayMs;
  std::optional<std::uint64_t> buttonlessTimeoutMs;
  std::optional<std::uint64_t> gattOperationTimeoutMs;
};

struct DfuScanOptions {
  std::optional<std::uint64_t> scanTimeoutMs;
  std::optional<std::uint64_t> scanStabilityWindowMs;
  std::optional<std::string> bootloaderName;
  std::optional<std::string> excludeId;
  std::optional<std::string> bootloaderDeviceId;
};

// The Bluetooth operations the run needs. Every wait ends promptly when cancelled.
class DfuTransportOps {
 public:
  virtual ~DfuTransportOps() = default;
  virtual asio::awaitable<Result<std::unique_ptr<DfuConnection>, std::string>> connect(DfuConnectOptions options,
                                                                                       std::string device_id) = 0;
  virtual asio::awaitable<Result<void, std::string>> enter_bootloader(DfuConnection& connection) = 0;
  virtual asio::awaitable<Result<std::string, std::string>> scan_for_bootloader(DfuScanOptions options) = 0;
  virtual asio::awaitable<Result<void, std::string>> disconnect(DfuConnection& connection) = 0;
  // Completes when the link of `connection` is lost.
  virtual asio::awaitable<void> wait_link_lost(DfuConnection& connection) = 0;
  // A link over a bootloader-mode connection; it must not outlive the connection.
  virtual std::unique_ptr<DfuLink> make_link(DfuConnection& connection) = 0;
};

// The clean-up merge: a step's result with the result of the clean-up that follows it.
//   ok/ok: the value; E/ok: E; E/C: "<E>; <label>: <C>"; ok/C: "<label>: <C>" (the value is dropped).
template <class T>
Result<T, std::string> merge_cleanup_result_labeled(Result<T, std::string> step, Result<void, std::string> cleanup,
                                                    const std::string& label) {
  if (cleanup.ok()) return step;
  if (step.ok()) return Err(label + ": " + cleanup.error());
  return Err(step.error() + "; " + label + ": " + cleanup.error());
}

// The merge after a disconnect: "<E>; dfu cleanup failed: <C>", or "DFU cleanup failed: <C>".
template <class T>
Result<T, std::string> merge_cleanup_result(Result<T, std::string> step, Result<void, std::string> cleanup) {
  if (cleanup.ok()) return step;
  if (step.ok()) return Err("DFU cleanup failed: " + cleanup.error());
  return Err(step.error() + "; dfu cleanup failed: " + cleanup.error());
}

// The merge after stopping a scan.
template <class T>
Result<T, std::string> merge_scan_cleanup_result(Result<T, std::string> step, Result<void, std::string> cleanup) {
  return merge_cleanup_result_labeled(std::move(step), std::move(cleanup), "DFU scan cleanup failed");
}

class NordicDfuBackend final : public DfuBackend {
 public:
  NordicDfuBackend(NordicDfuConfig config, std::shared_ptr<DfuTransportOps> transport)
      : config_(std::move(config)), transport_(std::move(transport)) {}

  asio::awaitable<Result<void, std::string>> update(std::span<const std::uint8_t> package,
                                                    DfuProgressSink sink) override;

  // One run. `transport` and `package` must outlive the operation.
  static asio::awaitable<Result<void, std::string>> run(NordicDfuConfig config, DfuTransportOps& transport,
                                                        std::span<const std::uint8_t> package, DfuProgressSink sink);

 private:
  NordicDfuConfig config_;
  std::shared_ptr<DfuTransportOps> transport_;
};

}  // namespace ring
