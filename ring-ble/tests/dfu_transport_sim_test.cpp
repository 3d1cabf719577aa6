// Whole firmware updates over the spawned virtual radio: the Nordic back-end run over DfuTransport
// and the socket central, against the simulated ring (buttonless entry) and its bootloader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "ring-ble/src/dfu_transport.h"
#include "ring-ble/src/virtual_radio/socket_central.h"
#include "ring-ble/tests/sim_fixture.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"
#include "ring-core/src/dfu/backend.h"
#include "ring-core/tests/support/zip_writer.h"

namespace ring::ble::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBoot = "b0071d00-0000-4000-8000-00000000000a";

// Fills `n` bytes from the index and the seed. The `i >> 8` term changes the bytes from one
// 256-byte block to the next; `i * 31` alone repeats every 256 bytes, because 31 × 256 is a
// multiple of 256. Example, seed 5: byte 0 is 5, byte 1 is 36, byte 256 is (7941 ^ 1) = 7940,
// which truncates to 4.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return b;
}

// One simulated ring peripheral under kRing. The caller's `dfu` object goes in unchanged as its
// model's "dfu" section, so each test picks its own faults, bootloaders and jump timing.
json updatable_ring_scenario(json dfu) {
  return {{"peripherals", json::array({{{"id", kRing},
                                        {"kind", "ring"},
                                        {"name", "RING-A1B2"},
                                        {"mac", "11:22:33:44:55:66"},
                                        {"intervalMs", 20},
                                        {"model", {{"kind", "ring"}, {"dfu", std::move(dfu)}}}}})}};
}

// Everything one update run reports: the final result, the phases in the order first seen, and the
// last percent.
struct RunOutcome {
  Result<void, std::string> result;
  std::vector<std::string> phases;
  double percent = 0;
  std::optional<double> first_firmware_percent;  // where the firmware phase began
  // One line for assertion messages: "ok" or the error, then each phase after " | ", then the last
  // percent.
  std::string describe() const {
    std::string out = result.ok() ? "ok" : result.error();
    for (const auto& p : phases) out += " | " + p;
    return out + " | " + std::to_string(percent) + "%";
  }
};

class DfuTransportSimTest : public SimulatorTest {
 protected:

  // A new DfuBleCentral on the runtime's executor and the real steady clock, talking to the
  // simulator over its socket. It throws on a failed create, which ends the test at once.
  std::shared_ptr<DfuBleCentral> central() {
    BleEnvironment env{rt_.executor(), &async::steady_clock(), virtual_radio::open_manager(sim_.socket_path())};
    auto r = run(DfuBleCentral::create(std::move(env)));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }

  // Runs the Nordic back-end over a DfuTransport built on `central` and collects its progress
  // reports.
  static asio::awaitable<RunOutcome> update(NordicDfuConfig config, std::shared_ptr<DfuBleCentral> central,
                                            Bytes package) {
    // These are shared pointers because the back-end owns the sink, and the coroutine must still
    // read what the sink wrote after the run.
    auto phases = std::make_shared<std::vector<std::string>>();
    auto percent = std::make_shared<double>(0);
    auto first_firmware = std::make_shared<std::optional<double>>();
    DfuTransport transport(central);
    // Built before the co_await: a lambda temporary inside it is miscompiled by g++ 12.
    DfuProgressSink sink = [phases, percent, first_firmware](const OtaProgress& p) {
      // Consecutive reports of the same phase collapse into one entry, so `phases` holds each
      // change of phase.
      if (phases->empty() || phases->back() != p.phase) phases->push_back(p.phase);
      // Only the first firmware report is kept, which is where that run's transfer started. A
      // resuming run starts above zero.
      if (p.phase == "firmware" && !*first_firmware) *first_firmware = p.percent;
      *percent = p.percent;
    };
    auto r = co_await NordicDfuBackend::run(config, transport, package, std::move(sink));
    co_return RunOutcome{std::move(r), *phases, *percent, *first_firmware};
  }

  // Each call makes its own central, so two runs in one test do not share scan or connect state
  // through it.
  RunOutcome update_now(NordicDfuConfig config, const Bytes& package) {
    return run(update(std::move(config), central(), package));
  }

