// AutoReconnectTransport over FakeTransport, with the back-off run on a manual clock: the
// supervisor's waits and attempts, the retry limits, the refusal of writes while an attempt
// runs, what connect, disconnect, close and drop do to a running supervisor, and the filter that
// keeps reports of older inner links out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/client/client_core.h"
#include "ring-core/src/client/reconnect.h"
#include "ring-core/tests/support/event_recorder.h"
#include "ring-core/tests/support/scripted_context.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/fake_transport.h"
#include "ring-core/tests/support/forwarding_transport.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring {
namespace {

using namespace std::chrono_literals;
using test::FakeTransport;
using test::Outcome;
using test::TransportOp;

// Device id given to every connect; the give-up text ends with it.
const std::string kDevice = "0a1b2c3d-0000-4000-8000-00000000abcd";
// Tokens the session above chose; far from the inner ids the wrapper draws.
constexpr std::uint64_t kOuterToken = 900'000'001;
// A second caller token, used to tell a new connect's losses from the first connect's.
constexpr std::uint64_t kOtherOuterToken = 900'000'002;

// The exact error a write gets while a reconnect attempt runs; tests compare both kind and text.
const TransportError kWriteRefused =
    TransportError::of(TransportErrorKind::GattTransient,
                       "automatic reconnect is re-establishing the link; command was not written");
const TransportError kRssiRefused =
    TransportError::of(TransportErrorKind::GattTransient, "automatic reconnect is re-establishing the link; RSSI is unavailable");

class AutoReconnect : public ::testing::Test {
 protected:
  // The wrapper is dropped and the io_context drained here, so the work the drop queues runs while
  // ctx, clock and fake are still alive.
  void TearDown() override {
    link.reset();
    test::drain(ctx);
  }

  // Builds the wrapper over a forwarding transport that sets inner_released when the inner link is
  // let go, uses the manual clock for back-off waits, and records each attempt's number and time.
  void make(NativeReconnectOptions options = {}) {
    link = std::make_unique<AutoReconnectTransport>(
        std::make_unique<test::ForwardingTransport>(fake, &inner_released), options,
        [this](std::uint32_t n) {
          attempts.push_back(n);
          attempt_times_ms.push_back(now_ms());
        },
        ctx.get_executor(), clock);
    link->set_reconnecting_listener([this] {
      ++reconnected;
      // exchange clears the hook before calling it, so it runs once even if it causes another
      // reconnect.
      if (on_reconnected) std::exchange(on_reconnected, nullptr)();
    });
    link->set_reconnect_gave_up_listener([this](std::string text) { gave_up.push_back(std::move(text)); });
    link->set_notify_listener([this](std::vector<std::uint8_t> bytes) { notified.push_back(std::move(bytes)); });
    link->set_disconnect_listener([this](std::optional<std::uint64_t> token) { losses.push_back(token); });
  }

  std::uint64_t now_ms() const { return static_cast<std::uint64_t>(clock.now() / 1ms); }

  // Starts an operation; its result appears once the io_context has run it.
  template <class R>
  std::shared_ptr<std::optional<R>> begin(asio::awaitable<R> op) {
    // The shared optional stays empty until the operation returns, so a test can tell a
    // still-running call from a finished one.
    auto out = std::make_shared<std::optional<R>>();
    test::start(ctx, hold(std::move(op), out));
    test::drain(ctx);
    return out;
  }
  template <class R>
  static asio::awaitable<void> hold(asio::awaitable<R> op, std::shared_ptr<std::optional<R>> out) {
    *out = co_await std::move(op);
  }
  // Runs an operation to its end.
  template <class R>
  R run(asio::awaitable<R> op) {
    // If the operation never finishes, the test is marked failed and a failed result is returned
    // so the caller can go on.
    auto out = begin(std::move(op));
    test::drain(ctx);
    EXPECT_TRUE(out->has_value()) << "the operation did not complete";
    return out->has_value() ? std::move(**out) : R(Err(TransportError::plain("did not complete")));
  }
  TransportResult write(std::vector<std::uint8_t> frame) {
    // Frames live in a deque: push_back never moves existing elements, so the bytes a pending
    // write points to stay valid while later frames are added.
    frames.push_back(std::move(frame));
    return run(link->write_command(frames.back()));
  }
  std::shared_ptr<std::optional<TransportResult>> begin_write(std::vector<std::uint8_t> frame) {
    frames.push_back(std::move(frame));
    return begin(link->write_command(frames.back()));
  }

