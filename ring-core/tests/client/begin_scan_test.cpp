// Starting a scan through the core: the refusal while a link is being made or held, the state
// change to scanning, and the state found put back when the transport fails the start.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ring-core/tests/client/core_fixture.h"

namespace ring::test {
namespace {

// One table row: the state forced before begin_scan, whether the transport's StartScan is scripted
// to fail, the expected error kind and text, the state afterwards, the StateChange events
// begin_scan raises and how many StartScan calls reach the transport.
struct BeginScanCase {
  const char* name;
  ConnectionState found;
  bool start_fails;
  std::optional<RingErrorKind> error;  // none: the start succeeds
  const char* error_text;
  ConnectionState after;
  std::vector<ConnectionState> changes;  // StateChange events raised by begin_scan
  std::size_t start_calls;
};

class BeginScanTable : public CoreFixture, public ::testing::WithParamInterface<BeginScanCase> {};

const char* const kRefusal = "cannot start scanning while the client is connected or connecting; disconnect first";

TEST_P(BeginScanTable, StateAndOutcome) {
  const BeginScanCase& c = GetParam();
  make_core();
  // Idle rows keep the state make_core left. The others force it under the lock, before `before`
  // is read, so the StateChange raised by forcing it is never counted as one begin_scan raised.
  if (c.found != ConnectionState::Idle) {
    ClientStateGuard g = core->state()->lock();
    g->set_connection_state(c.found);
    // Releasing hands any event queued here out to the listeners, so it is counted in events_of(0)
    // before the snapshot below.
    g.release();
  }
  // The scripted failure's text is what the Transport rows expect from error().to_string().
  if (c.start_fails) {
    transport->script(TransportOp::StartScan, Outcome::fail(TransportError::plain("adapter refused the scan")));
  }
  const std::size_t before = events_of(0).size();
  auto seen = std::make_shared<int>(0);
  ScanListener listener = std::make_shared<const std::function<void(ScanDevice)>>([seen](ScanDevice) { ++*seen; });

  auto run = start(core->begin_scan(listener));
  // The coroutine must already be finished: with these scripts, begin_scan completes without
  // waiting.
  ASSERT_TRUE(run->done());
  if (c.error) {
    ASSERT_FALSE(run->result->ok());
    EXPECT_EQ(run->result->error().kind(), *c.error);
    EXPECT_EQ(run->result->error().to_string(), c.error_text);
  } else {
    EXPECT_TRUE(run->result->ok()) << run->result->error().to_string();
  }
  // Refused rows expect zero calls, so the state check comes before the transport is touched.
  EXPECT_EQ(transport->call_count(TransportOp::StartScan), c.start_calls);

  ClientStateGuard g = core->state()->lock();
  const ConnectionState now = g->state;
  g.release();
  EXPECT_EQ(now, c.after);

  std::vector<ConnectionState> changes;
  auto all = events_of(0);
  // std::get assumes every event begin_scan raised is a StateChange; any other kind throws and
  // fails the test.
  for (std::size_t i = before; i < all.size(); ++i) changes.push_back(std::get<events::StateChange>(all[i]).state);
  EXPECT_EQ(changes, c.changes);

  // The transport got the listener exactly when the start went through.
  if (!c.error) {
    EXPECT_EQ(transport->scan_listener(), listener);
  }
}

using S = ConnectionState;
// FailedStartRestoresFailed, traced: found is Failed, so the state moves to Scanning (one event),
// StartScan fails, and Failed is put back (a second event). The row expects {Scanning, Failed} and
// one call. When found is already Scanning, neither step changes the state, so no events are
// raised.
INSTANTIATE_TEST_SUITE_P(
    Core, BeginScanTable,
    ::testing::Values(
        BeginScanCase{"IdleStarts", S::Idle, false, std::nullopt, "", S::Scanning, {S::Scanning}, 1},
        BeginScanCase{"ScanningStaysWithoutChange", S::Scanning, false, std::nullopt, "", S::Scanning, {}, 1},
        BeginScanCase{"DisconnectedStarts", S::Disconnected, false, std::nullopt, "", S::Scanning, {S::Scanning}, 1},
        BeginScanCase{"ConnectingRefused", S::Connecting, false, RingErrorKind::StateConflict, kRefusal, S::Connecting,
                      {}, 0},
        BeginScanCase{"ConnectedRefused", S::Connected, false, RingErrorKind::StateConflict, kRefusal, S::Connected, {},
                      0},
        BeginScanCase{"FailedStartRestoresIdle", S::Idle, true, RingErrorKind::Transport, "adapter refused the scan",
                      S::Idle, {S::Scanning, S::Idle}, 1},
        BeginScanCase{"FailedStartRestoresFailed", S::Failed, true, RingErrorKind::Transport,
                      "adapter refused the scan", S::Failed, {S::Scanning, S::Failed}, 1},
        BeginScanCase{"FailedStartWhileScanningStaysScanning", S::Scanning, true, RingErrorKind::Transport,
                      "adapter refused the scan", S::Scanning, {}, 1}),
    [](const ::testing::TestParamInfo<BeginScanCase>& info) { return std::string(info.param.name); });

// A failed start leaves the core usable: the next start succeeds.
TEST_F(CoreFixture, BeginScanAfterFailedStartSucceeds) {
  make_core();
  // Only the first start fails; the second start below succeeds.
  transport->script(TransportOp::StartScan, Outcome::fail(TransportError::plain("adapter refused the scan")));
  auto listener = std::make_shared<const std::function<void(ScanDevice)>>([](ScanDevice) {});
  auto first = start(core->begin_scan(listener));
  ASSERT_TRUE(first->done());
  EXPECT_FALSE(first->result->ok());
  auto second = start(core->begin_scan(listener));
  ASSERT_TRUE(second->done());
  EXPECT_TRUE(second->result->ok());
  // Ending the scan must return the state to Idle, so the failed start left no leftover state
  // behind.
  auto stop = start(core->end_scan());
  ASSERT_TRUE(stop->done());
  EXPECT_TRUE(stop->result->ok());
  ClientStateGuard g = core->state()->lock();
  EXPECT_EQ(g->state, ConnectionState::Idle);
  g.release();
}

}  // namespace
}  // namespace ring::test
