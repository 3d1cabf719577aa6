// The async kit on a single-threaded io_context with a manual clock: every step is explicit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>

#include "ring-core/src/async/kit.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring::async {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::ManualClock;
using test::start;

// Sets a flag when destroyed: shows that a coroutine frame was unwound.
struct Unwound {
  std::shared_ptr<bool> flag;
  // Runs only when the owning coroutine frame is destroyed.
  ~Unwound() { *flag = true; }
};

asio::awaitable<void> wait_forever_noting_unwind(ManualClock& clock, std::shared_ptr<bool> unwound) {
  // The clock is never advanced past this sleep in the test, so the marker fires only if the frame
  // is cancelled and unwound.
  Unwound marker{std::move(unwound)};
  co_await sleep_forever(clock);
}

asio::awaitable<void> wait_oneshot(OneShotReceiver<int>* rx) { co_await rx->wait(); }

asio::awaitable<void> race_value_against_forever(OneShotReceiver<int>* rx, ManualClock& clock,
                                                 std::shared_ptr<bool> loser_unwound, std::size_t* winner,
                                                 bool* loser_done_when_race_returned) {
  *winner = co_await race(wait_oneshot(rx), wait_forever_noting_unwind(clock, loser_unwound));
  *loser_done_when_race_returned = *loser_unwound;
}

TEST(Race, LoserIsCancelledAndHasEndedWhenTheRaceReturns) {
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = oneshot<int>();
  auto unwound = std::make_shared<bool>(false);
  std::size_t winner = 99;
  bool loser_done = false;
  auto task = start(ctx, race_value_against_forever(&rx, clock, unwound, &winner, &loser_done));
  drain(ctx);
  EXPECT_FALSE(task->done);
  // The single pending timer is the losing branch's endless sleep.
  EXPECT_EQ(clock.pending(), 1u);

  tx.send(7);
  drain(ctx);
  ASSERT_TRUE(task->succeeded());
  EXPECT_EQ(winner, 0u);
  EXPECT_TRUE(loser_done) << "the race returned before its loser had unwound";
  // Cancelling the loser must also remove its timer from the clock.
  EXPECT_EQ(clock.pending(), 0u) << "the losing sleep is still queued";
  // wait() only waits: the value stays in the receiver to be taken afterwards.
  EXPECT_EQ(rx.try_take(), 7);
}

asio::awaitable<void> throw_now() {
  throw std::runtime_error("branch failed");
  // co_return makes this a coroutine, so the throw happens when the branch runs, not when it is
  // called.
  co_return;
}

asio::awaitable<void> race_throwing_branch(OneShotReceiver<int>* rx, std::size_t* winner) {
  *winner = co_await race(throw_now(), wait_oneshot(rx));
}

TEST(Race, ThrowingBranchNeverWins) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<int>();
  std::size_t winner = 99;
  auto task = start(ctx, race_throwing_branch(&rx, &winner));
  drain(ctx);
  // A branch that throws drops out of the race; the race keeps waiting on the other branch.
  EXPECT_FALSE(task->done) << "the race ended on the branch that threw";
  tx.send(1);
  drain(ctx);
  ASSERT_TRUE(task->succeeded());
  EXPECT_EQ(winner, 1u);
}

asio::awaitable<void> race_two_throwing() { co_await race(throw_now(), throw_now()); }

TEST(Race, EveryBranchThrowingRethrows) {
  asio::io_context ctx;
  auto task = start(ctx, race_two_throwing());
  drain(ctx);
  ASSERT_TRUE(task->failed());
  // When every branch throws, the race ends with the exception rather than a winner.
  EXPECT_THROW(std::rethrow_exception(task->error), std::runtime_error);
}

asio::awaitable<void> race_value_against_timer(OneShotReceiver<int>* rx, ManualClock& clock, std::size_t* winner) {
  *winner = co_await race(wait_oneshot(rx), sleep_ms(clock, 5000));
}

