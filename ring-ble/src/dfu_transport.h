// DfuTransport: the Bluetooth side of a Secure DFU run, over `DfuBleCentral`.
//
// It finds the bootloader by scanning (`scan_for_bootloader`), connects and sorts a device into
// bootloader mode or application mode with buttonless entry (`dfu_transport_connect`), makes an
// application-mode ring jump into its bootloader (`enter_bootloader`), disconnects, watches for
// the loss of the link and offers the object transfer its byte-level `DfuLink`. `DfuTransport`
// puts these behind the run's `DfuTransportOps`.
//
// Every Bluetooth step runs under a time limit and fails with a fixed text naming the step; a
// failure after a partial success cleans up what was opened, and a failed clean-up is appended
// to the first error ("<error>; <context>: <clean-up error>").
//
// Two ways of waiting on several sources: the limited steps and the scans take whichever source
// is ready; the buttonless jump and `read_response` look at their sources in a fixed order, so
// that an answer already there wins over a disconnect or a timeout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "ring-ble/src/dfu_central.h"
#include "ring-core/src/async/race.h"
#include "ring-core/src/dfu/backend.h"
#include "ring-core/src/dfu/link.h"

namespace ring::ble {

// Fixed limits.
inline constexpr std::uint64_t kDfuAdapterReadyMs = 8000;
inline constexpr std::uint64_t kDfuTargetScanMs = 15000;
inline constexpr std::uint64_t kDfuConnectAttemptMs = 15000;
inline constexpr std::uint64_t kDfuScanStartStopMs = 10000;
// Defaults of the options.
inline constexpr std::uint64_t kDfuDefaultScanTimeoutMs = 30000;
inline constexpr std::uint64_t kDfuDefaultDiscoverDelayMs = 2000;
inline constexpr std::uint64_t kDfuDefaultButtonlessTimeoutMs = 120000;
inline constexpr std::uint64_t kDfuDefaultGattOperationTimeoutMs = 10000;

// The kinds of time-limited steps.
enum class DfuStepTimeout : std::uint8_t {
  Connect = 0,
  CancelConnect = 1,
  Discover = 2,
  SubscribeControlPoint = 3,
  StartScan = 4,
  StopScan = 5,
  Disconnect = 6,
  SubscribeButtonless = 7,
  ControlWrite = 8,
  DataWrite = 9,
};

// The text of a step whose limit passed (`id` is used by Connect and CancelConnect).
std::string dfu_step_timeout_text(DfuStepTimeout kind, std::uint64_t ms, const std::string& id = {});

// One DFU connection: the shared Bluetooth connection, the resolved limits and the flags.
class BleDfuConnection final : public DfuConnection {
 public:
  BleDfuConnection(DfuBleConnectionHandle connection, std::uint64_t buttonless_timeout_ms,
                   std::uint64_t gatt_timeout_ms, DfuConnectionMode mode, async::Clock& clock);

  DfuConnectionMode mode() const override { return mode_; }

  const DfuBleConnectionHandle& connection() const { return connection_; }
  std::uint64_t buttonless_timeout_ms() const { return buttonless_timeout_ms_; }
  std::uint64_t gatt_timeout_ms() const { return gatt_timeout_ms_; }
  // Set once the transport knows the link is gone; never cleared.
  const std::shared_ptr<std::atomic<bool>>& closed() const { return closed_; }
  bool is_closed() const { return closed_->load(std::memory_order_acquire); }
  void mark_closed() { closed_->store(true, std::memory_order_release); }
  std::atomic<bool>& disconnect_failed() { return disconnect_failed_; }
  async::Clock& clock() const { return *clock_; }

 private:
  DfuBleConnectionHandle connection_;
  std::uint64_t buttonless_timeout_ms_;
  std::uint64_t gatt_timeout_ms_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::atomic<bool> disconnect_failed_{false};
  DfuConnectionMode mode_;
  async::Clock* clock_;
};

// The object transfer's link over a bootloader-mode connection; shares the connection and its
// closed flag.
class BleDfuLink final : public DfuLink {
 public:
  BleDfuLink(DfuBleConnectionHandle connection, std::shared_ptr<std::atomic<bool>> closed,
             std::uint64_t gatt_timeout_ms, async::Clock& clock);