  // Connects through the wrapper; the inner id the wrapper gave the inner connect.
  std::uint64_t connect_link(std::uint64_t token = kOuterToken) {
    TransportResult r = run(link->connect(kDevice, token));
    EXPECT_TRUE(r.ok());
    // The last call the fake saw is the inner connect, so this is the id the wrapper chose, not
    // the caller's token.
    return fake.calls().back().link_token;
  }

  // The inner link reports the loss of its current link.
  void lose_link() {
    // waits() measures the first back-off from this time.
    loss_time_ms = now_ms();
    fake.inject_link_loss();
    test::drain(ctx);
  }

  // Lets the supervisor run: every back-off wait passes, up to `max_waits` of them.
  void settle(int max_waits = 100) {
    test::drain(ctx);
    // advance_to_next returns false when no timer is pending, which ends the loop early; max_waits
    // bounds it when retries never stop.
    for (int i = 0; i < max_waits && clock.advance_to_next(); ++i) test::drain(ctx);
  }

  // The back-off wait before each attempt.
  std::vector<std::uint64_t> waits() const {
    std::vector<std::uint64_t> out;
    std::uint64_t from = loss_time_ms;
    for (std::uint64_t t : attempt_times_ms) {
      out.push_back(t - from);
      from = t;
    }
    return out;
  }

  std::uint64_t pending_wait_ms() const {
    auto next = clock.next_deadline();
    // 0 when no timer is pending.
    return next ? static_cast<std::uint64_t>((*next - clock.now()) / 1ms) : 0;
  }

  asio::io_context ctx;
  test::ManualClock clock;
  FakeTransport fake{&clock};
  bool inner_released = false;
  std::unique_ptr<AutoReconnectTransport> link;
  std::deque<std::vector<std::uint8_t>> frames;

  std::vector<std::uint32_t> attempts;
  std::vector<std::uint64_t> attempt_times_ms;
  std::uint64_t loss_time_ms = 0;
  int reconnected = 0;
  std::function<void()> on_reconnected;
  std::vector<std::string> gave_up;
  std::vector<std::vector<std::uint8_t>> notified;
  std::vector<std::optional<std::uint64_t>> losses;
};

TEST_F(AutoReconnect, DefaultsTryFiveTimesWithDoublingCappedWaitsThenGiveUp) {
  make();
  const std::uint64_t first_inner = connect_link();
  EXPECT_NE(first_inner, kOuterToken) << "the inner link must get an id of its own";
  // From here on every inner connect fails, so each attempt fails.
  fake.set_default(TransportOp::Connect, Outcome::fail(TransportError::plain("peripheral not found")));
  lose_link();
  settle();

  // The loss is reported once, under the caller's token, even though the inner link had its own
  // id.
  EXPECT_EQ(losses, (std::vector<std::optional<std::uint64_t>>{kOuterToken}));
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  // Each wait doubles from 1000 ms up to the 15000 ms cap: the fifth would be 16000, so it is
  // 15000.
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 15000}));
  EXPECT_EQ(gave_up, (std::vector<std::string>{"automatic reconnect gave up after 5 failed attempts to " + kDevice}));
  EXPECT_EQ(reconnected, 0);
  // After giving up no back-off timer is left.
  EXPECT_EQ(clock.pending(), 0u);

  // One inner connect per attempt, each with the device and a fresh, growing id; each failed
  // attempt is followed by an inner disconnect.
  std::vector<FakeTransport::Call> connects;
  for (const auto& c : fake.calls()) {
    if (c.op == TransportOp::Connect) connects.push_back(c);
  }
  // Six connects: the caller's first and five attempts; the loop also checks the first attempt's
  // id against the caller's connect.
  ASSERT_EQ(connects.size(), 6u);
  for (std::size_t i = 1; i < connects.size(); ++i) {
    EXPECT_EQ(connects[i].device_id, kDevice);
    EXPECT_GT(connects[i].link_token, connects[i - 1].link_token);
  }
  // Five disconnects, one tearing down each failed attempt.
  EXPECT_EQ(fake.call_count(TransportOp::Disconnect), 5u);

  // A later loss report starts nothing: the supervisor gave up.
  fake.inject_link_loss(std::nullopt);
  settle();
  // The report still reaches the disconnect listener.
  EXPECT_EQ(losses.size(), 2u);
  EXPECT_EQ(attempts.size(), 5u);
  EXPECT_EQ(clock.pending(), 0u);

  // The next connect re-arms; its first loss gets the full set of attempts again from 1.
  fake.set_default(TransportOp::Connect, Outcome::ok());
  connect_link(kOtherOuterToken);
  lose_link();
  settle();
  EXPECT_EQ(losses.back(), kOtherOuterToken);
  // Attempt numbering restarts at 1 for the new link, and that attempt succeeds.
  EXPECT_EQ(attempts.back(), 1u);
  EXPECT_EQ(reconnected, 1);
  // Still only the first give-up.
  EXPECT_EQ(gave_up.size(), 1u);
}

