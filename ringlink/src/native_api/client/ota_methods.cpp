#include "ringlink/src/native_api/client/ota_methods.h"

#include <span>
#include <utility>

#include "ring-core/src/async/race.h"
#include "ring-core/src/dfu/ota.h"
#include "ringlink/src/native_api/cancel.h"
#include "ringlink/src/native_api/client_events.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring {

namespace client_ota {

using UpdateOutcome = Result<std::string, std::string>;

Err<CodedError> failure(napi_status status, std::string_view message) {
  return js_error::napi_failure(napi::StatusError(status, std::string(message)));
}

std::optional<std::uint64_t> widen(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

StartOtaEnd ended(MethodResult<std::monostate> result, DfuReport report = DfuReport()) {
  return StartOtaEnd{std::move(result), std::move(report)};
}

// The update branch of the race: the outcome goes into its slot (a loser's value is never read
// from the race itself).
asio::awaitable<void> run_update(OtaRunner runner, ClientOtaUpdate update, std::shared_ptr<std::optional<UpdateOutcome>> out) {
  UpdateOutcome outcome = co_await runner(std::move(update));
  out->emplace(std::move(outcome));
}

}  // namespace client_ota

NordicDfuConfig client_ota_config(const std::optional<std::string>& device_id, const NativeRingClientOtaOptions& options) {
  NordicDfuConfig config;
  config.scanStabilityWindowMs = client_ota::widen(options.scan_stability_window_ms);
  config.buttonlessTimeoutMs = client_ota::widen(options.buttonless_timeout_ms);
  config.gattOperationTimeoutMs = client_ota::widen(options.gatt_operation_timeout_ms);
  config.deviceId = device_id;
  config.bootloaderDeviceId = options.bootloader_device_id;
  config.options = update_dfu_options();
  return config;
}

asio::awaitable<StartOtaEnd> start_ota_body(std::shared_ptr<NativeRingClientApi> self, StartOtaArgs args) {
  using client_ota::ended;
  using client_ota::failure;
  const std::string& selector = std::get<0>(args);
  const std::vector<std::uint8_t>& firmware = std::get<1>(args);
  // 1-2. Closed; then the selector, before the slot is looked at.
  if (self->closed->load(std::memory_order_acquire)) co_return ended(failure(napi_closing, kClientClosedText));
  if (parse_ota_scheme(selector) == OtaScheme::Unknown) {
    co_return ended(failure(napi_generic_failure, unknown_selector_text(selector)));
  }
  // 3-4. The slot, held by the lease until this frame ends, however it ends. From here on the
  // slot is freed with a report that the method frame drops once this call's promise is settled:
  // a `close` waiting for the slot settles after it.
  auto acquired = self->dfu->try_acquire();
  if (!acquired) co_return ended(failure(napi_generic_failure, acquired.error()));
  DfuLease lease = std::move(acquired).value();
  if (self->closed->load(std::memory_order_acquire)) {
    co_return ended(failure(napi_closing, kClientClosedText), lease.release_reporting());
  }
  if (!self->platform.run_ota) {
    co_return ended(failure(napi_generic_failure, kNoOtaRunnerText), lease.release_reporting());
  }

  // 5. The update's input; progress goes to the emitter and never waits for JavaScript.
  ClientOtaUpdate update;
  update.selector = selector;
  update.package = std::span<const std::uint8_t>(firmware);  // lives in this frame past the race
  update.sink = [events = self->events](const OtaProgress& progress) { binding::forward_ota_progress(*events, progress); };
  update.config = client_ota_config(std::get<2>(args), std::get<3>(args));

  // 6. The update against the slot's cancel signal. The race returns once both branches have
  // ended: a cancelled update has dropped its connections by then.
  auto outcome = std::make_shared<std::optional<client_ota::UpdateOutcome>>();
  asio::awaitable<void> cancelled = wait_cancel_signal(lease.cancel_receiver());
  asio::awaitable<void> work = client_ota::run_update(self->platform.run_ota, std::move(update), outcome);
  (void)co_await async::race(std::move(cancelled), std::move(work));

  // 7. Free the slot: other commands and a new update may run; a waiting close waits on for the
  // report.
  DfuReport report = lease.release_reporting();

  // 8. An update that did finish keeps its outcome even when the cancel came in the same turn:
  // a flashed ring is not reported as interrupted. The scheme name is not used.
  if (!outcome->has_value()) co_return ended(failure(napi_closing, kClosedDuringDfuText), std::move(report));
  if (!**outcome) co_return ended(failure(napi_generic_failure, (*outcome)->error()), std::move(report));
  co_return ended(std::monostate(), std::move(report));
}

}  // namespace ring