TEST(OneShot, ValueArrivingAsTheTimerWinsStaysInTheSlot) {
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = oneshot<int>();
  std::size_t winner = 99;
  auto task = start(ctx, race_value_against_timer(&rx, clock, &winner));
  drain(ctx);
  // The timer fires first, the reply comes right behind it, before the race has run again.
  clock.advance(5s);
  // Succeeds because the receiver still exists, even though its race has already been decided.
  ASSERT_TRUE(tx.send(42));
  drain(ctx);
  ASSERT_TRUE(task->succeeded());
  EXPECT_EQ(winner, 1u);
  // The value sent after the timer fired is not dropped; it waits in the receiver.
  EXPECT_EQ(rx.try_take(), 42) << "the value that lost the race was lost";
}

TEST(OneShot, SenderDroppedWakesReceiverWithoutValue) {
  asio::io_context ctx;
  std::optional<OneShotSender<std::string>> tx;
  OneShotReceiver<std::string> rx;
  // The sender sits in an optional so the test can drop it with reset().
  std::tie(tx.emplace(), rx) = oneshot<std::string>();
  bool woke = false;
  // bind_executor routes the completion through ctx; woke becomes true only for an empty error
  // code.
  rx.async_wait(asio::bind_executor(ctx, [&](std::error_code ec) { woke = !ec; }));
  drain(ctx);
  EXPECT_FALSE(woke);
  tx.reset();
  EXPECT_FALSE(woke) << "completion ran inline in the dropping thread";
  drain(ctx);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.try_take(), std::nullopt);
}

TEST(OneShot, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // send returns false once nobody can receive.
  EXPECT_FALSE(tx.send(1));
}

