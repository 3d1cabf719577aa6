// DfuSlot under real threads: `cancel_and_wait_idle` racing `release`, round after round. Every
// round must end; a lost wake-up would leave a waiter hanging. Run under ThreadSanitizer in CI
// (label `concurrency`).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ring-core/src/async/kit.h"
#include "ring-core/src/dfu/slot.h"

namespace ring {
namespace {

using namespace std::chrono_literals;

class Latch {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // A generous bound: it only turns a hang into a failure, it times nothing.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

asio::awaitable<void> close_slot(std::shared_ptr<DfuSlot> slot, std::shared_ptr<Latch> done) {
  co_await slot->cancel_and_wait_idle();
  done->set();
}

// A running update: it ends (dropping its lease) once it is cancelled.
asio::awaitable<void> update(DfuLease lease) {
  co_await lease.cancel_receiver().changed();
}

TEST(DfuSlotStress, ReleaseRacingCancelAndWaitIdleAlwaysEnds) {
  async::Runtime rt(async::Runtime::Options{4, 1});
  auto slot = DfuSlot::create();
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    auto lease = slot->try_acquire();
    ASSERT_TRUE(lease.ok()) << "round " << round << ": " << lease.error();
    auto done = std::make_shared<Latch>();
    if (round % 2 == 0) {
      // The update ends on its own, from this thread, while the close starts on a worker.
      rt.spawn(close_slot(slot, done));
      for (int spin = round % 7; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      lease->release();
    } else {
      // The update ends because the close cancelled it (the path of `close`).
      rt.spawn(update(std::move(lease).value()));
      rt.spawn(close_slot(slot, done));
      if (round % 3 == 0) slot->cancel_active();  // the JavaScript thread's clean-up hook
    }
    ASSERT_TRUE(done->wait()) << "round " << round << " never ended";
    EXPECT_FALSE(slot->is_busy());
  }
  rt.shutdown();
}

}  // namespace
}  // namespace ring
