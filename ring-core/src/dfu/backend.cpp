/*
 * Runs one Nordic Secure DFU update through the abstract transport. The package is parsed and its
 * lengths and the configuration are checked before any Bluetooth call. A bootloader-mode
 * connection is then obtained, the object transfer is raced against link loss, and the connection
 * is disconnected. A failing step ends the run with text naming its phase. Where a connection is
 * disconnected first, the step's error and the disconnect's result are combined through
 * merge_cleanup_result.
 */
#include "ring-core/src/dfu/backend.h"

#include <utility>

#include "ring-core/src/async/race.h"

namespace ring {

namespace {

using Text = Result<void, std::string>;

// An empty sink is allowed: the test skips the call, so every report site can pass the sink
// unchecked.
void report(const DfuProgressSink& sink, double percent, std::string phase) {
  if (sink) sink(OtaProgress{percent, std::move(phase)});
}

// For example, phase "connect" with text "timeout" gives "DFU connect failed: timeout".
Text failed(const char* phase, const std::string& text) {
  return Err("DFU " + std::string(phase) + " failed: " + text);
}

// Only fields that are set are checked, in a fixed order, and the first violation is returned.
// Zero is refused for the four timing windows. discoverDelayMs may be anything from 0 to
// kMaxDiscoverDelayMs, so 30000 passes and 30001 fails. Any set id or name must be non-empty.
Text check_config(const NordicDfuConfig& c) {
  if (c.scanTimeoutMs && *c.scanTimeoutMs == 0) return Err(std::string("scanTimeoutMs must be greater than 0"));
  const std::pair<const char*, const std::optional<std::uint64_t>*> positive[] = {
      {"scanStabilityWindowMs", &c.scanStabilityWindowMs},
      {"buttonlessTimeoutMs", &c.buttonlessTimeoutMs},
      {"gattOperationTimeoutMs", &c.gattOperationTimeoutMs}};
  for (const auto& [name, value] : positive) {
    if (*value && **value == 0) return Err(std::string(name) + " must be greater than 0");
  }
  if (c.discoverDelayMs && *c.discoverDelayMs > NordicDfuConfig::kMaxDiscoverDelayMs) {
    return Err(std::string("discoverDelayMs must not exceed 30000"));
  }
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"deviceId", &c.deviceId}, {"bootloaderDeviceId", &c.bootloaderDeviceId}, {"bootloaderName", &c.bootloaderName}};
  for (const auto& [name, value] : texts) {
    if (*value && (*value)->empty()) return Err(std::string(name) + " must not be empty");
  }
  return {};
}

// The transfer's branch of the race: it stores its result in the slot and only signals readiness.
asio::awaitable<void> transfer_into(std::optional<Text>& slot, DfuLink& link, const DfuPackage& pkg,
                                    DfuOptions options, DfuProgressSink sink) {
  // If this branch loses the race and is cancelled, the slot is never filled, and run reads the
  // empty slot as an interrupted connection.
  auto result = co_await dfu_protocol::transfer_object(link, pkg, options, std::move(sink));
  slot.emplace(std::move(result));
}

}  // namespace

asio::awaitable<Result<void, std::string>> NordicDfuBackend::update(std::span<const std::uint8_t> package,
                                                                    DfuProgressSink sink) {
  // The local copy keeps the transport alive while the run is suspended. run gets config_ by
  // value, so the run needs neither member once started.
  std::shared_ptr<DfuTransportOps> transport = transport_;  // kept alive for the run
  co_return co_await run(config_, *transport, package, std::move(sink));
}

