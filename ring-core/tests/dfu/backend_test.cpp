// The Nordic back-end run over a fake transport and the bootloader model, on a manual clock:
// the roads and their phases, validation, failure texts and clean-up merges, the connections
// held, and cancellation in every phase.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/dfu/backend.h"
#include "ring-core/tests/dfu/fake_dfu.h"
#include "ring-core/tests/dfu/zip_writer.h"
#include "ring-core/tests/dfu/test_image.h"

namespace ring {
namespace {

using test::Bytes;

using test::image;

// A 3000-byte firmware image and a 64-byte init packet, packed into the harness's zip package.
const Bytes kFirmware = image(3000, 2);
const Bytes kInit = image(64, 1);

// Road A: names "RING", which the harness maps to a device in application buttonless mode, so the
// run connects to it first; the default config takes road B straight to the bootloader scan.
NordicDfuConfig road_a() {
  NordicDfuConfig c;
  c.deviceId = "RING";
  return c;
}

// Holds what one run produced: the result, set only if update returns, and every progress report
// in order.
struct Outcome {
  std::optional<Result<void, std::string>> result;
  std::vector<OtaProgress> progress;
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : progress) out.push_back(p.phase);
    return out;
  }
};

// One run's world: the context, a manual clock, the fake bootloader model and a fake transport
// over both, plus the package and the shared outcome.
class RunHarness {
 public:
  asio::io_context ctx;
  test::ManualClock clock;
  test::FakeDfuDevice device;
  // Built from the device and the clock, so it must stay declared after them, because members are
  // initialised in declaration order.
  std::shared_ptr<test::FakeDfuTransport> transport = std::make_shared<test::FakeDfuTransport>(device, clock);
  Bytes package = test::write_zip(test::application_package(kFirmware, kInit));
  // Shared with the coroutine and its progress sink, so an aborted run still leaves a readable
  // outcome behind.
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

  RunHarness() {
    // Data objects of at most 1024 bytes split the 3000-byte firmware into three (1024 + 1024 +
    // 952), which is why with_transfer expects three firmware phases.
    device.data.max_size = 1024;
    // Cases override these modes or add connect errors per name to steer the road taken.
    transport->modes["RING"] = DfuConnectionMode::AppButtonless;
    transport->modes["BOOT"] = DfuConnectionMode::Bootloader;
  }

  // Only starts the coroutine; the caller drives the context and the clock, or aborts through the
  // probe.
  std::shared_ptr<test::TaskProbe> start(NordicDfuConfig config) {
    return test::start(ctx, body(std::move(config), transport, package, outcome));
  }

  // Runs to completion and checks that the coroutine ended without an exception, that no
  // connection is held at the end, and that at most two were ever held at once.
  const Outcome& run(NordicDfuConfig config) {
    auto probe = start(std::move(config));
    EXPECT_TRUE(test::run_to_end(ctx, clock, *probe)) << "the run never ends";
    EXPECT_TRUE(probe->succeeded());
    EXPECT_EQ(transport->held, 0);
    EXPECT_LE(transport->max_held, 2);
    return *outcome;
  }

  // True only when both objects were fully received and executed, byte count equal to their size.
  bool holds_image() const {
    return device.data.held == kFirmware && device.data.executed == kFirmware.size() &&
           device.command.held == kInit && device.command.executed == kInit.size();
  }

 private:
  // Parameters are taken by value so they live in the coroutine frame; references would dangle
  // once the caller returns.
  static asio::awaitable<void> body(NordicDfuConfig config, std::shared_ptr<test::FakeDfuTransport> transport,
                                    Bytes package, std::shared_ptr<Outcome> outcome) {
    NordicDfuBackend backend(std::move(config), transport);
    DfuProgressSink sink = [outcome](const OtaProgress& p) { outcome->progress.push_back(p); };
    auto result = co_await backend.update(package, std::move(sink));
    // Reached only when update returns; an aborted run never sets the result.
    outcome->result.emplace(std::move(result));
  }
};

