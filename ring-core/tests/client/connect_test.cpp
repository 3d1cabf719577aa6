// The connect procedure: one attempt per core, back-off, fast retries, give-up, cancellation,
// link tokens and the states and events that go with them.
#include <gtest/gtest.h>

#include <limits>

#include "ring-core/tests/client/core_fixture.h"

namespace ring {
namespace {

using test::FakeTransport;
using test::Outcome;
using test::TransportOp;

// Largest 64-bit value; the back-off table expects any wait that would overflow to be clamped to
// it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An error with no kind, which the connect procedure treats as an ordinary failed try: it counts
// toward the attempt limit and earns a back-off wait.
TransportError plain(const char* m) { return TransportError::plain(m); }
// Wraps a kind in a fixed message, so two such errors compare equal exactly when their kinds do;
// tests use it to steer the procedure into the fast-retry or give-up paths.
TransportError classified(TransportErrorKind k) { return TransportError::of(k, "radio says no"); }

// Each test starts from a core built in SetUp with a default ClientConfig; remake stores a new
// config and rebuilds the core, which also attaches a fresh event recorder, so the event helpers
// see only that core's events.
class Connect : public test::CoreFixture {
 protected:
  ClientConfig config;
  void SetUp() override { make_core(config); }
  void remake(ClientConfig c) {
    config = c;
    make_core(c);
  }

  std::vector<ConnectionState> states() const {
    std::vector<ConnectionState> out;
    // Variant index 0 is the state-change alternative, so std::get cannot throw here; the result
    // is every state the recorder saw, in order.
    for (auto& e : events_of(0)) out.push_back(std::get<events::StateChange>(e).state);
    return out;
  }
  std::vector<std::uint32_t> reconnecting() const {
    std::vector<std::uint32_t> out;
    // Index 16 holds Reconnecting; its attempt number is the count of failed tries so far,
    // starting at 1.
    for (auto& e : events_of(16)) out.push_back(std::get<events::Reconnecting>(e).attempt);
    return out;
  }
  std::vector<std::uint64_t> tokens() const {
    std::vector<std::uint64_t> out;
    // Tokens are read from the transport's call log, one per Connect call, including calls that
    // later failed or timed out.
    for (auto& c : transport->calls()) {
      if (c.op == TransportOp::Connect) out.push_back(c.link_token);
    }
    return out;
  }
  // An attempt counts as open while either the attempt record or its cancel handle is still in the
  // state; the guard is released before returning so the lock is never held across test code.
  bool attempt_open() {
    ClientStateGuard g = core->state()->lock();
    const bool open = g->connect_attempt.has_value() || g->attempt_cancel.has_value();
    g.release();
    return open;
  }
  ConnectionState state_now() {
    ClientStateGuard g = core->state()->lock();
    auto s = g->state;
    g.release();
    return s;
  }
};

// A successful connect writes no frames and makes one Connect call whose token becomes the active
// link; it also clears the connecting link and takes the link generation to 1.
TEST_F(Connect, SucceedsAndRunsNoHandshake) {
  auto r = start(core->connect("ring-1"));
  ASSERT_TRUE(r->done() && r->result->ok());
  EXPECT_EQ(states(), (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected}));
  EXPECT_TRUE(transport->written().empty());
  EXPECT_FALSE(attempt_open());
  auto calls = transport->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].device_id, "ring-1");
  ClientStateGuard g = core->state()->lock();
  EXPECT_EQ(g->active_link, calls[0].link_token);
  EXPECT_FALSE(g->connecting_link.has_value());
  EXPECT_EQ(g->link_generation, 1u);
  g.release();
}

// With the default config the third failure ends the procedure. Failures one and two each raise
// Reconnecting and wait 1000 ms, then 2000 ms (the base doubled per failed try); the third yields
// Failed with the last error and no third Reconnecting.
TEST_F(Connect, FailingTriesBackOffDoublingThenFail) {
  transport->script(TransportOp::Connect, Outcome::fail(plain("first")));
  transport->script(TransportOp::Connect, Outcome::fail(plain("second")));
  transport->script(TransportOp::Connect, Outcome::fail(plain("third")));
  auto r = start(core->connect("ring"));
  EXPECT_EQ(reconnecting(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 1u);
  // 999 ms leaves the first wait one millisecond short, proving the deadline is not reached early.
  advance_ms(999);
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 1u) << "waits 1000 ms";
  advance_ms(1);
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 2u);
  EXPECT_EQ(reconnecting(), (std::vector<std::uint32_t>{1, 2}));
  advance_ms(1999);
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 2u) << "waits 2000 ms";
  advance_ms(1);
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(), RingError(plain("third")));
  EXPECT_EQ(states(), (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Failed}));
  // Each of the three Connect calls is paired with a Disconnect, and every try got a larger token
  // than the one before it.
  EXPECT_EQ(transport->call_count(TransportOp::Disconnect), 3u) << "each failed try is cleaned up";
  EXPECT_FALSE(attempt_open());
  auto t = tokens();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_LT(t[0], t[1]);
  EXPECT_LT(t[1], t[2]);
}

