// Teardown order: the runtime shuts down (and is destroyed) while kit objects, task handles and
// executors kept by other objects live on; completing their waits afterwards must touch nothing
// of the runtime. Run under AddressSanitizer and ThreadSanitizer in CI (label `concurrency`).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>

#include "ring-core/src/async/kit.h"
#include "ring-core/tests/support/async_test.h"

namespace ring::async {
namespace {

using Probe = std::shared_ptr<int>;

// Asks the runtime's executor for its execution context and hands that to detail::context_life.
// The shared pointer lets a test keep reading kept() across the runtime's shutdown.
std::shared_ptr<detail::ContextLife> life_of(Runtime& rt) {
  return detail::context_life(asio::query(rt.executor(), asio::execution::context));
}

// Waits (ctest's time-out ends a hang) until `done`.
template <class F>
void wait_until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// ---- one waiting task per kit object, completed after the runtime ends ----

asio::awaitable<void> wait_lock(std::shared_ptr<AsyncMutex> mutex, Probe) { auto guard = co_await mutex->lock(); }
// Each waiter takes its kit object by value and an unnamed Probe. The suspended frame holds that
// Probe copy, so probe.use_count() above 1 means a waiting frame is still alive.
asio::awaitable<void> wait_oneshot(OneShotReceiver<int> rx, Probe) { co_await rx.wait(); }
asio::awaitable<void> wait_watch(WatchReceiver<int> rx, Probe) { co_await rx.changed(); }
asio::awaitable<void> wait_broadcast(BroadcastReceiver<int> rx, Probe) { (void)co_await rx.recv(); }
asio::awaitable<void> wait_cancel(CancelToken token, Probe) { co_await token.wait(); }

// One kit scenario: waiter builds the waiting coroutine, complete wakes it afterwards, and settled
// returns a message naming whatever was left behind, or the empty string.
struct Subject {
  std::function<asio::awaitable<void>(Probe)> waiter;
  std::function<void()> complete;                 // from the test thread, after the runtime ended
  std::function<std::string()> settled = [] { return std::string(); };  // "" when in order
};

// The name becomes the test-name prefix. make builds fresh objects each time it is called, so
// parameterised runs share nothing.
struct KitCase {
  const char* name;
  std::function<Subject()> make;
};

// Within each case the lambdas capture the same shared kit objects, so complete reaches the very
// channel the waiter waits on.
const KitCase kKitCases[] = {
    {"AsyncMutex",
     [] {
       auto mutex = std::make_shared<AsyncMutex>();
       // try_lock succeeds because the mutex is new. Keeping its guard in a shared optional holds
       // the lock, so wait_lock must wait, and complete can drop the guard later.
       auto held = std::make_shared<std::optional<AsyncMutexGuard>>(mutex->try_lock());
       return Subject{[mutex](Probe p) { return wait_lock(mutex, std::move(p)); },
                      // The hand-over to the abandoned waiter is dropped, and with it the lock.
                      [held] { held->reset(); },
                      [mutex] {
                        // After completion, a lock still held or a waiter still queued means the
                        // hand-over to the destroyed frame kept the lock.
                        return mutex->is_locked() || mutex->waiting() != 0 ? std::string("lock leaked")
                                                                           : std::string();
                      }};
     }},
    {"OneShot",
     [] {
       auto [tx, rx] = oneshot<int>();
       auto sender = std::make_shared<OneShotSender<int>>(std::move(tx));
       auto receiver = std::make_shared<OneShotReceiver<int>>(std::move(rx));
       // The receiver is moved out of its shared holder into the coroutine, leaving a moved-from
       // object behind, so waiter is meant to be called once per Subject.
       return Subject{[receiver](Probe p) { return wait_oneshot(std::move(*receiver), std::move(p)); },
                      [sender] { sender->send(7); }};
     }},
    {"OneShotSenderDropped",
     [] {
       auto [tx, rx] = oneshot<int>();
       // The sender sits in an optional so that complete ends the wait by dropping the sender,
       // without sending anything.
       auto sender = std::make_shared<std::optional<OneShotSender<int>>>(std::move(tx));
       auto receiver = std::make_shared<OneShotReceiver<int>>(std::move(rx));
       return Subject{[receiver](Probe p) { return wait_oneshot(std::move(*receiver), std::move(p)); },
                      [sender] { sender->reset(); }};
     }},
    {"Watch",
     [] {
       auto [tx, rx] = watch<int>(0);
       auto sender = std::make_shared<WatchSender<int>>(std::move(tx));
       auto receiver = std::make_shared<WatchReceiver<int>>(std::move(rx));
       return Subject{[receiver](Probe p) { return wait_watch(std::move(*receiver), std::move(p)); },
                      [sender] { sender->send(1); },
                      [sender] {
                        // A non-zero receiver count means the receiver moved into the frame was
                        // not destroyed along with the frame.
                        return sender->receiver_count() != 0 ? std::string("the frame's receiver lives on")
                                                             : std::string();
                      }};
     }},
    {"Broadcast",
     [] {
       auto [tx, rx] = broadcast<int>(4);
       auto sender = std::make_shared<BroadcastSender<int>>(std::move(tx));
       auto receiver = std::make_shared<BroadcastReceiver<int>>(std::move(rx));
       return Subject{[receiver](Probe p) { return wait_broadcast(std::move(*receiver), std::move(p)); },
                      [sender] {
                        // Both the send and the close happen after the frame is gone, so neither
                        // may reach the runtime.
                        sender->send(1);
                        sender->close();
                      }};
     }},
    {"CancelSignal",
     [] {
       auto [signal, token] = cancel_signal();
       auto raised = std::make_shared<CancelSignal>(std::move(signal));
       auto waiting = std::make_shared<CancelToken>(std::move(token));
       return Subject{[waiting](Probe p) { return wait_cancel(std::move(*waiting), std::move(p)); },
                      [raised] { raised->raise(); }};
     }},
};

// The two ways the runtime can end before complete runs.
enum class End { ShutDown, Destroyed };

class KitWaitAfterRuntime : public ::testing::TestWithParam<std::tuple<KitCase, End>> {};

TEST_P(KitWaitAfterRuntime, CompletesWithoutTouchingTheRuntime) {
  const auto& [kit, end] = GetParam();
  Subject subject = kit.make();
  // A fresh runtime per run, created after the Subject, so the kit objects outlive it in both
  // branches.
  auto rt = std::make_unique<Runtime>(Runtime::Options{2, 1});
  auto life = life_of(*rt);
  Probe probe = std::make_shared<int>(0);
  rt->spawn(subject.waiter(probe));
  // Once kept() reaches 1 the waiter has suspended. The Probe count of 2 is the test's copy plus
  // the frame's copy.
  wait_until([&] { return life->kept() == 1; });  // the wait is kept by the runtime
  EXPECT_EQ(probe.use_count(), 2);

  // ShutDown checks that shutdown alone drops the abandoned wait before anything completes.
  // Destroyed completes only after the runtime object is gone.
  if (end == End::ShutDown) {
    rt->shutdown();
    EXPECT_TRUE(rt->is_shut_down());
    EXPECT_EQ(life->kept(), 0u);  // the abandoned wait went with the shutdown
    subject.complete();
    rt.reset();
  } else {
    rt.reset();
    subject.complete();
  }
  // In both orders, a count of 1 shows the frame was destroyed and did not linger in some queue.
  EXPECT_EQ(probe.use_count(), 1) << "the waiting frame was not destroyed with the runtime";
  EXPECT_EQ(subject.settled(), "");
}

// Produces names such as AsyncMutex_AfterShutdown, one test for each case and ending pair.
INSTANTIATE_TEST_SUITE_P(Kit, KitWaitAfterRuntime,
                         ::testing::Combine(::testing::ValuesIn(kKitCases),
                                            ::testing::Values(End::ShutDown, End::Destroyed)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == End::ShutDown ? "_AfterShutdown" : "_AfterDestruction");
                         });

// A frame destroyed with the runtime completes other waits in its clean-up (a guard it held, a
// sender it owned): those completions find the runtime closed.
asio::awaitable<void> hold_then_wait(std::shared_ptr<AsyncMutex> mutex, OneShotSender<int> owned,
                                     WatchReceiver<int> rx, Probe) {
  // The guard and the owned sender stay alive across a wait that never completes. Destroying the
  // frame is the only thing that releases them.
  auto guard = co_await mutex->lock();
  co_await rx.changed();  // never comes
}

// Destroying the first frame runs its guard's and sender's destructors, and these wake the other
// two waits while the runtime is being torn down.
TEST(KitTeardown, CleanUpOfDestroyedFramesCompletesOtherWaits) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto [tx, rx] = oneshot<int>();
  auto [never_tx, never_rx] = watch<int>(0);
  auto rt = std::make_unique<Runtime>(Runtime::Options{2, 1});
  auto life = life_of(*rt);
  Probe probe = std::make_shared<int>(0);
  rt->spawn(hold_then_wait(mutex, std::move(tx), never_rx, probe));
  // Waiting for the lock as well guarantees the second task queues behind the guard rather than
  // taking the lock.
  wait_until([&] { return life->kept() == 1 && mutex->is_locked(); });
  rt->spawn(wait_lock(mutex, probe));   // waits for the guard the first task holds
  rt->spawn(wait_oneshot(std::move(rx), probe));  // waits for the sender the first task owns
  // All three tasks are suspended, so rt.reset() destroys them mid-wait.
  wait_until([&] { return life->kept() == 3; });
  rt.reset();
  // All three frames are gone, including the two whose waits the first frame's clean-up completed,
  // and the mutex is neither held nor waited on.
  EXPECT_EQ(probe.use_count(), 1);
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_EQ(mutex->waiting(), 0u);
}