// One limit case: options written as retry limit, first back-off and cap, as the case names use
// them, and the expected wait before each attempt, whose count is also the attempt count.
struct LimitCase {
  const char* name;
  NativeReconnectOptions options;
  std::vector<std::uint64_t> waits;  // one per attempt
};

// Lets gtest print the case by its name.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReconnectLimits : public AutoReconnect, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ReconnectLimits, AttemptsWaitsAndGiveUpText) {
  const LimitCase& c = GetParam();
  make(c.options);
  connect_link();
  fake.set_default(TransportOp::Connect, Outcome::fail(TransportError::of(TransportErrorKind::Other, "gone")));
  lose_link();
  settle();
  // The case expects attempts 1 to n, n being the number of waits.
  const auto n = static_cast<std::uint32_t>(c.waits.size());
  std::vector<std::uint32_t> expected_attempts;
  for (std::uint32_t i = 1; i <= n; ++i) expected_attempts.push_back(i);
  EXPECT_EQ(attempts, expected_attempts);
  EXPECT_EQ(waits(), c.waits);
  EXPECT_EQ(gave_up, (std::vector<std::string>{"automatic reconnect gave up after " + std::to_string(n) +
                                               " failed attempts to " + kDevice}));
}

constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();

// Limits of 0, -2 and the smallest int each give one attempt, like a limit of 1; with 7 the fifth
// wait, 16000, is capped to 15000 and stays there; a cap below the back-off, or a cap of 0, caps
// every wait.
INSTANTIATE_TEST_SUITE_P(
    Options, ReconnectLimits,
    ::testing::Values(LimitCase{"ZeroRetriesMakeOneAttempt", {0, {}, {}}, {1000}},
                      LimitCase{"NegativeTwoMakesOneAttempt", {-2, {}, {}}, {1000}},
                      LimitCase{"SmallestIntMakesOneAttempt", {kMinI32, {}, {}}, {1000}},
                      LimitCase{"OneRetryIsOneAttempt", {1, {}, {}}, {1000}},
                      LimitCase{"SevenKeepTheCap", {7, {}, {}}, {1000, 2000, 4000, 8000, 15000, 15000, 15000}},
                      LimitCase{"MaxBackoffBelowBackoffCapsEveryWait", {3, 5000, 700}, {700, 700, 700}},
                      LimitCase{"ZeroBackoffStartsAtOnce", {3, 0, {}}, {0, 0, 0}},
                      LimitCase{"ExplicitZeroMaxBackoff", {2, 1000, 0}, {0, 0}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST_F(AutoReconnect, UnlimitedRetriesNeverStopAndKeepTheLongestWait) {
  make({-1, {}, {}});
  connect_link();
  fake.set_default(TransportOp::Connect, Outcome::fail(TransportError::plain("gone")));
  lose_link();
  // settle stops after 40 waits, since a supervisor that never gives up always has another timer
  // pending.
  settle(40);
  ASSERT_EQ(attempts.size(), 40u);
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(attempts[i], i + 1);
  const std::vector<std::uint64_t> w = waits();
  EXPECT_EQ(std::vector<std::uint64_t>(w.begin(), w.begin() + 5), (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 15000}));
  // Every wait past the fifth stays at the 15000 ms cap.
  for (std::size_t i = 5; i < w.size(); ++i) EXPECT_EQ(w[i], 15000u) << "wait before attempt " << i + 1;
  EXPECT_TRUE(gave_up.empty());
  EXPECT_EQ(pending_wait_ms(), 15000u) << "the supervisor should be waiting for attempt 41";
}

// reconnect_retry_allowed(limit, n) says whether another attempt may follow failed attempt n: -1
// always allows, 0 and the negative limits shown never do, and a positive limit allows while n is
// below it; with 5, attempt 4 may be retried, attempt 5 may not.
TEST(ReconnectRetryRule, SignedLimitAgainstUnsignedAttempt) {
  constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
  struct Row {
    std::int32_t max_retries;
    std::uint32_t attempt;
    bool retry;
  };
  // The kMaxI32, kMinI32 and kMaxU32 rows check that the signed limit and the unsigned attempt
  // compare by value: 2147483648 is past a limit of 2147483647, not below it.
  const Row rows[] = {
      {-1, 1, true},        {-1, kMaxU32, true},  {0, 1, false},
      {-2, 1, false},       {kMinI32, 1, false},  {kMinI32, kMaxU32, false},
      {5, 4, true},         {5, 5, false},        {kMaxI32, 2147483646u, true},
      {kMaxI32, 2147483647u, false},              {kMaxI32, 2147483648u, false},
      {kMaxI32, kMaxU32, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(reconnect_retry_allowed(r.max_retries, r.attempt), r.retry) << r.max_retries << " / " << r.attempt;
  }
  // The attempt number saturates instead of wrapping to 0.
  EXPECT_EQ(next_reconnect_attempt(kMaxU32 - 1), kMaxU32);
  // Already at the largest value, the number stays there.
  EXPECT_EQ(next_reconnect_attempt(kMaxU32), kMaxU32);
  EXPECT_EQ(next_reconnect_attempt(1), 2u);
}

TEST_F(AutoReconnect, ReconnectedLinkKeepsTheCallersTokenAndItsTraffic) {
  make();
  connect_link();
  lose_link();
  settle();
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1}));
  // One attempt after the first 1000 ms wait brings the link back.
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{1000}));
  EXPECT_EQ(reconnected, 1);
  EXPECT_TRUE(gave_up.empty());
  EXPECT_EQ(fake.call_count(TransportOp::Disconnect), 0u) << "a successful attempt is not torn down";

  // Notifications of the new inner link reach the listener unchanged; writes go through.
  fake.inject_notification({0x00, 0x07, 0x12, 0x01, 0x64});
  EXPECT_EQ(notified, (std::vector<std::vector<std::uint8_t>>{{0x00, 0x07, 0x12, 0x01, 0x64}}));
  EXPECT_TRUE(write({0x00, 0x08, 0x12, 0x00}).ok());
  EXPECT_EQ(fake.written().back(), (std::vector<std::uint8_t>{0x00, 0x08, 0x12, 0x00}));

  // The new link's loss is reported with the same caller token and starts over at attempt 1.
  lose_link();
  settle();
  // Both losses carry the caller's token, not either inner id.
  EXPECT_EQ(losses, (std::vector<std::optional<std::uint64_t>>{kOuterToken, kOuterToken}));
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(waits().back(), 1000u);
  EXPECT_EQ(reconnected, 2);
}

