// The entry of every firmware update: picks a back-end by update scheme and runs it.
//
//   OtaUpdateInput input{"NORDIC", package_bytes, sink, config, /*native_nordic=*/true};
//   Result<std::string, std::string> r = co_await RingOtaController::update(std::move(input), executor);
//   // "nordic", or the update's error text
//
// Unknown selectors, Ambiq and Phy, and Nordic without a native back-end fail at once, without
// Bluetooth and without progress. A native Nordic update builds a DFU central of its own on the
// central's first adapter (`DfuBleCentral::create`, its failures classified as the link's are) and
// runs the Nordic back-end; the central (and every connection the run opened) is released when
// the update ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-ble/src/ble_transport.h"
#include "ring-core/src/dfu/backend.h"
#include "ring-core/src/dfu/ota.h"
#include "ring-core/src/util/result.h"

namespace ring::ble {

struct OtaUpdateInput {
  std::string selector;                    // as the caller received it (trimmed by the parse)
  std::span<const std::uint8_t> package;   // borrowed until the update ends
  DfuProgressSink sink;
  NordicDfuConfig config;
  bool native_nordic = false;              // whether a native Nordic back-end is configured
};

class RingOtaController {
 public:
  // Over the central of `env`.
  static asio::awaitable<Result<std::string, std::string>> update(OtaUpdateInput input, BleEnvironment env);
  // Over the platform central and the steady clock; tasks run on `executor`.
  static asio::awaitable<Result<std::string, std::string>> update(OtaUpdateInput input,
                                                                  asio::any_io_executor executor);
};

}  // namespace ring::ble