// ---- spawning, aborting and kept executors after the end ----

asio::awaitable<void> park(Probe, std::shared_ptr<std::atomic<bool>> ran) {
  // Set before suspending, so the test knows the frame has started running.
  ran->store(true);
  co_await sleep_forever(steady_clock());
}

TEST(KitTeardown, SpawnsAfterShutdownAreDroppedAndHandlesOutliveTheRuntime) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{2, 1});
  Probe probe = std::make_shared<int>(0);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  TaskHandle parked = rt->spawn_abortable(park(probe, ran));
  wait_until([&] { return ran->load(); });
  // The task is still parked, so its handle reports it unfinished.
  EXPECT_FALSE(parked.finished());

  rt->shutdown();
  auto late_ran = std::make_shared<std::atomic<bool>>(false);
  Probe late = std::make_shared<int>(0);
  // After shutdown both spawn forms drop the coroutine at once. late's count of 1 shows neither
  // frame was kept.
  rt->spawn(park(late, late_ran));
  TaskHandle late_handle = rt->spawn_abortable(park(late, late_ran));
  EXPECT_EQ(late.use_count(), 1) << "a task spawned after shutdown was kept";
  EXPECT_TRUE(late_handle.finished());
  // Aborting a handle that is already finished must not fail.
  late_handle.abort();

  rt.reset();
  EXPECT_EQ(probe.use_count(), 1);
  EXPECT_TRUE(parked.finished());  // it went with the runtime
  // The handle outlives the runtime, and abort is called with no executor left to post to.
  parked.abort();                  // nothing left to post to
  EXPECT_FALSE(late_ran->load());
}