TEST_F(AutoReconnect, WritesAndRssiReadsAreRefusedWhileAnAttemptRuns) {
  make();
  connect_link();
  // The first attempt's inner connect hangs, keeping an attempt running.
  fake.script(TransportOp::Connect, Outcome::hang());
  lose_link();
  settle();
  ASSERT_EQ(attempts.size(), 1u);
  ASSERT_EQ(fake.hung_count(TransportOp::Connect), 1u);

  TransportResult w = write({0x00, 0x01, 0x12, 0x00});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), kWriteRefused);
  EXPECT_EQ(w.error().to_string(),
            "GattTransient: automatic reconnect is re-establishing the link; command was not written");
  RssiResult rssi = run(link->read_rssi());
  ASSERT_FALSE(rssi.ok());
  EXPECT_EQ(rssi.error(), kRssiRefused);
  // Neither refused call reached the inner link.
  EXPECT_EQ(fake.call_count(TransportOp::WriteCommand), 0u);
  EXPECT_EQ(fake.call_count(TransportOp::ReadRssi), 0u);

  // Once the attempt has succeeded the link takes writes again.
  ASSERT_TRUE(fake.release_hung(TransportOp::Connect));
  test::drain(ctx);
  EXPECT_EQ(reconnected, 1);
  EXPECT_TRUE(write({0x00, 0x02, 0x12, 0x00}).ok());
  fake.set_rssi(-47);
  RssiResult again = run(link->read_rssi());
  ASSERT_TRUE(again.ok());
  // RSSI comes from the inner link again once the attempt has ended.
  EXPECT_EQ(*again, -47);
}

