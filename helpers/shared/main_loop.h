// The main loop of a long-running helper program: a queue of work that runs on the thread that
// calls run(), with thread-safe posting, cancellable delayed work and a stop that may come from
// any thread or from a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ring::helpers {

// A handle on delayed work; cancelling it before it runs keeps it from running. Thread-safe.
class WorkItem {
 public:
  WorkItem() = default;
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return cancelled_ && cancelled_->load(); }
  explicit operator bool() const { return cancelled_ != nullptr; }

 private:
  friend class MainLoop;
  explicit WorkItem(std::shared_ptr<std::atomic<bool>> flag) : cancelled_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // `now` gives the time that delayed work is measured against (a manual clock in tests).
  explicit MainLoop(std::function<Clock::time_point()> now = &Clock::now);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues work to run on the loop's thread, after the work queued before it. Any thread.
  void post(Task task);
  // Queues work to run once `delay` has passed; work due at the same time runs in posting order.
  WorkItem postDelayed(std::chrono::milliseconds delay, Task task);

  // Asks the loop to stop. Any thread, and safe inside a signal handler. The request is kept:
  // run() returns after the task in progress, and at once when it is called after the request.
  void stop() noexcept;
  bool stopRequested() const noexcept { return stop_.load(); }

  // Runs queued and delayed work until stop() is asked for.
  void run();
  // Runs the work that is due now, without waiting; returns how many tasks ran. Stops early
  // when stop() is asked for.
  std::size_t runReady();

 private:
  struct Timer {
    Clock::time_point due;
    std::uint64_t seq;
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  void wake() const noexcept;
  void drainWakeups() const noexcept;

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::vector<Task> queue_;
  std::vector<Timer> timers_;  // a heap ordered by (due, seq)
  std::uint64_t nextSeq_ = 0;
  std::atomic<bool> stop_{false};
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
};

// The SIGTERM handler: asks the loop given to installSigtermHandler to stop, as "shutdown" does.
extern "C" void sigtermHandler(int signal);
// Installs sigtermHandler for SIGTERM, stopping `loop`. The loop must live until the process ends.
void installSigtermHandler(MainLoop& loop);

}  // namespace ring::helpers