TEST(KitTeardown, LiveExecutorSpawnsOnlyWhileTheRuntimeRuns) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{2, 1});
  LiveExecutor plain(rt->executor());
  LiveExecutor strand(rt->make_strand());  // a strand must not outlive the runtime's services
  // The copy follows the strand's liveness, as copy.get() shows after shutdown.
  LiveExecutor copy = strand;
  EXPECT_TRUE(plain.alive());
  EXPECT_TRUE(static_cast<bool>(plain.get()));

  std::promise<void> started;
  auto signal = [](std::promise<void>* p) -> asio::awaitable<void> {
    p->set_value();
    co_return;
  };
  // spawn reports acceptance. Waiting on the future proves the coroutine really ran on the strand
  // before shutdown.
  EXPECT_TRUE(strand.spawn(signal(&started)));
  started.get_future().wait();

  rt->shutdown();
  Probe probe = std::make_shared<int>(0);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // After shutdown the executors report dead, get() is empty, spawn refuses, and spawn_abortable
  // returns a handle that is already finished.
  EXPECT_FALSE(plain.alive());
  EXPECT_FALSE(static_cast<bool>(copy.get()));
  EXPECT_FALSE(plain.spawn(park(probe, ran)));
  EXPECT_TRUE(copy.spawn_abortable(park(probe, ran)).finished());
  EXPECT_EQ(probe.use_count(), 1);
  rt.reset();
  // The strand kept past rt.reset() still refuses spawns. ran staying false shows no parked
  // coroutine ever ran.
  EXPECT_FALSE(strand.spawn(park(probe, ran)));
  EXPECT_FALSE(ran->load());
}