// Phases shared by every road once the bootloader is reached: one init-packet, one firmware report
// per data object, then reboot.
std::vector<std::string> with_transfer(std::vector<std::string> head) {
  head.push_back("init-packet");
  for (int i = 0; i < 3; ++i) head.push_back("firmware");
  head.push_back("reboot");
  return head;
}

TEST(NordicDfuRun, SuccessfulRoadsReportTheirPhases) {
  struct Case {
    std::string name;
    std::function<NordicDfuConfig(test::FakeDfuTransport&)> setup;
    std::vector<std::string> phases;
    int max_held;
    std::optional<std::string> excluded;
  };
  // Road A from the bootloader connects once and scans nothing; road A from the application holds
  // the app link and the bootloader link together and excludes "RING" from the scan; road B only
  // scans.
  const std::vector<Case> cases = {
      {"A, ring already in its bootloader",
       [](test::FakeDfuTransport& t) {
         t.modes["RING"] = DfuConnectionMode::Bootloader;
         return road_a();
       },
       with_transfer({"zip-parse", "connect"}), 1, std::nullopt},
      {"A, ring in application mode", [](test::FakeDfuTransport&) { return road_a(); },
       with_transfer({"zip-parse", "connect", "enter-bootloader", "scan-bootloader"}), 2, std::string("RING")},
      {"B", [](test::FakeDfuTransport&) { return NordicDfuConfig{}; }, with_transfer({"zip-parse", "scan-bootloader"}),
       1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    const Outcome& out = h.run(c.setup(*h.transport));
    ASSERT_TRUE(out.result.has_value());
    ASSERT_TRUE(out.result->ok()) << out.result->error();
    EXPECT_EQ(out.phases(), c.phases);
    EXPECT_EQ(out.progress.front().percent, 0);
    EXPECT_EQ(out.progress.back().percent, 100);
    EXPECT_TRUE(h.holds_image());
    EXPECT_EQ(h.transport->max_held, c.max_held);
    EXPECT_EQ(h.transport->calls.back(), "disconnect");
    // last_scan is set only when a scan happened, so the bootloader-first case skips this check.
    if (h.transport->last_scan) {
      EXPECT_EQ(h.transport->last_scan->excludeId, c.excluded);
    }
  }
}

TEST(NordicDfuRun, ValidationBeforeAnyBluetooth) {
  struct Case {
    std::string name;
    std::function<void(NordicDfuConfig&, Bytes&)> change;
    std::string error;  // empty: the run goes on (and succeeds)
  };
  // Each pair of bad fields checks the validation order: only the first failing check is reported.
  const std::vector<Case> cases = {
      {"not a zip", [](NordicDfuConfig&, Bytes& b) { b = Bytes(5, 1); },
       "DFU zip-parse failed: not a valid zip file: data too short"},
      {"empty init packet, before the zip-parse report",
       [](NordicDfuConfig&, Bytes& b) { b = test::write_zip(test::application_package(kFirmware, {})); },
       "DFU input-validation failed: DFU package init packet is empty"},
      {"packetSize 0", [](NordicDfuConfig& c, Bytes&) { c.options.packetSize = 0; },
       "DFU input-validation failed: DFU packetSize must be greater than 0"},
      {"scanTimeoutMs 0 before an empty deviceId",
       [](NordicDfuConfig& c, Bytes&) {
         c.scanTimeoutMs = 0;
         c.deviceId = "";
       },
       "DFU input-validation failed: scanTimeoutMs must be greater than 0"},
      {"scanStabilityWindowMs 0 before buttonlessTimeoutMs 0",
       [](NordicDfuConfig& c, Bytes&) {
         c.scanStabilityWindowMs = 0;
         c.buttonlessTimeoutMs = 0;
       },
       "DFU input-validation failed: scanStabilityWindowMs must be greater than 0"},
      {"buttonlessTimeoutMs 0", [](NordicDfuConfig& c, Bytes&) { c.buttonlessTimeoutMs = 0; },
       "DFU input-validation failed: buttonlessTimeoutMs must be greater than 0"},
      {"gattOperationTimeoutMs 0 before discoverDelayMs",
       [](NordicDfuConfig& c, Bytes&) {
         c.gattOperationTimeoutMs = 0;
         c.discoverDelayMs = 30001;
       },
       "DFU input-validation failed: gattOperationTimeoutMs must be greater than 0"},
      {"discoverDelayMs 30000 accepted", [](NordicDfuConfig& c, Bytes&) { c.discoverDelayMs = 30000; }, ""},
      {"discoverDelayMs 30001", [](NordicDfuConfig& c, Bytes&) { c.discoverDelayMs = 30001; },
       "DFU input-validation failed: discoverDelayMs must not exceed 30000"},
      {"empty deviceId before empty bootloaderDeviceId",
       [](NordicDfuConfig& c, Bytes&) {
         c.deviceId = "";
         c.bootloaderDeviceId = "";
       },
       "DFU input-validation failed: deviceId must not be empty"},
      {"empty bootloaderDeviceId before empty bootloaderName",
       [](NordicDfuConfig& c, Bytes&) {
         c.bootloaderDeviceId = "";
         c.bootloaderName = "";
       },
       "DFU input-validation failed: bootloaderDeviceId must not be empty"},
      {"empty bootloaderName", [](NordicDfuConfig& c, Bytes&) { c.bootloaderName = ""; },
       "DFU input-validation failed: bootloaderName must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    NordicDfuConfig config;
    c.change(config, h.package);
    const Outcome& out = h.run(config);
    ASSERT_TRUE(out.result.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(out.result->ok());
      continue;
    }
    ASSERT_FALSE(out.result->ok());
    EXPECT_EQ(out.result->error(), c.error);
    // Validation fails before any progress report, even zip-parse, and before any transport call.
    EXPECT_TRUE(out.progress.empty());
    EXPECT_TRUE(h.transport->calls.empty());
  }
}

TEST(NordicDfuRun, FailuresAndCleanupMerges) {
  struct Case {
    std::string name;
    bool road_a;
    std::function<void(RunHarness&)> setup;
    std::string error;
    std::vector<std::string> phases;
  };
  // The phases list only holds reports made before the failure; the failing phase is named in the
  // error text. A failing disconnect adds "; dfu cleanup failed: ..." to the error.
  const std::vector<Case> cases = {
      {"A: connect fails", true, [](RunHarness& h) { h.transport->connect_errors["RING"] = "no answer"; },
       "DFU connect failed: no answer", {"zip-parse"}},
      {"A: jump fails", true, [](RunHarness& h) { h.transport->enter_error = "jump refused"; },
       "DFU enter-bootloader failed: jump refused", {"zip-parse", "connect"}},
      {"A: jump and its disconnect fail", true,
       [](RunHarness& h) {
         h.transport->enter_error = "jump refused";
         h.transport->disconnect_errors.push_back("close timed out");
       },
       "DFU enter-bootloader failed: jump refused; dfu cleanup failed: close timed out", {"zip-parse", "connect"}},
      {"A: scan fails", true, [](RunHarness& h) { h.transport->scan_result = Err(std::string("nothing found")); },
       "DFU scan-bootloader failed: nothing found", {"zip-parse", "connect", "enter-bootloader"}},
      {"A: reconnect fails", true, [](RunHarness& h) { h.transport->connect_errors["BOOT"] = "gone"; },
       "DFU connect failed: gone", {"zip-parse", "connect", "enter-bootloader", "scan-bootloader"}},
      {"A: still in application mode", true,
       [](RunHarness& h) {
         // The reconnected device still reports application mode, so the error carries no phase
         // prefix, and the cleanup failure is still appended.
         h.transport->modes["BOOT"] = DfuConnectionMode::AppButtonless;
         h.transport->disconnect_errors.push_back("c");
       },
       "device did not enter bootloader mode after reconnect; dfu cleanup failed: c",
       {"zip-parse", "connect", "enter-bootloader", "scan-bootloader"}},
      {"B: scan fails", false, [](RunHarness& h) { h.transport->scan_result = Err(std::string("nothing found")); },
       "DFU scan-bootloader failed: nothing found", {"zip-parse"}},
      {"B: connect fails", false, [](RunHarness& h) { h.transport->connect_errors["BOOT"] = "gone"; },
       "DFU connect failed: gone", {"zip-parse", "scan-bootloader"}},
      {"B: device in application mode", false,
       [](RunHarness& h) { h.transport->modes["BOOT"] = DfuConnectionMode::AppButtonless; },
       "scanned DFU device is not in bootloader mode", {"zip-parse", "scan-bootloader"}},
      {"transfer failure, no prefix", false, [](RunHarness& h) { h.device.data.max_size = 0; },
       "DFU data object maxSize must be greater than 0", {"zip-parse", "scan-bootloader", "init-packet"}},
      {"transfer failure and a failing disconnect", false,
       [](RunHarness& h) {
         h.device.data.max_size = 0;
         h.transport->disconnect_errors.push_back("c");
       },
       "DFU data object maxSize must be greater than 0; dfu cleanup failed: c",
       {"zip-parse", "scan-bootloader", "init-packet"}},
      {"link lost during the firmware", false, [](RunHarness& h) { h.transport->lose_link_after_data_bytes = 1500; },
       "DFU connection interrupted", {"zip-parse", "scan-bootloader", "init-packet", "firmware"}},
      {"link lost and a failing disconnect", false,
       [](RunHarness& h) {
         h.transport->lose_link_after_data_bytes = 1500;
         h.transport->disconnect_errors.push_back("c");
       },
       "DFU connection interrupted; dfu cleanup failed: c", {"zip-parse", "scan-bootloader", "init-packet", "firmware"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    c.setup(h);
    const Outcome& out = h.run(c.road_a ? road_a() : NordicDfuConfig{});
    ASSERT_TRUE(out.result.has_value());
    ASSERT_FALSE(out.result->ok());
    EXPECT_EQ(out.result->error(), c.error);
    EXPECT_EQ(out.phases(), c.phases);
  }
}

// After a successful transfer a failing disconnect keeps the result ok and adds a last progress
// report at 100 percent with the warning in its phase.
TEST(NordicDfuRun, FailingDisconnectAfterSuccessIsAWarning) {
  RunHarness h;
  h.transport->disconnect_errors.push_back("close timed out");
  const Outcome& out = h.run(NordicDfuConfig{});
  ASSERT_TRUE(out.result->ok());
  ASSERT_GE(out.progress.size(), 2u);
  EXPECT_EQ(out.progress[out.progress.size() - 2].phase, "reboot");
  EXPECT_EQ(out.progress.back().phase, "cleanup-warning: DFU cleanup failed after transfer completed: close timed out");
  EXPECT_EQ(out.progress.back().percent, 100);
}

TEST(NordicDfuRun, TransferThatEndsAsTheLinkDropsWins) {
  // The ring answers the last Execute and drops the link at once (it restarts): the answer is
  // already there, so the transfer's success counts.
  RunHarness h;
  // Drops the link on a control request starting with 0x04 once all firmware bytes are held.
  // Returning nullopt adds no replies of its own, unlike the empty list used to keep the device
  // silent in the cancellation test.
  h.device.on_control = [&h](const DfuBytes& r) -> std::optional<std::vector<DfuBytes>> {
    if (r[0] == 0x04 && h.device.data.held.size() == kFirmware.size()) h.transport->link_state->lose();
    return std::nullopt;
  };
  const Outcome& out = h.run(NordicDfuConfig{});
  ASSERT_TRUE(out.result.has_value());
  ASSERT_TRUE(out.result->ok()) << out.result->error();
  EXPECT_EQ(out.progress.back().phase, "reboot");
  EXPECT_TRUE(h.holds_image());
}

TEST(NordicDfuRun, CancelledInEveryPhaseHoldsNothing) {
  struct Case {
    std::string name;
    bool road_a;
    std::function<void(RunHarness&)> setup;
    // Connections the transport should report as open while the run is stuck in that phase.
    int held_while_waiting;
  };
  // Each entry in hang names a transport step that never completes, so the run blocks exactly
  // there.
  const std::vector<Case> cases = {
      {"connect", true, [](RunHarness& h) { h.transport->hang.insert("connect"); }, 0},
      {"enter-bootloader", true, [](RunHarness& h) { h.transport->hang.insert("enter"); }, 1},
      {"scan after the jump", true, [](RunHarness& h) { h.transport->hang.insert("scan"); }, 1},
      {"scan, road B", false, [](RunHarness& h) { h.transport->hang.insert("scan"); }, 0},
      {"transfer, device silent", true,
       [](RunHarness& h) {
         h.device.on_control = [](const DfuBytes& r) -> std::optional<std::vector<DfuBytes>> {
           // This request gets an empty reply list, so the transfer waits with one bootloader
           // connection open.
           if (r[0] == 0x06 && r[1] == 0x02) return std::vector<DfuBytes>{};
           return std::nullopt;
         };
       },
       1},
      {"final disconnect", false, [](RunHarness& h) { h.transport->hang.insert("disconnect"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    c.setup(h);
    auto probe = h.start(c.road_a ? road_a() : NordicDfuConfig{});
    // Drain until the run blocks in the chosen phase, then abort it.
    test::drain(h.ctx);
    ASSERT_FALSE(probe->done);
    EXPECT_EQ(h.transport->held, c.held_while_waiting);
    probe->abort();
    test::drain(h.ctx);
    EXPECT_TRUE(probe->done);
    // An aborted run must end without a result, release every connection, leave no clock wait
    // pending and leave no handlers queued.
    EXPECT_FALSE(h.outcome->result.has_value());
    EXPECT_EQ(h.transport->held, 0);
    EXPECT_EQ(h.clock.pending(), 0u) << "a wait is still running";
    EXPECT_EQ(h.ctx.poll(), 0u);
  }
}

// Error + ok keeps the error; error + failure appends the cleanup text in lower case; value +
// failure turns into the cleanup error, capitalised. The labeled and scan forms use their own
// label in both shapes.
TEST(DfuCleanupMerge, TableAndLabeledForms) {
  using R = Result<int, std::string>;
  using C = Result<void, std::string>;
  const C ok;
  const C bad = Err(std::string("c"));
  auto text = [](const R& r) { return r.ok() ? std::to_string(*r) : r.error(); };
  EXPECT_EQ(text(merge_cleanup_result(R(7), ok)), "7");
  EXPECT_EQ(text(merge_cleanup_result(R(Err(std::string("e"))), ok)), "e");
  EXPECT_EQ(text(merge_cleanup_result(R(Err(std::string("e"))), bad)), "e; dfu cleanup failed: c");
  EXPECT_EQ(text(merge_cleanup_result(R(7), bad)), "DFU cleanup failed: c");
  EXPECT_EQ(text(merge_cleanup_result_labeled(R(Err(std::string("e"))), bad, "DFU connect cleanup failed")),
            "e; DFU connect cleanup failed: c");
  EXPECT_EQ(text(merge_cleanup_result_labeled(R(7), bad, "L")), "L: c");
  EXPECT_EQ(text(merge_scan_cleanup_result(R(Err(std::string("e"))), bad)), "e; DFU scan cleanup failed: c");
  EXPECT_EQ(text(merge_scan_cleanup_result(R(7), bad)), "DFU scan cleanup failed: c");
  EXPECT_EQ(text(merge_scan_cleanup_result(R(7), ok)), "7");
}

}  // namespace
}  // namespace ring