asio::awaitable<void> lock_and_record(AsyncMutex* m, std::vector<int>* order, int id, ManualClock& clock) {
  auto guard = co_await m->lock();
  order->push_back(id);
  // Holds the lock for 10 ms of manual time, so each next waiter needs the clock to move.
  co_await sleep_ms(clock, 10);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ctx;
  ManualClock clock;
  AsyncMutex m;
  std::vector<int> order;
  // The test takes the lock first so every coroutine has to queue.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::shared_ptr<test::TaskProbe>> tasks;
  for (int id = 0; id < 5; ++id) {
    tasks.push_back(start(ctx, lock_and_record(&m, &order, id, clock)));
    drain(ctx);  // each waiter queues before the next one starts
  }
  EXPECT_EQ(m.waiting(), 5u);
  EXPECT_FALSE(m.try_lock()) << "try_lock overtook the queue";
  // Releasing the test's guard hands the lock to waiter 0.
  held->unlock();
  // Alternates firing the next deadline and running ready handlers until neither has anything
  // left.
  while (clock.advance_to_next() || drain(ctx) > 0) {
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

asio::awaitable<void> lock_with_timeout(AsyncMutex* m, ManualClock& clock, bool* got) {
  std::optional<AsyncMutexGuard> slot;
  auto take = [](AsyncMutex* mm, std::optional<AsyncMutexGuard>* out) -> asio::awaitable<void> {
    out->emplace(co_await mm->lock());
  };
  std::size_t winner = co_await race(take(m, &slot), sleep_ms(clock, 100));
  *got = winner == 0 && slot.has_value();
}

TEST(AsyncMutex, WaiterThatLosesARaceLeavesTheQueue) {
  asio::io_context ctx;
  ManualClock clock;
  AsyncMutex m;
  auto held = m.try_lock();
  bool got = true;
  auto task = start(ctx, lock_with_timeout(&m, clock, &got));
  drain(ctx);
  EXPECT_EQ(m.waiting(), 1u);
  // Fires the 100 ms timeout while the lock is still held.
  clock.advance(100ms);
  drain(ctx);
  ASSERT_TRUE(task->succeeded());
  EXPECT_FALSE(got);
  // The waiter that lost the race must have left the queue.
  EXPECT_EQ(m.waiting(), 0u);
  held->unlock();
  EXPECT_TRUE(m.try_lock()) << "the cancelled waiter kept the lock";
}

asio::awaitable<void> lock_then_continue(AsyncMutex* m, bool* got, bool* continued) {
  auto guard = co_await m->lock();
  *got = true;
  co_await yield_now();
  *continued = true;
}

// A lock the test holds, with two coroutines queued behind it: b first, then c (each takes the
// lock, yields once, then goes on).
struct TwoQueuedLockers {
  asio::io_context ctx;
  AsyncMutex m;
  std::optional<AsyncMutexGuard> held = m.try_lock();
  bool b_got = false, b_continued = false, c_got = false, c_continued = false;
  std::shared_ptr<test::TaskProbe> b = queue(&b_got, &b_continued);
  std::shared_ptr<test::TaskProbe> c = queue(&c_got, &c_continued);

  std::shared_ptr<test::TaskProbe> queue(bool* got, bool* continued) {
    auto task = start(ctx, lock_then_continue(&m, got, continued));
    // Draining lets the coroutine reach its lock wait before the next one is started.
    drain(ctx);
    return task;
  }
};

TEST(AsyncMutex, WaiterCancelledAfterTheHandOverReleasesTheLock) {
  TwoQueuedLockers q;
  ASSERT_EQ(q.m.waiting(), 2u);
  q.held->unlock();  // hands the lock to b (its resumption is posted)
  q.b->abort();      // ... and b is cancelled before it runs
  drain(q.ctx);
  EXPECT_TRUE(q.b->failed());
  EXPECT_TRUE(q.b_got);
  // The test expects b to resume with the lock and then stop at its yield, so the guard it got
  // must be released by the unwind.
  EXPECT_FALSE(q.b_continued);
  EXPECT_TRUE(q.c->succeeded()) << "the lock handed to the cancelled waiter was never released";
  EXPECT_TRUE(q.c_continued);
  EXPECT_FALSE(q.m.is_locked());
}

TEST(AsyncMutex, CancelledQueuedWaiterDoesNotBlockTheNext) {
  TwoQueuedLockers q;
  // Cancels b while it is still queued, before any lock reaches it.
  q.b->abort();
  drain(q.ctx);
  EXPECT_TRUE(q.b->failed());
  EXPECT_FALSE(q.b_got);
  // Only c remains queued.
  EXPECT_EQ(q.m.waiting(), 1u);
  q.held->unlock();
  drain(q.ctx);
  EXPECT_TRUE(q.c->succeeded());
  EXPECT_FALSE(q.m.is_locked());
}

asio::awaitable<void> acquire_and_record(AsyncMutexPlace place, std::vector<int>* order, int id) {
  // The place was reserved earlier; awaiting it now keeps that earlier position.
  auto guard = co_await place.acquire();
  order->push_back(id);
}

TEST(AsyncMutex, APlaceTakenNowIsServedBeforeLaterWaitersHoweverLateItIsAwaited) {
  asio::io_context ctx;
  ManualClock clock;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  // Reserves a queue position at once, without awaiting.
  AsyncMutexPlace place = m.queue(ctx.get_executor());
  EXPECT_EQ(m.waiting(), 1u);
  auto later = start(ctx, lock_and_record(&m, &order, 1, clock));
  drain(ctx);
  // Starts awaiting the place only after the later waiter has queued, yet it is served first.
  auto first = start(ctx, acquire_and_record(std::move(place), &order, 0));
  drain(ctx);
  held->unlock();
  while (clock.advance_to_next() || drain(ctx) > 0) {
  }
  EXPECT_TRUE(first->succeeded());
  EXPECT_TRUE(later->succeeded());
  // Order follows when the place was taken, not when it was awaited.
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, APlaceGivenUpPassesTheLockOn) {
  // Covers giving up a place both before and after the lock was handed to it.
  for (const bool handed_first : {false, true}) {
    SCOPED_TRACE(handed_first ? "given up after the lock came to it" : "given up while waiting");
    asio::io_context ctx;
    ManualClock clock;
    AsyncMutex m;
    std::vector<int> order;
    auto held = m.try_lock();
    std::optional<AsyncMutexPlace> place = m.queue(ctx.get_executor());
    auto next = start(ctx, lock_and_record(&m, &order, 1, clock));
    drain(ctx);
    if (handed_first) {
      held->unlock();
      drain(ctx);
      // The lock went to the place, so the waiter behind it must not run yet.
      EXPECT_TRUE(order.empty()) << "the waiter behind the place overtook it";
    }
    // Giving up the place must pass the lock, or the turn, on to the next waiter.
    place.reset();
    // Destroying the test's guard releases the lock if it still holds it.
    held.reset();
    while (clock.advance_to_next() || drain(ctx) > 0) {
    }
    EXPECT_TRUE(next->succeeded());
    // Only waiter 1 records; the place recorded nothing.
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_FALSE(m.is_locked());
  }
}

asio::awaitable<void> set_flag(bool* flag) {
  *flag = true;
  co_return;
}

TEST(Spawn, NeverRunsInline) {
  asio::io_context ctx;
  bool ran = false;
  spawn(ctx.get_executor(), set_flag(&ran));
  // spawn posts the task; the body has not run when spawn returns.
  EXPECT_FALSE(ran);
  drain(ctx);
  EXPECT_TRUE(ran);
}

TEST(Spawn, SpawnFromAHandlerRunsAfterIt) {
  asio::io_context ctx;
  bool ran = false;
  // Starts true, so a false result proves the assignment read ran as false inside the handler.
  bool ran_inside_handler = true;
  asio::post(ctx, [&] {
    spawn(ctx.get_executor(), set_flag(&ran));
    ran_inside_handler = ran;
  });
  drain(ctx);
  // Even from inside a running handler, the spawned task runs only after that handler ends.
  EXPECT_FALSE(ran_inside_handler);
  EXPECT_TRUE(ran);
}

asio::awaitable<void> sleep_then_flag(ManualClock& clock, std::uint64_t ms, bool* flag) {
  co_await sleep_ms(clock, ms);
  *flag = true;
}

TEST(Spawn, AbortStopsATaskAtItsWait) {
  asio::io_context ctx;
  ManualClock clock;
  bool woke = false;
  auto handle = spawn_abortable(ctx.get_executor(), sleep_then_flag(clock, 1000, &woke));
  drain(ctx);
  // The one pending timer belongs to the task's 1000 ms sleep.
  EXPECT_EQ(clock.pending(), 1u);
  handle.abort();
  drain(ctx);
  EXPECT_TRUE(handle.finished());
  // Aborting removed the sleep's timer from the clock.
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(1s);
  drain(ctx);
  // Moving the clock past the old deadline wakes nothing.
  EXPECT_FALSE(woke);
}

TEST(Spawn, AbortBeforeStartKeepsTheTaskFromRunning) {
  asio::io_context ctx;
  bool ran = false;
  auto handle = spawn_abortable(ctx.get_executor(), set_flag(&ran));
  // Aborted before ctx ever ran it.
  handle.abort();
  drain(ctx);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(handle.finished());
}

asio::awaitable<void> yield_records(std::vector<std::string>* log, std::string name) {
  log->push_back(name + "1");
  co_await yield_now();
  log->push_back(name + "2");
}

TEST(YieldNow, LetsOtherWorkRunOnce) {
  asio::io_context ctx;
  std::vector<std::string> log;
  start(ctx, yield_records(&log, "a"));
  start(ctx, yield_records(&log, "b"));
  drain(ctx);
  // yield_now requeues each coroutine behind the other, so their steps interleave.
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

TEST(Sleep, DeadlinesSaturateAtNever) {
  using D = Clock::duration;
  struct Case {
    D now, d, expected;
  };
  // Cases: 0 + 5 = 5; a negative duration leaves now (10 + -3 gives 10); 1 + (kNever - 1) reaches
  // kNever exactly; 2 + (kNever - 3) stays just below at kNever - 1; adding D::max saturates at
  // kNever.
  const Case cases[] = {
      {D(0), D(5), D(5)},
      {D(10), D(-3), D(10)},
      {D(0), Clock::kNever, Clock::kNever},
      {D(1), Clock::kNever - D(1), Clock::kNever},
      {D(2), Clock::kNever - D(3), Clock::kNever - D(1)},
      {D(5), D::max(), Clock::kNever},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_deadline(c.now, c.d), c.expected) << c.now.count() << "+" << c.d.count();
  // Millisecond counts too large for the duration saturate at kNever, while 1000 ms converts
  // exactly to 1 s.
  EXPECT_EQ(saturating_ms(std::numeric_limits<std::uint64_t>::max()), Clock::kNever);
  EXPECT_EQ(saturating_ms(4'611'686'018'427ull), Clock::kNever);
  EXPECT_EQ(saturating_ms(1000), std::chrono::seconds(1));
}

TEST(Sleep, LargestDurationNeverFires) {
  asio::io_context ctx;
  ManualClock clock;
  bool ms_woke = false, ns_woke = false;
  auto a = start(ctx, sleep_then_flag(clock, std::numeric_limits<std::uint64_t>::max(), &ms_woke));
  auto ns_sleep = [](ManualClock& c, bool* flag) -> asio::awaitable<void> {
    co_await sleep_for(c, Clock::duration::max());
    *flag = true;
  };
  auto b = start(ctx, ns_sleep(clock, &ns_woke));
  drain(ctx);
  EXPECT_EQ(clock.pending(), 2u);
  // Returns false because the only pending deadlines are never.
  EXPECT_FALSE(clock.advance_to_next());
  // Even four maximal advances do not reach a never deadline.
  for (int i = 0; i < 4; ++i) clock.advance(Clock::duration::max());
  drain(ctx);
  EXPECT_FALSE(ms_woke);
  EXPECT_FALSE(ns_woke);
  // Aborting is the only way these sleeps end; the aborts also clear both timers.
  a->abort();
  b->abort();
  drain(ctx);
  EXPECT_TRUE(a->failed());
  EXPECT_TRUE(b->failed());
  EXPECT_EQ(clock.pending(), 0u);
}

asio::awaitable<void> steady_never_against_yield(std::size_t* winner) {
  *winner = co_await race(sleep_ms(steady_clock(), std::numeric_limits<std::uint64_t>::max()), yield_now());
}

TEST(Sleep, SteadyClockNeverSleepLosesAndEnds) {
  asio::io_context ctx;
  std::size_t winner = 99;
  auto task = start(ctx, steady_never_against_yield(&winner));
  // It can return only if the race cancelled its endless steady-clock timer.
  ctx.run();  // returns only once nothing is left, the never-ending timer included
  ASSERT_TRUE(task->succeeded());
  // The yield wins as branch 1.
  EXPECT_EQ(winner, 1u);
}

TEST(Sleep, ZeroSleepCompletesWithoutTimeMoving) {
  asio::io_context ctx;
  ManualClock clock;
  bool woke = false;
  start(ctx, sleep_then_flag(clock, 0, &woke));
  drain(ctx);
  // A zero sleep completes on drain alone, without the clock moving.
  EXPECT_TRUE(woke);
}

TEST(ManualClock, FiresInDeadlineOrder) {
  asio::io_context ctx;
  ManualClock clock;
  std::vector<std::string> log;
  auto sleeper = [](ManualClock& c, std::uint64_t ms, std::vector<std::string>* out, std::string name) -> asio::awaitable<void> {
    co_await sleep_ms(c, ms);
    out->push_back(name);
  };
  // Started out of deadline order: 30, 10, 20 ms.
  start(ctx, sleeper(clock, 30, &log, "c"));
  start(ctx, sleeper(clock, 10, &log, "a"));
  start(ctx, sleeper(clock, 20, &log, "b"));
  drain(ctx);
  clock.advance(15ms);
  drain(ctx);
  // At 15 ms only the 10 ms sleep is due.
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  clock.advance(1h);
  drain(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Broadcast, LaggingReceiverIsToldExactlyHowManyItMissed) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag report
  };
  // missed is sent minus capacity when positive: capacity 4 and 5 sent gives 1, 10 sent gives 6;
  // capacity 1 and 7 sent gives 6; capacity 128 and 300 sent gives 172.
  const Case cases[] = {{4, 3, 0}, {4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 7, 6}, {128, 300, 172}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " sent " + std::to_string(c.sent));
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    auto first = rx.try_recv();
    int expected_next = 0;
    if (c.missed > 0) {
      ASSERT_TRUE(first.lagged());
      EXPECT_EQ(first.missed, c.missed);
      // Items are numbered from 0, so after skipping missed items the next is missed itself.
      expected_next = static_cast<int>(c.missed);
      first = rx.try_recv();
    }
    for (int i = expected_next; i < c.sent; ++i) {
      ASSERT_TRUE(first.has_item());
      EXPECT_EQ(*first.item, i);
      first = rx.try_recv();
    }
    // With every item taken but the sender open, the result is empty, not closed.
    EXPECT_TRUE(first.empty());
    tx.close();
    EXPECT_TRUE(rx.try_recv().closed());
  }
}

TEST(Broadcast, EveryReceiverSeesItemsSentAfterItSubscribed) {
  auto [tx, rx1] = broadcast<std::string>(8);
  tx.send("early");
  // A receiver subscribed now gets only later items; rx1 still has "early".
  auto rx2 = tx.subscribe();
  tx.send("late");
  EXPECT_EQ(*rx1.try_recv().item, "early");
  EXPECT_EQ(*rx1.try_recv().item, "late");
  EXPECT_EQ(*rx2.try_recv().item, "late");
  EXPECT_TRUE(rx2.try_recv().empty());
}

asio::awaitable<void> collect_broadcast(BroadcastReceiver<int> rx, std::vector<std::string>* log) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed()) co_return;
    // A lag entry is logged as "lag" plus the number missed.
    log->push_back(r.lagged() ? "lag" + std::to_string(r.missed) : std::to_string(*r.item));
  }
}