// A bare io_context (as the single-threaded tests use) closes at its own destruction.
TEST(KitTeardown, BareContextDestroyedBeforeTheKitObjects) {
  // Held in a unique_ptr so the context can be destroyed while the kit objects it ran remain
  // alive.
  auto ctx = std::make_unique<asio::io_context>();
  auto mutex = std::make_shared<AsyncMutex>();
  std::optional<AsyncMutexGuard> held = mutex->try_lock();
  auto [tx, rx] = watch<int>(0);
  Probe probe = std::make_shared<int>(0);
  auto a = test::start(*ctx, wait_lock(mutex, probe));
  auto b = test::start(*ctx, wait_watch(rx, probe));
  test::drain(*ctx);
  // The drained context has queued the lock waiter behind the held guard.
  EXPECT_EQ(mutex->waiting(), 1u);
  LiveExecutor kept(ctx->get_executor());
  // Destroying the context destroys both suspended frames, and the probe count drops back to 1.
  // The later guard release and send then have no frame and no context to resume.
  ctx.reset();
  EXPECT_EQ(probe.use_count(), 1);
  held.reset();
  tx.send(1);
  // With its only waiter gone, the released lock stays free rather than passing to a dead waiter.
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_FALSE(kept.alive());
  EXPECT_FALSE(a->done);
  EXPECT_FALSE(b->done);
}

// ---- completions from another thread race the runtime's end ----

asio::awaitable<void> follow(WatchReceiver<int> rx, std::shared_ptr<AsyncMutex> mutex, Probe) {
  // Loops until the channel is closed with no unseen value. Each change takes the mutex and yields
  // while holding it, so twelve followers keep the lock moving between threads.
  for (;;) {
    co_await rx.changed();
    if (rx.is_closed() && !rx.has_changed()) co_return;
    rx.mark_seen();
    auto guard = co_await mutex->lock();
    co_await yield_now();
  }
}

TEST(KitTeardown, CompletionsFromAnotherThreadRaceTheRuntimesEnd) {
  // Repeated rounds vary where the teardown lands. The send threshold grows by 10 per round, so
  // round 0 waits for more than 50 sends and round 29 for more than 340.
  for (int round = 0; round < 30; ++round) {
    auto [tx, rx] = watch<int>(0);
    auto mutex = std::make_shared<AsyncMutex>();
    auto rt = std::make_unique<Runtime>(Runtime::Options{3, 1});
    Probe probe = std::make_shared<int>(0);
    for (int t = 0; t < 12; ++t) rt->spawn(follow(rx, mutex, probe));
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    // The thread owns the sender and keeps sending and briefly taking the lock until stop is set,
    // so its completions race the teardown.
    std::thread sender([&, tx = std::move(tx)]() mutable {
      while (!stop.load()) {
        tx.send(sent.fetch_add(1));
        // The main thread's lock races these: the guard's release hands the lock over.
        if (auto g = mutex->try_lock()) g->unlock();
      }
      // The close comes after the runtime is gone, so it only wakes receivers whose frames have
      // already been destroyed.
      tx.close();
    });
    wait_until([&] { return sent.load() > 50 + round * 10; });
    // stop is set only after the reset, so the sender thread keeps completing waits throughout
    // destruction.
    rt.reset();
    stop.store(true);
    sender.join();
    // After the join, all twelve frames are gone and no lock was left held.
    EXPECT_EQ(probe.use_count(), 1);
    EXPECT_FALSE(mutex->is_locked());
  }
}

}  // namespace
}  // namespace ring::async
