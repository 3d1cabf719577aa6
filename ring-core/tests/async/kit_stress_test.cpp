// The kit under real threads: the runtime's workers, strands per task, and outside threads
// that send. Run under ThreadSanitizer in CI (label `concurrency`).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ring-core/src/async/kit.h"

namespace ring::async {
namespace {

using namespace std::chrono_literals;

// Counts finished tasks; the test waits for all of them (a generous bound only turns a hang into
// a failure, it does not time anything).
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  // Decrements under the mutex so that wait() cannot miss the last call; only the call that brings
  // the count to zero wakes the waiter.
  void done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // Returns false only if 120 s pass with tasks unfinished; the predicate also covers done()
    // having run before wait() started.
    return cv_.wait_for(lock, 120s, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// inside and overlaps are atomics so that a broken exclusion is counted rather than raced on;
// counter is plain, so only the AsyncMutex orders its increments.
struct Shared {
  AsyncMutex mutex;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  long counter = 0;  // guarded by `mutex` only
};

asio::awaitable<void> hammer_mutex(Shared* shared, int rounds, Countdown* done) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await shared->mutex.lock();
    // exchange returns the previous flag, so true means another task was inside the section at the
    // same moment.
    if (shared->inside.exchange(true)) shared->overlaps++;
    ++shared->counter;
    // Suspends while holding the guard, so other tasks, possibly on other workers, try the lock in
    // the middle of the section.
    co_await yield_now();
    shared->inside.store(false);
  }
  done->done();
}

TEST(KitStress, AsyncMutexExcludesAcrossWorkerThreads) {
  Runtime rt(Runtime::Options{4, 1});
  Shared shared;
  constexpr int kTasks = 8, kRounds = 300;
  Countdown done(kTasks);
  for (int t = 0; t < kTasks; ++t) rt.spawn(hammer_mutex(&shared, kRounds, &done));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(shared.overlaps.load(), 0);
  // 8 tasks times 300 rounds: 2400 increments, none lost.
  EXPECT_EQ(shared.counter, kTasks * kRounds);
  // Succeeds only if no guard outlived its task.
  EXPECT_TRUE(shared.mutex.try_lock());
}

// Each round races a lock attempt against a sleep of 0 to 39 microseconds (i % 40), so some
// attempts lose while still queued and some lose just as the lock arrives.
asio::awaitable<void> lock_with_short_timeout(Shared* shared, int rounds, std::atomic<int>* timeouts, Countdown* done) {
  for (int i = 0; i < rounds; ++i) {
    std::optional<AsyncMutexGuard> slot;
    auto take = [](Shared* s, std::optional<AsyncMutexGuard>* out) -> asio::awaitable<void> {
      // The guard lands in the caller's slot, so a won lock stays held after race returns, until
      // slot is destroyed at the end of the round.
      out->emplace(co_await s->mutex.lock());
    };
    std::size_t winner = co_await race(take(shared, &slot), sleep_for(steady_clock(), std::chrono::microseconds(i % 40)));
    if (winner == 1) timeouts->fetch_add(1);
    // Tests slot, not winner, so only a guard actually taken enters the section.
    if (slot) {
      if (shared->inside.exchange(true)) shared->overlaps++;
      ++shared->counter;
      shared->inside.store(false);
    }
  }
  done->done();
}

TEST(KitStress, CancelledLockWaitersNeverLeakTheLock) {
  Runtime rt(Runtime::Options{4, 1});
  Shared shared;
  std::atomic<int> timeouts{0};
  constexpr int kTasks = 6, kRounds = 300;
  Countdown done(kTasks);
  for (int t = 0; t < kTasks; ++t) rt.spawn(lock_with_short_timeout(&shared, kRounds, &timeouts, &done));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(shared.overlaps.load(), 0);
  // No cancelled waiter may remain queued.
  EXPECT_EQ(shared.mutex.waiting(), 0u);
  EXPECT_TRUE(shared.mutex.try_lock()) << "a cancelled waiter kept the lock";
}

asio::awaitable<void> receive_racing_timer(OneShotReceiver<int> rx, int delay_us, std::atomic<long>* sum,
                                           std::atomic<int>* timer_wins, Countdown* done) {
  // Delays of 0 to 29 microseconds (i % 30) let the timer win some races and lose others.
  std::size_t winner = co_await race(rx.wait(), sleep_for(steady_clock(), std::chrono::microseconds(delay_us)));
  if (winner == 1) timer_wins->fetch_add(1);
  // A value that arrived before or while the timer won is still taken here.
  std::optional<int> v = rx.try_take();
  if (!v) v = co_await rx.receive();  // the value comes later; it must still come
  if (v) sum->fetch_add(*v);
  done->done();
}

TEST(KitStress, OneShotValuesSurviveLosingRacesToTimers) {
  Runtime rt(Runtime::Options{4, 1});
  constexpr int kCount = 1500;
  std::atomic<long> sum{0};
  std::atomic<int> timer_wins{0};
  Countdown done(kCount);
  std::vector<OneShotSender<int>> senders;
  senders.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    auto [tx, rx] = oneshot<int>();
    senders.push_back(std::move(tx));
    rt.spawn(receive_racing_timer(std::move(rx), i % 30, &sum, &timer_wins, &done));
  }
  // Sends from a thread outside the runtime, while receivers are racing.
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) senders[i].send(i + 1);
  });
  sender.join();
  ASSERT_TRUE(done.wait());
  // Values 1 to 1500 sum to 1500 * 1501 / 2 = 1125750; one lost value changes the total.
  EXPECT_EQ(sum.load(), static_cast<long>(kCount) * (kCount + 1) / 2);
}