TEST_F(AutoReconnect, QueuedWriteFailsWhenTheAttemptStartsButWaitPhaseWritesReachTheLink) {
  make();
  connect_link();
  lose_link();
  // The loss started the 1000 ms back-off; no attempt has run yet.
  ASSERT_EQ(pending_wait_ms(), 1000u);

  // During the back-off wait a write is not refused: the inner link answers with its own error.
  const TransportError inner_error = TransportError::of(TransportErrorKind::SessionInvalid, "not connected");
  fake.script(TransportOp::WriteCommand, Outcome::fail(inner_error));
  TransportResult during_wait = write({0x00, 0x03, 0x12, 0x00});
  ASSERT_FALSE(during_wait.ok());
  EXPECT_EQ(during_wait.error(), inner_error);

  // A write holds the inner lock; a second one queues behind it.
  fake.script(TransportOp::WriteCommand, Outcome::hang());
  auto holder = begin_write({0x00, 0x04, 0x12, 0x00});
  auto queued = begin_write({0x00, 0x05, 0x12, 0x00});
  // Only the first write reached the fake; the second waits behind it.
  ASSERT_EQ(fake.hung_count(TransportOp::WriteCommand), 1u);
  EXPECT_FALSE(queued->has_value());

  // The attempt starts (and waits for the lock): the queued write fails at once.
  clock.advance_to_next();
  test::drain(ctx);
  ASSERT_EQ(attempts.size(), 1u);
  ASSERT_TRUE(queued->has_value());
  ASSERT_FALSE((*queued)->ok());
  EXPECT_EQ((*queued)->error(), kWriteRefused);
  EXPECT_FALSE(holder->has_value());
  EXPECT_EQ(fake.call_count(TransportOp::WriteCommand), 2u) << "the queued frame must not be written";

  // The running write ends; the attempt takes the lock and reconnects.
  ASSERT_TRUE(fake.release_hung(TransportOp::WriteCommand));
  test::drain(ctx);
  ASSERT_TRUE(holder->has_value());
  // The holder keeps its own success; only the queued write was refused.
  EXPECT_TRUE((*holder)->ok());
  EXPECT_EQ(reconnected, 1);
}

// How a running supervisor is stopped: the caller disconnects, closes, connects again, or drops
// the wrapper.
enum class Stopper { Disconnect, Close, Connect, Drop };
// Waiting is during the back-off timer; Attempting is while an attempt's inner connect hangs.
enum class Phase { Waiting, Attempting };

