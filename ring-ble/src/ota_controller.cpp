#include "ring-ble/src/ota_controller.h"

#include <memory>
#include <utility>

#include "ring-ble/src/classify.h"
#include "ring-ble/src/dfu_central.h"
#include "ring-ble/src/dfu_transport.h"

namespace ring::ble {
namespace {

// Runs a back-end that needs no Bluetooth; its failure finishes the update.
asio::awaitable<Result<std::string, std::string>> run_refusing(std::unique_ptr<DfuBackend> backend,
                                                               std::span<const std::uint8_t> package,
                                                               DfuProgressSink sink, OtaScheme scheme) {
  RING_CO_CHECK(co_await backend->update(package, std::move(sink)));
  co_return std::string(ota_scheme_name(scheme));
}

}  // namespace

asio::awaitable<Result<std::string, std::string>> RingOtaController::update(OtaUpdateInput input,
                                                                           BleEnvironment env) {
  const OtaScheme scheme = parse_ota_scheme(input.selector);
  switch (scheme) {
    case OtaScheme::Unknown:
      co_return Err(unknown_selector_text(input.selector));
    case OtaScheme::Ambiq:
    case OtaScheme::Phy:
    case OtaScheme::Nordic:
      break;
  }
  // Temporaries are kept out of the co_await expressions (g++ 12 mishandles some of them).
  if (scheme != OtaScheme::Nordic || !input.native_nordic) {
    std::unique_ptr<DfuBackend> refusing;
    if (scheme == OtaScheme::Nordic) {
      refusing = std::make_unique<PlaceholderBackend>();
    } else {
      refusing = std::make_unique<UnsupportedSchemeBackend>(scheme);
    }
    DfuProgressSink sink = std::move(input.sink);
    co_return co_await run_refusing(std::move(refusing), input.package, std::move(sink), scheme);
  }
  // The central's failures read as the link's do.
  RING_CO_TRY(central,
              co_await DfuBleCentral::create(std::move(env), DfuBleCentral::ListingErrorText::Classified));
  // The back-end holds the only lasting reference to the central through its transport: both go
  // when this frame ends, whatever the outcome.
  auto transport = std::make_shared<DfuTransport>(std::move(*central));
  NordicDfuBackend backend(std::move(input.config), std::move(transport));
  DfuProgressSink sink = std::move(input.sink);
  RING_CO_CHECK(co_await backend.update(input.package, std::move(sink)));
  co_return std::string(ota_scheme_name(OtaScheme::Nordic));
}

asio::awaitable<Result<std::string, std::string>> RingOtaController::update(OtaUpdateInput input,
                                                                           asio::any_io_executor executor) {
  // The refusing schemes never reach for the platform central.
  const OtaScheme scheme = parse_ota_scheme(input.selector);
  BleEnvironment env{std::move(executor), nullptr, nullptr};
  if (scheme == OtaScheme::Nordic && input.native_nordic) {
    auto manager = platform_manager();
    if (!manager) co_return Err(classify_central_error(manager.error()).to_string());
    env.clock = &async::steady_clock();
    env.manager = std::move(*manager);
  }
  co_return co_await update(std::move(input), std::move(env));
}

}  // namespace ring::ble