TEST(Broadcast, WaitingReceiverWakesForItemsAndTheEnd) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast<int>(2);
  std::vector<std::string> log;
  auto task = start(ctx, collect_broadcast(std::move(rx), &log));
  drain(ctx);
  tx.send(1);
  drain(ctx);
  tx.send(2);
  tx.send(3);
  tx.send(4);
  // Three sends into two slots while the receiver is not running overflow by one: it reports lag1,
  // then gets 3 and 4.
  drain(ctx);
  tx.close();
  drain(ctx);
  EXPECT_TRUE(task->succeeded());
  EXPECT_EQ(log, (std::vector<std::string>{"1", "lag1", "3", "4"}));
}

asio::awaitable<void> watch_until(WatchReceiver<int> rx, int target, std::vector<int>* seen) {
  for (;;) {
    // Taking the value marks it seen, so changed() waits for the next send.
    int v = rx.borrow_and_update();
    seen->push_back(v);
    // Ends at the target or once the sender has closed.
    if (v >= target || rx.is_closed()) co_return;
    co_await rx.changed();
  }
}

TEST(Watch, ReceiverWakesOnEachChangeAndOnClose) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  std::vector<int> seen;
  auto task = start(ctx, watch_until(rx, 100, &seen));
  drain(ctx);
  tx.send(1);
  drain(ctx);
  tx.send(2);
  drain(ctx);
  // Each send woke the receiver once: the initial 0, then 1 and 2.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(task->done);
  // Closing wakes the receiver, which then sees is_closed and returns.
  tx.close();
  drain(ctx);
  EXPECT_TRUE(task->succeeded());
}