// A zero timeout arms no timer at all, and a single allowed attempt makes the failure final with
// no Reconnecting event.
TEST_F(Connect, ZeroTimeoutAndOneAttemptMakesOneUnlimitedTry) {
  ClientConfig c;
  c.connect_timeout_ms = 0;
  c.connect_max_attempts = 1;
  remake(c);
  transport->script(TransportOp::Connect, Outcome::hang());
  auto r = start(core->connect("ring"));
  EXPECT_EQ(clock.pending_finite(), 0u) << "no time limit";
  transport->release_hung(TransportOp::Connect, TransportResult(Err(plain("nope"))));
  settle();
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(), RingError(plain("nope")));
  EXPECT_TRUE(reconnecting().empty());
  EXPECT_EQ(state_now(), ConnectionState::Failed);
}

// A zero timeout does not disable retries. The transient error is retried at once without
// counting, the plain error is failed try 1 (Reconnecting 1, then a 1000 ms wait), and the third
// call is the second and last counted try.
TEST_F(Connect, ZeroTimeoutWithTwoAttemptsStillRetries) {
  ClientConfig c;
  c.connect_timeout_ms = 0;
  c.connect_max_attempts = 2;
  remake(c);
  transport->script(TransportOp::Connect, Outcome::fail(classified(TransportErrorKind::GattTransient)));
  transport->script(TransportOp::Connect, Outcome::fail(plain("x")));
  auto r = start(core->connect("ring"));
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 2u) << "a fast retry";
  EXPECT_EQ(reconnecting(), (std::vector<std::uint32_t>{1}));
  advance_ms(1000);
  ASSERT_TRUE(r->done());
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 3u);
}

// Transient errors are retried at once for up to three in a row. The fourth counts as failed try
// 1, so a single Reconnecting and one 1000 ms wait precede the fifth, unscripted call, which
// succeeds.
TEST_F(Connect, ThreeTransientFailuresRetryAtOnceAndTheFourthCounts) {
  for (int i = 0; i < 4; ++i) {
    transport->script(TransportOp::Connect, Outcome::fail(classified(TransportErrorKind::GattTransient)));
  }
  auto r = start(core->connect("ring"));
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 4u);
  EXPECT_EQ(reconnecting(), (std::vector<std::uint32_t>{1})) << "only the fourth failure is a failed try";
  advance_ms(1000);
  ASSERT_TRUE(r->done() && r->result->ok());
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 5u);
}

TEST_F(Connect, FinalTransportFailuresGiveUpAtOnce) {
  // These kinds end the procedure at once: one Connect call, no Reconnecting, state Failed, and
  // the classified error returned unchanged.
  for (auto kind : {TransportErrorKind::RadioOff, TransportErrorKind::PermissionDenied, TransportErrorKind::Unsupported,
                    TransportErrorKind::ConnectRejected}) {
    // Rebuilding the core keeps the same fake transport, so its call count carries over between
    // kinds and is compared against a snapshot.
    remake(ClientConfig{});
    transport->script(TransportOp::Connect, Outcome::fail(classified(kind)));
    const auto before = transport->call_count(TransportOp::Connect);
    auto r = start(core->connect("ring"));
    ASSERT_TRUE(r->done()) << transport_error_kind_name(kind);
    EXPECT_EQ(r->result->error(), RingError(classified(kind)));
    EXPECT_EQ(transport->call_count(TransportOp::Connect), before + 1);
    EXPECT_TRUE(reconnecting().empty());
    EXPECT_EQ(state_now(), ConnectionState::Failed);
  }
}