struct StopCase {
  const char* name;
  Stopper stopper;
  Phase phase;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ReconnectStoppers : public AutoReconnect, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReconnectStoppers, EndTheSupervisorAtOnce) {
  const StopCase& c = GetParam();
  make();
  connect_link();
  // A hung inner connect keeps the attempt running for the Attempting cases.
  if (c.phase == Phase::Attempting) fake.script(TransportOp::Connect, Outcome::hang());
  lose_link();
  if (c.phase == Phase::Attempting) {
    clock.advance_to_next();
    test::drain(ctx);
    ASSERT_EQ(fake.hung_count(TransportOp::Connect), 1u);
  } else {
    // Only the 1000 ms back-off timer is pending.
    ASSERT_EQ(clock.pending(), 1u);
  }
  const std::vector<std::uint32_t> attempts_before = attempts;

  switch (c.stopper) {
    case Stopper::Disconnect: EXPECT_TRUE(run(link->disconnect()).ok()); break;
    case Stopper::Close: EXPECT_TRUE(run(link->close()).ok()); break;
    case Stopper::Connect: EXPECT_TRUE(run(link->connect(kDevice, kOtherOuterToken)).ok()); break;
    case Stopper::Drop:
      link.reset();
      // The drain lets whatever the drop set going finish before inner_released is checked.
      test::drain(ctx);
      EXPECT_TRUE(inner_released) << "the cut-off supervisor still holds the inner link";
      break;
  }
  test::drain(ctx);
  EXPECT_EQ(clock.pending(), 0u) << "the back-off wait did not end";
  EXPECT_EQ(fake.hung_count(TransportOp::Connect), 0u) << "the running attempt was not dropped";
  // Letting more time pass starts no attempt.
  settle();
  EXPECT_EQ(attempts, attempts_before);
  EXPECT_TRUE(gave_up.empty());
  EXPECT_EQ(reconnected, 0);
  if (c.stopper != Stopper::Drop) {
    // No attempt runs any more, so writes are no longer refused.
    TransportResult w = write({0x00, 0x09, 0x12, 0x00});
    EXPECT_TRUE(w.ok()) << w.error().to_string();
  }

  switch (c.stopper) {
    case Stopper::Disconnect:
    case Stopper::Close:
      // Later losses are reported, never repaired.
      fake.inject_link_loss(std::nullopt);
      settle();
      // The new loss is reported, but no timer or attempt follows.
      EXPECT_EQ(losses.size(), 2u);
      EXPECT_EQ(clock.pending(), 0u);
      EXPECT_EQ(attempts, attempts_before);
      break;
    case Stopper::Connect:
      // The new link is armed: its loss starts over with attempt 1 under the new token.
      ASSERT_TRUE(fake.connected());
      lose_link();
      settle();
      EXPECT_EQ(losses.back(), kOtherOuterToken);
      ASSERT_EQ(attempts.size(), attempts_before.size() + 1);
      EXPECT_EQ(attempts.back(), 1u);
      EXPECT_EQ(reconnected, 1);
      break;
    case Stopper::Drop:
      // After the drop no connect is made: one connect, plus the hung attempt's in the Attempting
      // case.
      EXPECT_EQ(fake.call_count(TransportOp::Connect), c.phase == Phase::Attempting ? 2u : 1u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectStoppers,
    ::testing::Values(StopCase{"DisconnectWhileWaiting", Stopper::Disconnect, Phase::Waiting},
                      StopCase{"DisconnectWhileAttempting", Stopper::Disconnect, Phase::Attempting},
                      StopCase{"CloseWhileWaiting", Stopper::Close, Phase::Waiting},
                      StopCase{"CloseWhileAttempting", Stopper::Close, Phase::Attempting},
                      StopCase{"ConnectWhileWaiting", Stopper::Connect, Phase::Waiting},
                      StopCase{"ConnectWhileAttempting", Stopper::Connect, Phase::Attempting},
                      StopCase{"DropWhileWaiting", Stopper::Drop, Phase::Waiting},
                      StopCase{"DropWhileAttempting", Stopper::Drop, Phase::Attempting}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(AutoReconnect, ReportsOfOtherInnerLinksAreIgnored) {
  make();
  const std::uint64_t first_inner = connect_link();
  // A report naming an id that is not the current inner link's is ignored: nothing is reported and
  // no timer starts.
  fake.inject_link_loss(first_inner + 1000);
  fake.inject_link_loss(kOuterToken);  // the caller's token is not an inner link's id
  test::drain(ctx);
  EXPECT_TRUE(losses.empty());
  EXPECT_EQ(clock.pending(), 0u);

  // A report without an id is always taken.
  fake.script(TransportOp::Connect, Outcome::hang());
  fake.inject_link_loss(std::nullopt);
  test::drain(ctx);
  // It is reported under the caller's token, and the back-off timer starts.
  EXPECT_EQ(losses, (std::vector<std::optional<std::uint64_t>>{kOuterToken}));
  clock.advance_to_next();
  test::drain(ctx);
  // The hung attempt's inner connect has a new, larger id.
  const std::uint64_t second_inner = fake.calls().back().link_token;
  ASSERT_GT(second_inner, first_inner);

  // The old link's late report during the attempt changes nothing: the attempt succeeds.
  fake.inject_link_loss(first_inner);
  ASSERT_TRUE(fake.release_hung(TransportOp::Connect));
  test::drain(ctx);
  EXPECT_EQ(reconnected, 1);
  // The first link's late report was neither reported nor counted as a failure.
  EXPECT_EQ(losses.size(), 1u);

  // A loss of the link being made during its own attempt turns the success into a failed
  // attempt, quietly: no reconnecting call, no second report, the next wait is attempt 2's.
  lose_link();
  ASSERT_EQ(losses.size(), 2u);
  fake.script(TransportOp::Connect, Outcome::hang());
  clock.advance_to_next();
  test::drain(ctx);
  const std::uint64_t third_inner = fake.calls().back().link_token;
  // The link being made reports its loss before its connect has finished.
  fake.inject_link_loss(third_inner);
  ASSERT_TRUE(fake.release_hung(TransportOp::Connect));
  test::drain(ctx);
  EXPECT_EQ(reconnected, 1);
  EXPECT_EQ(losses.size(), 2u);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 1}));
  // The next wait is 2000 ms, the doubled back-off before attempt 2.
  EXPECT_EQ(pending_wait_ms(), 2000u);
  EXPECT_EQ(fake.calls().back().op, TransportOp::Disconnect) << "the failed attempt's link was not torn down";
}

TEST_F(AutoReconnect, LossWhileTheReconnectingListenerRunsIsReportedAndRetried) {
  make();
  connect_link();
  // The hook injects a loss of the just-restored link from inside the reconnecting listener.
  on_reconnected = [this] { fake.inject_link_loss(); };
  lose_link();
  settle();
  EXPECT_EQ(reconnected, 2);
  EXPECT_EQ(losses, (std::vector<std::optional<std::uint64_t>>{kOuterToken, kOuterToken}));
  // That loss counts as attempt 1 failing: its link is torn down with one disconnect and attempt 2
  // follows after 2000 ms, yet the loss is still reported, unlike a loss during the attempt
  // itself.
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_EQ(fake.call_count(TransportOp::Disconnect), 1u);
  EXPECT_TRUE(gave_up.empty());
}

TEST_F(AutoReconnect, InnerOperationsPassThroughUnchanged) {
  make();
  const TransportError rejected = TransportError::of(TransportErrorKind::ConnectRejected, "rejected by peer");
  // The inner connect's error reaches the caller unchanged.
  fake.script(TransportOp::Connect, Outcome::fail(rejected));
  TransportResult c = run(link->connect(kDevice, kOuterToken));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), rejected);

  const TransportError radio = TransportError::of(TransportErrorKind::RadioOff, "Bluetooth is powered off");
  fake.script(TransportOp::StartScan, Outcome::fail(radio));
  // start_scan takes a shared pointer to a const scan callback.
  TransportResult s = run(link->start_scan(std::make_shared<const std::function<void(ScanDevice)>>([](ScanDevice) {})));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), radio);
  EXPECT_TRUE(run(link->stop_scan()).ok());

  connect_link();
  EXPECT_TRUE(run(link->disconnect()).ok());
  fake.script(TransportOp::Close, Outcome::fail(TransportError::plain("already closed")));
  TransportResult cl = run(link->close());
  ASSERT_FALSE(cl.ok());
  EXPECT_EQ(cl.error(), TransportError::plain("already closed"));
  EXPECT_TRUE(losses.empty()) << "the caller's own disconnect and close are not losses";

  const std::vector<TransportOp> ops = [&] {
    std::vector<TransportOp> v;
    for (const auto& call : fake.calls()) v.push_back(call.op);
    return v;
  }();
  // The fake saw exactly these operations in this order, one inner call per outer call.
  EXPECT_EQ(ops, (std::vector<TransportOp>{TransportOp::Connect, TransportOp::StartScan, TransportOp::StopScan,
                                           TransportOp::Connect, TransportOp::Disconnect, TransportOp::Close}));
  // With no supervisor running, dropping the wrapper lets the inner link go at once.
  link.reset();
  EXPECT_TRUE(inner_released);
}

