// The transport interface's promises, shown on FakeTransport (the fixture every later test of
// the core uses) and on an implementation that keeps the default reconnect setters.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/async/kit.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/fake_transport.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring {
namespace {

using namespace std::chrono_literals;
using test::FakeTransport;
using test::Outcome;
using test::TransportOp;

// Awaits one write on the fake and stores its result through out, so a test can start several of
// these and read each outcome after draining the io_context.
asio::awaitable<void> write_frame(FakeTransport* t, std::vector<std::uint8_t> frame, TransportResult* out) {
  *out = co_await t->write_command(frame);
}

// Races a write against a 5000 ms sleep on the manual clock; race stores the index of the branch
// that finished first, so 1 means the sleep won and the write was cut off.
asio::awaitable<void> write_with_timeout(FakeTransport* t, test::ManualClock& clock, std::size_t* winner) {
  std::vector<std::uint8_t> frame{0x00, 0x01, 0x12, 0x00};
  // The frame is passed by pointer because it lives in this coroutine's frame, which stays alive
  // until the race has ended.
  auto write = [](FakeTransport* tr, std::vector<std::uint8_t>* f) -> asio::awaitable<void> {
    (void)co_await tr->write_command(*f);
  };
  *winner = co_await async::race(write(t, &frame), async::sleep_ms(clock, 5000));
}

TEST(FakeTransport, ScriptedOutcomesAreTakenInOrderThenTheDefault) {
  asio::io_context ctx;
  test::ManualClock clock;
  FakeTransport t(&clock);
  // Scripted outcomes for an operation answer one call each, in the order given; once they run
  // out, the default set below answers every further call.
  t.script(TransportOp::WriteCommand, Outcome::fail(TransportError::of(TransportErrorKind::GattTransient, "busy")));
  t.script(TransportOp::WriteCommand, Outcome::after(2s));
  t.set_default(TransportOp::WriteCommand, Outcome::fail(TransportError::plain("link down")));
  TransportResult r1, r2, r3;
  test::start(ctx, write_frame(&t, {1}, &r1));
  test::start(ctx, write_frame(&t, {2}, &r2));
  test::start(ctx, write_frame(&t, {3}, &r3));
  test::drain(ctx);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), TransportError::of(TransportErrorKind::GattTransient, "busy"));
  EXPECT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().message, "link down");
  // r2's two-second delay is a timer on the manual clock: it is the only one pending, and r2 has
  // no result until the clock moves.
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(2s);
  test::drain(ctx);
  EXPECT_TRUE(r2.ok());
  // The fake records every frame in call order, whatever outcome the call got, so the failed first
  // and third writes are listed too.
  EXPECT_EQ(t.written(), (std::vector<FakeTransport::Frame>{{1}, {2}, {3}}));
}

TEST(FakeTransport, HungCallEndsWhenItsWaiterIsCancelled) {
  asio::io_context ctx;
  test::ManualClock clock;
  FakeTransport t(&clock);
  t.script(TransportOp::WriteCommand, Outcome::hang());
  // Starts at 99 so the check below proves that race wrote an index.
  std::size_t winner = 99;
  auto task = test::start(ctx, write_with_timeout(&t, clock, &winner));
  test::drain(ctx);
  EXPECT_EQ(t.hung_count(TransportOp::WriteCommand), 1u);
  clock.advance(5s);
  test::drain(ctx);
  ASSERT_TRUE(task->succeeded());
  EXPECT_EQ(winner, 1u);
  // Cancelling the losing branch removed the hung call, so nothing is left to release.
  EXPECT_EQ(t.hung_count(TransportOp::WriteCommand), 0u);
  EXPECT_FALSE(t.release_hung(TransportOp::WriteCommand));
}

TEST(FakeTransport, HungCallCompletesWhenReleased) {
  asio::io_context ctx;
  FakeTransport t;
  t.script(TransportOp::WriteCommand, Outcome::hang());
  // Starts as an error so r.ok() below can only pass if the released write stored its own result.
  TransportResult r = Err(TransportError::plain("not run"));
  auto task = test::start(ctx, write_frame(&t, {9}, &r));
  test::drain(ctx);
  // The hung write keeps its task open until it is released.
  EXPECT_FALSE(task->done);
  EXPECT_TRUE(t.release_hung(TransportOp::WriteCommand));
  test::drain(ctx);
  EXPECT_TRUE(r.ok());
}

asio::awaitable<void> connect_then(FakeTransport* t, std::uint64_t token, bool disconnect, TransportResult* out) {
  *out = co_await t->connect("0a1b2c3d-0000-4000-8000-000000000001", token);
  if (disconnect) *out = co_await t->disconnect();
}