// A zero base gives zero waits at every try. Both failures still raise Reconnecting, and the third
// call succeeds before the manual clock ever moves.
TEST_F(Connect, ZeroBackoffRetriesWithoutWaitingButReports) {
  ClientConfig c;
  c.connect_retry_backoff_ms = 0;
  remake(c);
  transport->script(TransportOp::Connect, Outcome::fail(plain("a")));
  transport->script(TransportOp::Connect, Outcome::fail(plain("b")));
  auto r = start(core->connect("ring"));
  ASSERT_TRUE(r->done() && r->result->ok());
  EXPECT_EQ(reconnecting(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(clock.now(), async::Clock::duration(0));
}

// The 2500 ms limit is rendered through seconds_text as 2.5. The timed-out connect is abandoned
// rather than left hung, cleaned up with one Disconnect, and the transport lock is free
// afterwards.
TEST_F(Connect, TryTimeoutNamesSecondsAndIsFinalWithoutRetries) {
  ClientConfig c;
  c.connect_timeout_ms = 2500;
  c.connect_max_attempts = 1;
  remake(c);
  transport->script(TransportOp::Connect, Outcome::hang());
  auto r = start(core->connect("ring"));
  advance_ms(2500);
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(), RingError(RingErrorKind::Timeout, "GATT connection timed out (2.5s)"));
  EXPECT_EQ(transport->hung_count(TransportOp::Connect), 0u) << "the timed-out connect was abandoned";
  EXPECT_EQ(transport->call_count(TransportOp::Disconnect), 1u);
  EXPECT_FALSE(core->transport_lock().mutex().is_locked());
}

// A second connect while one is outstanding fails at once with StateConflict and leaves the first
// untouched; the first still succeeds once released.
TEST_F(Connect, SecondConnectIsRefusedAndLeavesTheFirstAlone) {
  transport->script(TransportOp::Connect, Outcome::hang());
  auto first = start(core->connect("ring"));
  auto second = start(core->connect("ring"));
  ASSERT_TRUE(second->done());
  EXPECT_EQ(second->result->error(), RingError(RingErrorKind::StateConflict, "a connect attempt is already in progress"));
  EXPECT_FALSE(first->done());
  transport->release_hung(TransportOp::Connect);
  settle();
  ASSERT_TRUE(first->done() && first->result->ok());
  EXPECT_EQ(state_now(), ConnectionState::Connected);
}

// After one plain failure the only finite timer is the back-off wait. A disconnect during it
// resolves the connect as Cancelled, never reports Failed, removes every timer and makes no second
// Connect call.
TEST_F(Connect, DisconnectDuringBackoffCancelsWithoutFailing) {
  transport->script(TransportOp::Connect, Outcome::fail(plain("a")));
  auto r = start(core->connect("ring"));
  ASSERT_FALSE(r->done());
  EXPECT_EQ(clock.pending_finite(), 1u) << "in the back-off wait";
  auto d = start(core->disconnect());
  ASSERT_TRUE(d->done());
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(), RingError(RingErrorKind::Cancelled, "GATT connection attempt was cancelled"));
  for (auto s : states()) EXPECT_NE(s, ConnectionState::Failed);
  EXPECT_FALSE(attempt_open());
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 1u);
}

TEST_F(Connect, LinkLostWhileConnectCompletesEndsDisconnected) {
  transport->script(TransportOp::Connect, Outcome::hang());
  auto r = start(core->connect("ring"));
  const auto t = tokens();
  ASSERT_EQ(t.size(), 1u);
  // The loss is injected on the token of the still-hung connect, so when that connect completes it
  // finds its own link already dropped.
  transport->inject_link_loss(t[0]);
  transport->release_hung(TransportOp::Connect);
  settle();
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(),
            RingError(RingErrorKind::Cancelled, "the link dropped while the GATT connection was completing"));
  // A lost link ends in Disconnected rather than Failed, with no active link and no retry.
  EXPECT_EQ(state_now(), ConnectionState::Disconnected);
  EXPECT_EQ(transport->call_count(TransportOp::Connect), 1u) << "no further try";
  EXPECT_FALSE(attempt_open());
  ClientStateGuard g = core->state()->lock();
  EXPECT_FALSE(g->active_link.has_value());
  g.release();
}

TEST_F(Connect, AbandonedConnectLeavesNoAttemptAndAFreeTransport) {
  transport->script(TransportOp::Connect, Outcome::hang());
  auto r = start(core->connect("ring"));
  ASSERT_TRUE(attempt_open());
  // Aborting the coroutine must unwind the attempt: no attempt record, the hung Connect dropped,
  // the transport lock free and no timers left, so a fresh connect afterwards succeeds.
  r->probe->abort();
  settle();
  EXPECT_TRUE(r->probe->done);
  EXPECT_FALSE(attempt_open());
  EXPECT_EQ(transport->hung_count(TransportOp::Connect), 0u);
  EXPECT_FALSE(core->transport_lock().mutex().is_locked());
  EXPECT_EQ(clock.pending(), 0u);
  auto again = start(core->connect("ring"));
  ASSERT_TRUE(again->done() && again->result->ok());
}

// The same cleanup is expected when the abort lands in the back-off wait instead of inside a
// Connect call.
TEST_F(Connect, AbandonedDuringBackoffLeavesNoAttempt) {
  transport->script(TransportOp::Connect, Outcome::fail(plain("a")));
  auto r = start(core->connect("ring"));
  ASSERT_EQ(clock.pending_finite(), 1u);
  r->probe->abort();
  settle();
  EXPECT_FALSE(attempt_open());
  EXPECT_EQ(clock.pending(), 0u);
}