TEST(CancelSignal, RaisedOnTrueAtFirstLookAnyChangeOrDrop) {
  {
    auto [signal, token] = cancel_signal();
    EXPECT_FALSE(token.is_raised());
    // The one watcher is the token returned with the signal.
    EXPECT_EQ(signal.watchers(), 1u);
    signal.raise();
    EXPECT_TRUE(token.is_raised());
    // The token made after the raise reports true on its first look.
    EXPECT_TRUE(signal.token().is_raised()) << "a token made after the raise sees true at first look";
  }
  {
    auto [tx, rx] = watch<bool>(true);
    WatchReceiver<bool> copy = rx;
    tx.send(false);  // a change to false still counts
    // The token is built from a copy made before the send, so it sees that change and reports
    // raised.
    CancelToken token(copy);
    EXPECT_TRUE(token.is_raised());
  }
  {
    std::optional<CancelSignal> signal;
    CancelToken token;
    std::tie(signal.emplace(), token) = cancel_signal();
    signal.reset();
    // Dropping the signal counts as raising it.
    EXPECT_TRUE(token.is_raised());
  }
}

asio::awaitable<void> await_token(CancelToken token) { co_await token.wait(); }

TEST(CancelSignal, WaitEndsWhenTheSignalIsDropped) {
  asio::io_context ctx;
  std::optional<CancelSignal> signal;
  CancelToken token;
  std::tie(signal.emplace(), token) = cancel_signal();
  auto task = start(ctx, await_token(token));
  drain(ctx);
  EXPECT_FALSE(task->done);
  signal.reset();
  drain(ctx);
  // The wait ends when the signal is dropped, without any raise.
  EXPECT_TRUE(task->succeeded());
}

}  // namespace
}  // namespace ring::async