  // Short limits so that each failing case ends within a few seconds. The scan timeout is long
  // enough for the simulated bootloader that appears 50 ms after the jump.
  static NordicDfuConfig quick(std::optional<std::string> device_id) {
    NordicDfuConfig c;
    c.deviceId = std::move(device_id);
    c.discoverDelayMs = 20;
    c.scanTimeoutMs = 5000;
    c.scanStabilityWindowMs = 300;
    c.gattOperationTimeoutMs = 3000;
    c.buttonlessTimeoutMs = 5000;
    c.options.requestTimeoutMs = 3000;
    return c;
  }

  // The ring model's own state, read through the simulator's control channel.
  json ring_state() {
    return sim_.control().must({{"op", "model"}, {"peripheral", kRing}, {"request", {{"op", "state"}}}})["reply"];
  }
  // The firmware the ring came back with from its bootloader (waits for the ring's log to show
  // the return); empty if none.
  std::string returned_firmware() {
    // The wait's reply is not checked: after success or timeout alike, the log is scanned, and the
    // firmware of its first returnFromBootloader line is returned.
    const json returned = {{"event", "returnFromBootloader"}};
    sim_.control().request({{"op", "wait"}, {"until", {{"log", returned}, {"peripheral", kRing}}}, {"timeoutMs", 10000}});
    json log = sim_.control().must({{"op", "log"}})["peripherals"].value(kRing, json::array());
    for (const json& line : log) {
      if (line.value("event", "") == "returnFromBootloader") return line.value("firmware", "");
    }
    return {};
  }
  // The same state request as ring_state, sent to the model under `id`, such as a bootloader.
  json boot_state(const std::string& id) {
    return sim_.control().must({{"op", "model"}, {"peripheral", id}, {"request", {{"op", "state"}}}})["reply"];
  }

  // The scenarios set the bootloader's imageLength from `image_.size()`, so the model expects
  // exactly this 12000-byte image inside `package_`.
  const Bytes image_ = pattern(12000, 5);
  const Bytes init_ = pattern(141, 9);
  const Bytes package_ = ring::test::write_zip(ring::test::application_package(image_, init_));
};

// The phases of a run that starts in the application: connect, jump, then look for the bootloader.
const std::vector<std::string> kRoadAPhases = {"zip-parse", "connect",  "enter-bootloader", "scan-bootloader",
                                               "init-packet", "firmware", "reboot"};

// The bootloader appears under kBoot 50 ms after the jump. The ring comes back reporting the
// bootloader's firmware string, and its "jumped" flag is cleared again.
TEST_F(DfuTransportSimTest, RoadAJumpsAndUpdatesABootloaderUnderItsOwnIdentifier) {
  ASSERT_TRUE(sim_.start(updatable_ring_scenario({{"bootloader", {{"imageLength", image_.size()}, {"firmware", "3.1.0"}}},
                                        {"jump", {{"appearAfterMs", 50}}}})))
      << sim_.error;
  RunOutcome out = update_now(quick(kRing), package_);
  ASSERT_TRUE(out.result.ok()) << out.describe();
  EXPECT_EQ(out.phases, kRoadAPhases);
  EXPECT_EQ(returned_firmware(), "3.1.0");
  EXPECT_EQ(ring_state()["firmware"], "3.1.0");
  EXPECT_EQ(ring_state()["dfu"]["jumped"], false);
}

// The bootloader takes the application's own identifier. `bootloaderDeviceId` confirms that
// identifier, so the scan looks for kRing itself instead of excluding it.
TEST_F(DfuTransportSimTest, RoadAWithTheBootloaderUnderTheApplicationsIdentifier) {
  ASSERT_TRUE(sim_.start(updatable_ring_scenario({{"bootloaders", json::array({{{"id", kRing}}})},
                                        {"bootloader", {{"imageLength", image_.size()}, {"firmware", "3.2.0"}}},
                                        {"jump", {{"appearAfterMs", 50}}}})))
      << sim_.error;
  NordicDfuConfig config = quick(kRing);
  config.bootloaderDeviceId = kRing;
  RunOutcome out = update_now(config, package_);
  ASSERT_TRUE(out.result.ok()) << out.describe();
  EXPECT_EQ(out.phases, kRoadAPhases);
  EXPECT_EQ(returned_firmware(), "3.2.0");
}