// With unlimited attempts against a transport that always fails, waits double from 1000 ms until
// the product no longer fits in 64 bits (1000·2^54 still fits, 1000·2^55 does not). After that the
// clamped wait is parked as a timer that never ends.
TEST_F(Connect, SaturatedBackoffNeverFiresEarlyAndNeverSpins) {
  ClientConfig c;
  c.connect_max_attempts = std::numeric_limits<std::uint32_t>::max();
  c.connect_retry_backoff_ms = 1000;
  remake(c);
  transport->set_default(TransportOp::Connect, Outcome::fail(plain("down")));
  auto r = start(core->connect("ring"));
  // Walk every finite wait; each must be the doubled one.
  std::uint64_t expected_wait = 1000;
  std::size_t waits = 0;
  for (;;) {
    auto next = clock.next_deadline();
    // The walk stops once no finite deadline remains, leaving only the parked wait.
    if (!next || clock.pending_finite() == 0) break;
    EXPECT_EQ(*next - clock.now(), std::chrono::milliseconds(expected_wait)) << "wait " << waits;
    clock.advance(*next - clock.now());
    settle();
    ++waits;
    expected_wait *= 2;
    // Bounds the walk in case the waits never stop being finite.
    ASSERT_LT(waits, 70u);
  }
  const auto tries = transport->call_count(TransportOp::Connect);
  // One Connect call comes before the first wait, plus one after each wait.
  EXPECT_EQ(tries, waits + 1);
  EXPECT_EQ(clock.pending(), 1u) << "a wait that never ends is parked, not spinning";
  // Advancing to kNever must not fire the parked wait, so no further Connect call happens and the
  // connect stays outstanding.
  clock.advance(async::Clock::kNever);
  settle();
  EXPECT_EQ(transport->call_count(TransportOp::Connect), tries);
  EXPECT_FALSE(r->done());
  auto recon = reconnecting();
  // Every failed try raised Reconnecting, including the last one whose wait never ends, numbered
  // from 1 up to the try count.
  ASSERT_EQ(recon.size(), tries);
  EXPECT_EQ(recon.back(), tries);
  // It can still be cancelled.
  core->state()->detach_link();
  settle();
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(), RingError(RingErrorKind::Cancelled, "GATT connection attempt was cancelled"));
}

// Tokens come from a counter shared across cores, so a second core with its own transport still
// hands out a token above the first core's and never restarts at 1.
TEST_F(Connect, LinkTokensGrowAcrossCores) {
  auto r = start(core->connect("ring"));
  ASSERT_TRUE(r->result->ok());
  const auto first = tokens().back();
  auto other_transport = std::make_shared<FakeTransport>(&clock);
  auto other = RingClientCore::create(other_transport, ClientConfig{}, context).value();
  auto r2 = start(other->connect("ring"));
  settle();
  ASSERT_TRUE(r2->done() && r2->result->ok());
  ASSERT_EQ(other_transport->calls().size(), 1u);
  EXPECT_GT(other_transport->calls()[0].link_token, first);
  EXPECT_NE(other_transport->calls()[0].link_token, 1u);
}

// The expected wait is base times 2^(failed_try-1), clamped to kMax. For example 1·2^63 fits,
// 3·2^63 overflows and clamps, a shift of 64 or more clamps, and a zero base stays zero at any
// try.
TEST(ConnectHelpers, BackoffSaturates) {
  struct Case {
    std::uint64_t base;
    std::uint32_t failed_try;
    std::uint64_t wait;
  };
  const Case cases[] = {
      {1000, 1, 1000},     {1000, 2, 2000},       {1000, 3, 4000},
      {1, 64, 1ull << 63}, {3, 64, kMax},         {1000, 65, kMax},
      {1000, 4000000000u, kMax}, {0, 1, 0},       {0, 200, 0},
      {kMax, 1, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_backoff_ms(c.base, c.failed_try), c.wait) << c.base << " " << c.failed_try;
}

// Milliseconds are shown as seconds with trailing zeros dropped, and the point too when nothing
// follows it: 10000 gives 10, 2500 gives 2.5, 1050 gives 1.05 and 1 gives 0.001.
TEST(ConnectHelpers, SecondsText) {
  EXPECT_EQ(seconds_text(10000), "10");
  EXPECT_EQ(seconds_text(2500), "2.5");
  EXPECT_EQ(seconds_text(1), "0.001");
  EXPECT_EQ(seconds_text(1050), "1.05");
  EXPECT_EQ(seconds_text(0), "0");
}

}  // namespace
}  // namespace ring