TEST(FakeTransport, LinkLossReportsTheLinkTokenButOwnDisconnectDoesNot) {
  asio::io_context ctx;
  FakeTransport t;
  std::vector<std::optional<std::uint64_t>> losses;
  std::vector<std::thread::id> threads;
  // Records each reported token together with the thread it arrived on, so both the token and
  // where the listener runs can be checked.
  t.set_disconnect_listener([&](std::optional<std::uint64_t> token) {
    losses.push_back(token);
    threads.push_back(std::this_thread::get_id());
  });
  TransportResult r;
  test::start(ctx, connect_then(&t, 41, true, &r));
  test::drain(ctx);
  ASSERT_TRUE(r.ok());
  // The fake's own drain delivers anything it still holds for its listeners, so an empty list here
  // means no loss was queued for the caller's own disconnect.
  t.drain();
  EXPECT_TRUE(losses.empty()) << "the caller's own disconnect was reported as a loss";

  test::start(ctx, connect_then(&t, 42, false, &r));
  test::drain(ctx);
  EXPECT_EQ(t.link_token(), 42u);
  t.inject_link_loss();
  // inject_link_loss returns only after the listener has run, so the size can be read at once.
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0], 42u);
  // The listener runs on the fake's injection thread, not on the thread that injected.
  EXPECT_EQ(threads[0], t.injection_thread());
  EXPECT_NE(threads[0], std::this_thread::get_id());
  t.inject_link_loss();  // a loss of a link without a token
  EXPECT_EQ(losses.back(), std::nullopt);
}

TEST(FakeTransport, ListenersNeverSetDropEverythingAndASecondListenerReplacesTheFirst) {
  FakeTransport t;
  t.inject_notification({0x00, 0x01});
  t.inject_link_loss(7);
  t.inject_reconnecting();
  int first = 0, second = 0;
  t.set_notify_listener([&](std::vector<std::uint8_t>) { ++first; });
  t.set_notify_listener([&](std::vector<std::uint8_t>) { ++second; });
  t.inject_notification({0x00, 0x02});
  // first stayed 0 because the second set call replaced its listener, and second is 1, not 2, so
  // the notification injected before any listener was set was dropped rather than kept.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(FakeTransport, EchoResponderAnswersEachWriteWithItsHead) {
  asio::io_context ctx;
  FakeTransport t;
  std::vector<std::vector<std::uint8_t>> received;
  t.set_notify_listener([&](std::vector<std::uint8_t> f) { received.push_back(std::move(f)); });
  t.set_auto_responder(FakeTransport::echo_responder({0x55}));
  TransportResult r;
  test::start(ctx, write_frame(&t, {0x00, 0x2A, 0x12, 0x01, 0x09}, &r));
  test::drain(ctx);
  t.drain();
  ASSERT_EQ(received.size(), 1u);
  // The reply keeps the first four written bytes and puts the responder's byte after them: the
  // write's fifth byte 0x09 became 0x55.
  EXPECT_EQ(received[0], (std::vector<std::uint8_t>{0x00, 0x2A, 0x12, 0x01, 0x55}));
}

// A transport that does not reconnect by itself: it keeps the default setters.
class PlainTransport final : public RingTransport {
 public:
  // Every required member is a no-op that succeeds, except read_rssi; the reconnect listener
  // setters are not overridden, so RingTransport's defaults are the ones under test.
  asio::awaitable<TransportResult> start_scan(ScanListener) override { co_return TransportResult(); }
  asio::awaitable<TransportResult> stop_scan() override { co_return TransportResult(); }
  asio::awaitable<TransportResult> connect(std::string, std::uint64_t) override { co_return TransportResult(); }
  asio::awaitable<TransportResult> disconnect() override { co_return TransportResult(); }
  asio::awaitable<TransportResult> close() override { co_return TransportResult(); }
  asio::awaitable<TransportResult> write_command(std::span<const std::uint8_t>) override { co_return TransportResult(); }
  asio::awaitable<RssiResult> read_rssi() override { co_return RssiResult(Err(TransportError::plain("unsupported"))); }
  void set_notify_listener(NotifyListener) override {}
  void set_disconnect_listener(DisconnectListener) override {}
};

TEST(RingTransport, DefaultReconnectSettersDropTheListenerAtOnce) {
  PlainTransport t;
  // Each listener captures a copy of this pointer, so watch expires only if the transport
  // destroyed both listeners.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  t.set_reconnecting_listener([keep = alive] {});
  t.set_reconnect_gave_up_listener([keep = alive](std::string) {});
  // After this reset the only owners left are the two lambdas the setters received.
  alive.reset();
  EXPECT_TRUE(watch.expired()) << "a transport that does not reconnect kept the listener";
}

}  // namespace
}  // namespace ring
