// RingClientCore over the virtual-radio backend against the simulator's scripted ring (model kind
// "ring"): the ring's own byte tables answer the core's encoder, and ring faults reach the core as
// a ring would show them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/virtual_radio/socket_central.h"
#include "ring-ble/tests/sim_fixture.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"
#include "ring-core/src/client/client_core.h"
#include "ring-core/src/client/runtime_context.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring::ble::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json ring_scenario(json model) {
  model["kind"] = "ring";
  return {{"peripherals", json::array({{{"id", kRing},
                                        {"kind", "ring"},
                                        {"name", "RING-A1B2"},
                                        {"mac", "11:22:33:44:55:66"},
                                        {"intervalMs", 50},
                                        {"model", model}}})}};
}

class RingModelSimTest : public SimulatorTest {
 protected:
  ~RingModelSimTest() override {
    if (core_) (void)run(core_->disconnect());
    core_.reset();
  }

  // Starts the simulator with `model` as the ring, connects a core and runs the APP_CONNECT
  // handshake; the link generation of the handshake. With `core_clock`, the core's own limits
  // (command time-outs) run on that clock instead of the steady clock.
  std::uint64_t connect(json model, std::uint64_t command_timeout_ms = 8000, async::Clock* core_clock = nullptr) {
    EXPECT_TRUE(sim_.start(ring_scenario(std::move(model)))) << sim_.error;
    auto created = run(BleTransport::create_on({0, 5000, 8000}, rt_.executor(), &async::steady_clock(),
                                               virtual_radio::open_manager(sim_.socket_path())));
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return 0;
    std::shared_ptr<BleTransport> shared(std::move(*created));
    ClientConfig config;
    config.command_timeout_ms = command_timeout_ms;
    config.connect_timeout_ms = 15000;
    auto core = core_clock == nullptr
                    ? RingClientCore::create(shared, config, strand_)
                    : RingClientCore::create(shared, config,
                                             std::make_shared<SystemRuntimeContextSource>(strand_, *core_clock));
    EXPECT_TRUE(core.ok());
    if (!core.ok()) return 0;
    core_ = *core;
    auto connected = run(core_->connect(kRing));
    EXPECT_TRUE(connected.ok()) << connected.error().to_string();
    auto generation = run(core_->app_connect_handshake());
    EXPECT_TRUE(generation.ok()) << generation.error().to_string();
    return generation.ok() ? *generation : 0;
  }

  RingResult<ParsedResponse> battery(std::uint64_t generation) {
    return run(core_->send_command_step(cmd::QueryBattery{0}, "battery", generation));
  }

  bool logged(const std::string& head) {
    auto logs = core_->state()->take_logs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const LogRecord& r) { return r.entry.message.rfind(head, 0) == 0; });
  }

  test::ManualClock core_clock_;  // outlives the core
  std::shared_ptr<RingClientCore> core_;
};

TEST_F(RingModelSimTest, HandshakeThenBatteryQueryResolvesWithTheRingsPercent) {
  const std::uint64_t generation = connect({{"battery", {{"percent", 67}}}});
  ASSERT_NE(generation, 0u);
  auto reply = battery(generation);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  const auto* b = reply->get<reply::Battery>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->percent, std::optional<std::uint8_t>(67));
  // The ring saw the handshake and the query as frames on TX.
  json log = sim_.control().must({{"op", "log"}})["peripherals"][kRing];
  EXPECT_FALSE(log.empty());
}

TEST_F(RingModelSimTest, WithheldReplyGivesTheCommandTimeOut) {
  const std::uint64_t generation =
      connect({{"faults", json::array({{{"kind", "withhold"}, {"cmd", 0x12}, {"times", 1}}})}}, 1500);
  ASSERT_NE(generation, 0u);
  auto reply = battery(generation);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), RingErrorKind::Timeout);
  EXPECT_NE(reply.error().to_string().find("timed out waiting for battery response (1500ms)"), std::string::npos)
      << reply.error().to_string();
  // The fault was spent: the next query is answered.
  auto again = battery(generation);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
}

TEST_F(RingModelSimTest, WrongSequenceReplyToAnEchoListCommandIsDroppedAsLate) {
  // The command limit runs on a clock of the test's, so the wrong reply always arrives while the
  // query still waits, however slow the machine.
  const std::uint64_t generation =
      connect({{"faults", json::array({{{"kind", "otherSeq"}, {"cmd", 0x12}, {"times", 1}}})}}, 1500, &core_clock_);
  ASSERT_NE(generation, 0u);
  (void)core_->state()->take_logs();
  auto pending = spawn_future(strand_, core_->send_command_step(cmd::QueryBattery{0}, "battery", generation));
  // A version query passes a gate of its own, and the ring answers it after the battery query: once
  // it is answered, the battery query's reply has been handled.
  auto version = run(core_->send_command_step(cmd::QueryVersion{true}, "version", generation));
  ASSERT_TRUE(version.ok()) << version.error().to_string();
  EXPECT_TRUE(logged("late response dropped: seq=")) << "the wrong-sequence reply is dropped as late";
  core_clock_.advance_ms(1500);
  auto reply = pending.get();
  ASSERT_FALSE(reply.ok()) << "a reply with another sequence byte must not complete the battery query";
  EXPECT_EQ(reply.error().kind(), RingErrorKind::Timeout);
  auto again = battery(generation);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->get<reply::Battery>()->percent, std::optional<std::uint8_t>(80));
}

}  // namespace
}  // namespace ring::ble::testing