// No deviceId is given, so the run skips connect and enter-bootloader and goes straight to
// scanning. kBoot is the only candidate.
TEST_F(DfuTransportSimTest, RoadBFindsARingAlreadyInItsBootloader) {
  ASSERT_TRUE(sim_.start(updatable_ring_scenario({{"startInBootloader", true},
                                        {"bootloaders", json::array({{{"id", kBoot}}})},
                                        {"bootloader", {{"imageLength", image_.size()}}}})))
      << sim_.error;
  RunOutcome out = update_now(quick(std::nullopt), package_);
  ASSERT_TRUE(out.result.ok()) << out.describe();
  EXPECT_EQ(out.phases, (std::vector<std::string>{"zip-parse", "scan-bootloader", "init-packet", "firmware", "reboot"}));
}

// The bootloader drops the link after 6000 of the 12000 image bytes, so the first run must fail
// partway through the firmware phase.
TEST_F(DfuTransportSimTest, LinkLossMidFirmwareThenAResumingRunCompletes) {
  ASSERT_TRUE(sim_.start(updatable_ring_scenario(
      {{"startInBootloader", true},
       {"bootloaders", json::array({{{"id", kBoot}}})},
       {"bootloader",
        {{"imageLength", image_.size()}, {"faults", json::array({{{"kind", "dropAfterBytes"}, {"bytes", 6000}}})}}}})))
      << sim_.error;
  NordicDfuConfig config = quick(std::nullopt);
  config.bootloaderDeviceId = kBoot;
  RunOutcome first = update_now(config, package_);
  ASSERT_FALSE(first.result.ok());
  // The run sees the loss itself, or the transfer's next step does.
  EXPECT_TRUE(first.result.error() == "DFU connection interrupted" || first.result.error() == "DFU connection lost")
      << first.describe();
  EXPECT_EQ(first.phases.back(), "firmware");
  EXPECT_GT(first.percent, 0);
  EXPECT_LT(first.percent, 100);
  // The bootloader has not rebooted, so it keeps the data it has executed. The second run resumes
  // from that data.
  json held = boot_state(kBoot);
  EXPECT_FALSE(held.value("rebooted", true)) << held.dump();

  // Same config, same package, and a new central. Only the bootloader's held state can make this
  // run start above the first one.
  RunOutcome second = update_now(config, package_);
  ASSERT_TRUE(second.result.ok()) << second.describe();
  // The second run resumes where the bootloader's executed data ends, not at the start.
  ASSERT_TRUE(second.first_firmware_percent.has_value());
  ASSERT_TRUE(first.first_firmware_percent.has_value());
  EXPECT_GT(*second.first_firmware_percent, *first.first_firmware_percent) << second.describe();
  // The scenario names no firmware here, so this is the string the ring model reports by default
  // after a return.
  EXPECT_EQ(returned_firmware(), "2.0.0");
}

// Each case is a fault in the ring's buttonless entry, or a jump with no bootloader at all. Each
// case needs the error text the run reports.
TEST_F(DfuTransportSimTest, ButtonlessFailuresAndMissingBootloader) {
  const struct {
    json dfu;
    std::string error;
  } cases[] = {
      {{{"faults", json::array({{{"kind", "reject"}, {"result", 4}}})}},
       "DFU enter-bootloader failed: buttonless request rejected (result=4)"},
      {{{"faults", json::array({{{"kind", "noResult"}}})}},
       "DFU enter-bootloader failed: buttonless request rejected (result=-1)"},
      {{{"faults", json::array({{{"kind", "dropFirst"}}})}, {"jump", {{"appearAfterMs", 20}}}},
       "DFU enter-bootloader failed: DFU device disconnected before buttonless success indication"},
      {{{"faults", json::array({{{"kind", "writeError"}, {"text", "jump refused"}}})}},
       "DFU enter-bootloader failed: jump refused"},
      {{{"bootloaders", json::array()}, {"jump", {{"appearAfterMs", 0}}}},
       "DFU scan-bootloader failed: DFU bootloader not found (confirm the device is in upgrade mode)"},
  };
  // Each case starts its own simulator and stops it at the end, so no fault or link carries into
  // the next case.
  for (const auto& c : cases) {
    ASSERT_TRUE(sim_.start(updatable_ring_scenario(c.dfu))) << sim_.error;
    NordicDfuConfig config = quick(kRing);
    // The scan timeout is cut to 800 ms so that the missing-bootloader case ends quickly.
    config.scanTimeoutMs = 800;
    RunOutcome out = update_now(config, package_);
    ASSERT_FALSE(out.result.ok());
    // A prefix match, since the reported error may carry more text after the part fixed here.
    EXPECT_EQ(out.result.error().substr(0, c.error.size()), c.error) << out.describe();
    EXPECT_EQ(sim_.stop(), 0);
  }
}