TEST_F(AutoReconnect, ListenersCanBeReplacedAndRemoved) {
  make();
  connect_link();
  std::vector<std::uint8_t> second;
  // The second listener replaces the first.
  link->set_notify_listener([&](std::vector<std::uint8_t> b) { second = std::move(b); });
  fake.inject_notification({0x01});
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(second, (std::vector<std::uint8_t>{0x01}));

  // Passing an empty function removes each listener.
  link->set_notify_listener({});
  link->set_disconnect_listener({});
  link->set_reconnecting_listener({});
  fake.inject_notification({0x02});
  lose_link();
  settle();
  EXPECT_EQ(second, (std::vector<std::uint8_t>{0x01}));
  EXPECT_TRUE(losses.empty());
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1})) << "reconnection does not depend on the listeners";
  // No reconnecting listener is set, so the successful attempt is not counted.
  EXPECT_EQ(reconnected, 0);
}


// The session core over the wrapper: a lost link fails what waited on it, the state goes to
// disconnected, the wrapper brings the link back under the same token, the state returns to
// connected and the APP_CONNECT handshake runs again on the new link.
class CoreOverReconnect : public AutoReconnect {
 protected:
  // A written frame whose third byte is this value counts as an application-session handshake in
  // these tests.
  static constexpr std::uint8_t kAppSession = 0xA0;

  std::size_t handshakes_written() const {
    std::size_t n = 0;
    for (const auto& f : fake.written()) n += f.size() > 2 && f[2] == kAppSession ? 1 : 0;
    return n;
  }
  std::vector<ConnectionState> states() const {
    std::vector<ConnectionState> out;
    for (const ClientEvent& e : recorder.events()) {
      if (const auto* s = std::get_if<events::StateChange>(&e)) out.push_back(s->state);
    }
    return out;
  }

  test::EventRecorder recorder;
};

asio::awaitable<void> handshake(std::shared_ptr<RingClientCore> core, std::optional<RingResult<std::uint64_t>>* out) {
  *out = co_await core->app_connect_handshake();
}
asio::awaitable<void> battery(std::shared_ptr<RingClientCore> core, std::uint64_t generation,
                              std::optional<RingResult<ParsedResponse>>* out) {
  *out = co_await core->send_command_step(cmd::QueryBattery{0}, "battery", generation);
}
asio::awaitable<void> core_connect(std::shared_ptr<RingClientCore> core, std::string id,
                                   std::optional<RingResult<void>>* out) {
  *out = co_await core->connect(std::move(id));
}