  asio::awaitable<Result<void, std::string>> write_control(DfuBytes bytes) override;
  asio::awaitable<Result<void, std::string>> write_data(DfuBytes bytes) override;
  asio::awaitable<Result<DfuBytes, std::string>> read_response(std::uint64_t limit_ms) override;
  void clear_responses() override;

 private:
  bool lost() const;

  DfuBleConnectionHandle connection_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::uint64_t gatt_timeout_ms_;
  async::Clock* clock_;
};

// `op` raced against a timer of `limit_ms`: its result, or the kind's text when the timer comes
// first (the operation is then dropped).
template <class T>
asio::awaitable<Result<T, std::string>> run_limited_step(DfuStepTimeout kind, asio::awaitable<Result<T, std::string>> op,
                                                         std::uint64_t limit_ms, async::Clock& clock,
                                                         std::string id = {});

asio::awaitable<DfuText> start_dfu_scan_limited(std::shared_ptr<DfuBleCentral> central);
asio::awaitable<DfuText> stop_dfu_scan_limited(std::shared_ptr<DfuBleCentral> central);

// No candidate, one, or several (named in ascending byte order).
Result<std::string, std::string> choose_bootloader_candidate(const std::set<std::string>& candidates);

// Whether a discovered device counts as a bootloader candidate for the scan options.
bool is_bootloader_candidate(const DfuDiscoveredDevice& device, const DfuScanOptions& options);

asio::awaitable<Result<std::string, std::string>> scan_for_bootloader(DfuScanOptions options,
                                                                      std::shared_ptr<DfuBleCentral> central);
asio::awaitable<Result<std::unique_ptr<BleDfuConnection>, std::string>> dfu_transport_connect(
    DfuConnectOptions options, std::shared_ptr<DfuBleCentral> central, std::string identifier);
asio::awaitable<DfuText> enter_bootloader(BleDfuConnection& connection);
asio::awaitable<DfuText> dfu_transport_disconnect(BleDfuConnection& connection);
asio::awaitable<void> wait_link_lost(BleDfuConnection& connection);

// The run's transport interface over one central.
class DfuTransport final : public DfuTransportOps {
 public:
  explicit DfuTransport(std::shared_ptr<DfuBleCentral> central) : central_(std::move(central)) {}

  asio::awaitable<Result<std::unique_ptr<DfuConnection>, std::string>> connect(DfuConnectOptions options,
                                                                               std::string device_id) override;
  asio::awaitable<Result<void, std::string>> enter_bootloader(DfuConnection& connection) override;
  asio::awaitable<Result<std::string, std::string>> scan_for_bootloader(DfuScanOptions options) override;
  asio::awaitable<Result<void, std::string>> disconnect(DfuConnection& connection) override;
  asio::awaitable<void> wait_link_lost(DfuConnection& connection) override;
  std::unique_ptr<DfuLink> make_link(DfuConnection& connection) override;

  const std::shared_ptr<DfuBleCentral>& central() const { return central_; }

 private:
  std::shared_ptr<DfuBleCentral> central_;
};

// ---- template definitions ----

namespace detail {
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) {
  *slot = co_await std::move(op);
}
}  // namespace detail

template <class T>
asio::awaitable<Result<T, std::string>> run_limited_step(DfuStepTimeout kind, asio::awaitable<Result<T, std::string>> op,
                                                         std::uint64_t limit_ms, async::Clock& clock,
                                                         std::string id) {
  auto slot = std::make_shared<std::optional<Result<T, std::string>>>();
  auto timer = async::sleep_ms(clock, limit_ms);
  const std::size_t winner = co_await async::race(detail::keep_result(std::move(op), slot), std::move(timer));
  if (winner == 0 && *slot) co_return std::move(**slot);
  co_return Err(dfu_step_timeout_text(kind, limit_ms, id));
}

}  // namespace ring::ble