namespace ring::async {
namespace {

asio::awaitable<void> append_locked(AsyncLocked<std::vector<int>>* cell, int v, ManualClock& clock) {
  auto guard = co_await cell->lock();
  guard->push_back(v);
  // The second push after resuming shows whether another holder got in between.
  co_await sleep_ms(clock, 1);  // still holding the value
  guard->push_back(-v);
}

TEST(AsyncLocked, GivesTheValueToOneHolderAtATime) {
  asio::io_context ctx;
  ManualClock clock;
  AsyncLocked<std::vector<int>> cell;
  start(ctx, append_locked(&cell, 1, clock));
  start(ctx, append_locked(&cell, 2, clock));
  while (clock.advance_to_next() || drain(ctx) > 0) {
  }
  auto g = cell.try_lock();
  ASSERT_TRUE(g);
  // Pairs stay together (1, -1, then 2, -2), so the holders never overlapped.
  EXPECT_EQ(**g, (std::vector<int>{1, -1, 2, -2}));
}

asio::awaitable<void> within(ManualClock& clock, OneShotReceiver<int>* rx, std::optional<bool>* out) {
  *out = co_await finishes_within(clock, std::chrono::seconds(10), rx->wait());
}

// With the send the work finishes before the 10 s limit and the result is true; without it the
// limit passes and the result is false.
TEST(FinishesWithin, TellsWhetherTheWorkBeatTheLimit) {
  for (bool send : {true, false}) {
    asio::io_context ctx;
    ManualClock clock;
    auto [tx, rx] = oneshot<int>();
    std::optional<bool> result;
    start(ctx, within(clock, &rx, &result));
    drain(ctx);
    if (send) tx.send(1);
    // Advances exactly to the limit in both cases, after any send.
    clock.advance(std::chrono::seconds(10));
    drain(ctx);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, send);
  }
}

}  // namespace
}  // namespace ring::async

namespace ring::async {
namespace {

asio::awaitable<void> race_two_forever(ManualClock& clock) {
  co_await race(sleep_forever(clock), sleep_ms(clock, 1'000'000));
}

TEST(Race, CancellingTheRaceEndsEveryBranch) {
  asio::io_context ctx;
  ManualClock clock;
  auto task = start(ctx, race_two_forever(clock));
  drain(ctx);
  // Both branches' sleeps are pending.
  EXPECT_EQ(clock.pending(), 2u);
  task->abort();
  drain(ctx);
  EXPECT_TRUE(task->failed());
  // Aborting the race cancelled both branches and cleared both timers.
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace ring::async