asio::awaitable<void> core_disconnect(std::shared_ptr<RingClientCore> core, std::optional<RingResult<void>>* out) {
  *out = co_await core->disconnect();
}

TEST_F(CoreOverReconnect, LostLinkComesBackAndTheHandshakeRunsAgain) {
  make();
  // The ring answers only the application-session handshake; the battery query stays unanswered.
  fake.set_auto_responder([](std::span<const std::uint8_t> written) {
    std::vector<FakeTransport::Frame> replies;
    if (written.size() > 3 && written[2] == kAppSession) replies.push_back({0x00, written[1], written[2], written[3]});
    return replies;
  });
  auto context = std::make_shared<test::ScriptedContextSource>(ctx.get_executor(), clock);
  // The wrapper moves into the core, leaving link null, so TearDown's reset does nothing here.
  auto created = RingClientCore::create(SharedTransport(std::move(link)), ClientConfig{}, context);
  ASSERT_TRUE(created.ok());
  std::shared_ptr<RingClientCore> core = created.value();
  core->state()->push_handle(recorder.listener());

  std::optional<RingResult<void>> connected;
  test::start(ctx, core_connect(core, kDevice, &connected));
  test::drain(ctx);
  ASSERT_TRUE(connected && connected->ok());
  const std::uint64_t token = fake.calls().back().link_token;  // the inner id, not the core's token

  std::optional<RingResult<std::uint64_t>> first;
  test::start(ctx, handshake(core, &first));
  test::drain(ctx);
  // The fake's drain delivers the handshake reply; the second io_context drain lets the handshake
  // finish.
  fake.drain();
  test::drain(ctx);
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(handshakes_written(), 1u);

  // A command waits for its reply when the link drops.
  std::optional<RingResult<ParsedResponse>> pending;
  test::start(ctx, battery(core, first->value(), &pending));
  test::drain(ctx);
  // No reply comes for the battery query, so it is still waiting.
  ASSERT_FALSE(pending.has_value());
  fake.inject_link_loss();
  test::drain(ctx);
  ASSERT_TRUE(pending.has_value());
  ASSERT_FALSE(pending->ok());
  // The loss fails the waiting command as Cancelled.
  EXPECT_EQ(pending->error(), RingError(RingErrorKind::Cancelled, "connection lost"));
  EXPECT_EQ(states(), (std::vector<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected,
                                                    ConnectionState::Disconnected}));

  // Writes are refused while the wrapper re-establishes the link.
  fake.script(TransportOp::Connect, Outcome::hang());
  ASSERT_TRUE(clock.advance_to_next());
  test::drain(ctx);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1}));
  std::optional<RingResult<std::uint64_t>> during;
  test::start(ctx, handshake(core, &during));
  test::drain(ctx);
  ASSERT_TRUE(during.has_value());
  ASSERT_FALSE(during->ok());
  // The wrapper's refusal reaches the core's caller as a RingError built from it.
  EXPECT_EQ(during->error(), RingError(kWriteRefused));

  ASSERT_TRUE(fake.release_hung(TransportOp::Connect));
  test::drain(ctx);
  // The new inner link has another id.
  EXPECT_NE(fake.calls().back().link_token, token);
  EXPECT_EQ(states().back(), ConnectionState::Connected);

  std::optional<RingResult<std::uint64_t>> second;
  test::start(ctx, handshake(core, &second));
  test::drain(ctx);
  fake.drain();
  test::drain(ctx);
  ASSERT_TRUE(second && second->ok());
  EXPECT_GT(second->value(), first->value()) << "the new link has a new generation";
  EXPECT_EQ(handshakes_written(), 2u) << "the handshake did not run again on the new link";

  // The session still knows the link by its own token: the next loss is taken as well.
  fake.inject_link_loss();
  test::drain(ctx);
  EXPECT_EQ(states().back(), ConnectionState::Disconnected);
  ASSERT_TRUE(clock.advance_to_next());
  test::drain(ctx);
  // The second loss also starts at attempt 1, and the link comes back.
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(states().back(), ConnectionState::Connected);

  // No listener call was made while the state lock was held.
  EXPECT_EQ(recorder.calls_under_lock(), 0u);
  for (const ClientEvent& e : recorder.events()) EXPECT_FALSE(std::holds_alternative<events::ReconnectGaveUp>(e));

  std::optional<RingResult<void>> closed;
  test::start(ctx, core_disconnect(core, &closed));
  test::drain(ctx);
  ASSERT_TRUE(closed && closed->ok());
}

}  // namespace
}  // namespace ring