asio::awaitable<Result<void, std::string>> NordicDfuBackend::run(NordicDfuConfig config, DfuTransportOps& transport,
                                                                 std::span<const std::uint8_t> package,
                                                                 DfuProgressSink sink) {
  // Parsing and both validations come first, so a bad package or configuration returns before any
  // transport call.
  auto parsed = DfuPackage::parse(package);
  if (!parsed) co_return failed("zip-parse", parsed.error());
  const DfuPackage pkg = std::move(parsed).value();
  const DfuOptions& opts = config.options;
  if (auto v = dfu_protocol::validate_lengths(pkg.init_packet.size(), pkg.firmware.size(), opts.packetSize,
                                              opts.requestTimeoutMs);
      !v) {
    co_return failed("input-validation", v.error());
  }
  if (auto v = check_config(config); !v) co_return failed("input-validation", v.error());
  report(sink, 0, "zip-parse");

  const DfuConnectOptions connect_options{config.discoverDelayMs, config.buttonlessTimeoutMs,
                                          config.gattOperationTimeoutMs};
  DfuScanOptions scan_options{config.scanTimeoutMs, config.scanStabilityWindowMs, config.bootloaderName,
                              std::nullopt, config.bootloaderDeviceId};

  // Declared first, so that the bootloader connection is released after the application one.
  std::unique_ptr<DfuConnection> connection;
  if (config.deviceId) {
    // Road A: through the known application-mode device.
    auto first = co_await transport.connect(connect_options, *config.deviceId);
    if (!first) co_return failed("connect", first.error());
    std::unique_ptr<DfuConnection> app = std::move(first).value();
    report(sink, 0, "connect");
    if (app->mode() == DfuConnectionMode::Bootloader) {
      connection = std::move(app);
    } else {
      // A failed jump leaves the application connection up, so it is disconnected and both results
      // are merged. If both fail, this gives "DFU enter-bootloader failed: E; dfu cleanup failed:
      // C".
      if (auto jumped = co_await transport.enter_bootloader(*app); !jumped) {
        Text step = failed("enter-bootloader", jumped.error());
        Text cleanup = co_await transport.disconnect(*app);
        co_return merge_cleanup_result(std::move(step), std::move(cleanup));
      }
      report(sink, 0, "enter-bootloader");
      scan_options.excludeId = config.deviceId;
      auto found = co_await transport.scan_for_bootloader(scan_options);
      // From here to the mode check, a failure returns without a disconnect request, and app is
      // released by its destructor.
      if (!found) co_return failed("scan-bootloader", found.error());
      report(sink, 0, "scan-bootloader");
      auto second = co_await transport.connect(connect_options, *found);
      if (!second) co_return failed("connect", second.error());
      connection = std::move(second).value();
      // A connection that comes up outside bootloader mode is disconnected and reported instead of
      // being used for the transfer.
      if (connection->mode() != DfuConnectionMode::Bootloader) {
        Text step = Err(std::string("device did not enter bootloader mode after reconnect"));
        Text cleanup = co_await transport.disconnect(*connection);
        co_return merge_cleanup_result(std::move(step), std::move(cleanup));
      }
      app.reset();  // released without a disconnect request: the ring has restarted
    }
  } else {
    // Road B: a ring already in its bootloader.
    auto found = co_await transport.scan_for_bootloader(scan_options);
    if (!found) co_return failed("scan-bootloader", found.error());
    report(sink, 0, "scan-bootloader");
    auto conn = co_await transport.connect(connect_options, *found);
    if (!conn) co_return failed("connect", conn.error());
    connection = std::move(conn).value();
    if (connection->mode() != DfuConnectionMode::Bootloader) {
      Text step = Err(std::string("scanned DFU device is not in bootloader mode"));
      Text cleanup = co_await transport.disconnect(*connection);
        co_return merge_cleanup_result(std::move(step), std::move(cleanup));
    }
  }

  // The transfer, raced against link loss; its result counts whenever it is there.
  std::optional<Text> slot;
  {
    // The link is scoped to this block, so it is destroyed before the disconnect below and never
    // outlives the connection.
    std::unique_ptr<DfuLink> link = transport.make_link(*connection);
    // If link loss completes first, the transfer branch is cancelled and slot stays empty. If the
    // transfer completes, its result stays in slot whatever the link does.
    co_await async::race(transfer_into(slot, *link, pkg, opts, sink), transport.wait_link_lost(*connection));
  }
  Text transfer = slot ? std::move(*slot) : Text(Err(std::string("DFU connection interrupted")));

  Text cleanup = co_await transport.disconnect(*connection);
  // A failed disconnect does not undo a completed transfer. The failure goes to the sink as a
  // 100-percent cleanup-warning phase, and the run succeeds.
  if (transfer.ok() && !cleanup.ok()) {
    report(sink, 100, "cleanup-warning: DFU cleanup failed after transfer completed: " + cleanup.error());
    co_return Text();
  }
  // Ok with ok gives ok. Transfer error E with a clean disconnect gives E, and E with disconnect
  // error C gives "E; dfu cleanup failed: C".
  co_return merge_cleanup_result(std::move(transfer), std::move(cleanup));
}

}  // namespace ring