asio::awaitable<void> count_broadcast(BroadcastReceiver<std::uint64_t> rx, std::uint64_t* items, std::uint64_t* missed,
                                      bool* ordered, Countdown* done) {
  std::optional<std::uint64_t> last;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed()) break;
    // A lag result carries only the number of skipped items; no item comes with it.
    if (r.lagged()) {
      *missed += r.missed;
      continue;
    }
    // Values are sent in increasing order, so a repeat or reversal shows a delivery fault.
    if (last && *r.item <= *last) *ordered = false;
    last = *r.item;
    ++*items;
  }
  done->done();
}

TEST(KitStress, BroadcastItemsPlusMissedEqualsSent) {
  Runtime rt(Runtime::Options{3, 1});
  constexpr std::uint64_t kSent = 50000;
  // With 16 slots a fast sender can outrun the receivers, which then see lag reports.
  auto [tx, rx1] = broadcast<std::uint64_t>(16);
  auto rx2 = tx.subscribe();
  std::uint64_t items[2] = {0, 0}, missed[2] = {0, 0};
  bool ordered[2] = {true, true};
  Countdown done(2);
  rt.spawn(count_broadcast(std::move(rx1), &items[0], &missed[0], &ordered[0], &done));
  rt.spawn(count_broadcast(std::move(rx2), &items[1], &missed[1], &ordered[1], &done));
  std::thread sender([tx = std::move(tx)]() mutable {
    for (std::uint64_t i = 0; i < kSent; ++i) tx.send(i);
    // Closing after the last send ends both receivers' loops.
    tx.close();
  });
  sender.join();
  ASSERT_TRUE(done.wait());
  for (int r = 0; r < 2; ++r) {
    // Each sent item is either delivered or counted as missed, never both and never neither.
    EXPECT_EQ(items[r] + missed[r], kSent) << "receiver " << r;
    EXPECT_TRUE(ordered[r]);
  }
}

TEST(KitStress, RunBlockingResumesWithTheResult) {
  Runtime rt(Runtime::Options{2, 2});
  std::atomic<int> result{0};
  Countdown done(1);
  auto body = [](Runtime* r, std::atomic<int>* out, Countdown* d) -> asio::awaitable<void> {
    // value_or(-1) turns a missing result into a value the check rejects.
    auto v = co_await r->run_blocking([] { return 6 * 7; });
    out->store(v.value_or(-1));
    d->done();
  };
  rt.spawn(body(&rt, &result, &done));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(result.load(), 42);
}

}  // namespace
}  // namespace ring::async