// A run cancelled in each phase leaves no link, scan or task behind: the ring, or its bootloader,
// can be connected and scanned for again at once by a new run.
TEST_F(DfuTransportSimTest, CancellingInAnyPhaseLeavesNothingBehind) {
  // The run is cancelled as it starts, or at its first report of a phase.
  const std::string phases[] = {"", "connect", "enter-bootloader", "scan-bootloader", "init-packet", "firmware"};
  // An empty phase means the run is cancelled before it reports anything.
  for (const std::string& phase : phases) {
    SCOPED_TRACE("cancelled at " + (phase.empty() ? std::string("the start") : phase));
    ASSERT_TRUE(sim_.start(updatable_ring_scenario({{"bootloaders", json::array({{{"id", kBoot}}})},
                                          {"bootloader", {{"imageLength", image_.size()}}},
                                          {"jump", {{"appearAfterMs", 50}}}})))
        << sim_.error;
    // The central outlives the run, so its scan state and connect attempts can still be inspected
    // after cancellation.
    std::shared_ptr<DfuBleCentral> c = central();  // kept, so that its simulator client stays
    asio::cancellation_signal cancel;
    std::promise<void> ended;
    // This starts true for the empty phase, because that case cancels without waiting for a
    // report.
    auto reached = std::make_shared<std::atomic<bool>>(phase.empty());
    // `exchange` lets only the first matching report cancel. The cancel is posted to the strand so
    // that it is emitted outside the sink's own call.
    DfuProgressSink sink = [this, phase, reached, &cancel](const OtaProgress& p) {
      if (p.phase != phase || reached->exchange(true)) return;
      asio::post(strand_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    };
    // The coroutine's parameters are copied into its frame, so the config, the central and the
    // sink live as long as the run does.
    asio::co_spawn(strand_,
                   [](NordicDfuConfig config, std::shared_ptr<DfuBleCentral> central, Bytes package,
                      DfuProgressSink sink) -> asio::awaitable<void> {
                     DfuTransport transport(central);
                     (void)co_await NordicDfuBackend::run(config, transport, package, std::move(sink));
                   }(quick(kRing), c, package_, std::move(sink)),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    if (phase.empty()) asio::post(strand_, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    // Waits up to 10 s for the cancelled run to finish.
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    // Confirms that the run reached the phase and the cancellation came from that point, instead
    // of the run ending some other way.
    EXPECT_TRUE(reached->load());
    // The scan is stopped, the connect attempt called off and the links released in the
    // background: each round trip to the simulator below gives them time until nothing is left.
    json clients;
    // Reads the simulator's client list again on every call. It reports whether the central still
    // scans, has a scan task or connect attempt, or whether any client still holds links or scans.
    const auto left_behind = [&] {
      clients = sim_.control().must({{"op", "clients"}})["clients"];
      bool any = c->scanning() || c->has_scan_task() || c->connect_attempts() != 0;
      for (const json& client : clients) any = any || !client["links"].empty() || !client["scanning"].empty();
      return any;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A busy loop. Its only pause is the control round trip inside `left_behind`, up to the 10 s
    // deadline.
    while (left_behind() && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_FALSE(c->scanning());
    EXPECT_FALSE(c->has_scan_task());
    EXPECT_EQ(c->connect_attempts(), 0u);
    // There must be at least one client, or the loop below would pass without checking anything.
    ASSERT_FALSE(clients.empty());
    for (const json& client : clients) {
      EXPECT_TRUE(client["links"].empty()) << clients.dump();
      EXPECT_TRUE(client["scanning"].empty()) << clients.dump();
    }
    // The central is released before the simulator stops, so its client goes first.
    c.reset();
    EXPECT_EQ(sim_.stop(), 0);
  }
}

}  // namespace
}  // namespace ring::ble::testing
