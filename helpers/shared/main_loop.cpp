/*
 * Runs posted and delayed tasks on the thread that calls run(), with one mutex guarding both the
 * plain queue and a heap of timers. post and postDelayed add work under the lock, then write a
 * byte to a non-blocking pipe; run drains that pipe, runs a batch through runReady, and polls the
 * pipe until the earliest timer is due. runReady moves due timers into the plain queue, wrapped so
 * that a flag set through WorkItem::cancel skips them. stop sets an atomic flag and wakes the
 * pipe, and the SIGTERM handler reaches the loop through a global atomic pointer.
 */
#include "helpers/shared/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ring::helpers {

namespace {

bool timerLater(const auto& a, const auto& b) {
  // As a "greater" order for std::push_heap and std::pop_heap, this keeps the earliest timer at
  // front(); two timers due together with seq 3 and 4 come out 3 first.
  return a.due != b.due ? a.due > b.due : a.seq > b.seq;  // min-heap on (due, seq)
}

std::atomic<MainLoop*> g_sigtermLoop{nullptr};

}  // namespace

MainLoop::MainLoop(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  int fds[2];
  // If pipe2 fails, both descriptors stay -1. wake() then does nothing, and run() falls back to
  // sleeping 1 ms between checks.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

MainLoop::~MainLoop() {
  MainLoop* self = this;
  // Clears the signal pointer only if it still names this loop, so a handler installed for another
  // loop keeps its target.
  g_sigtermLoop.compare_exchange_strong(self, nullptr);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void MainLoop::wake() const noexcept {
  if (wakeWrite_ < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up; the result does not matter.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
}

void MainLoop::drainWakeups() const noexcept {
  if (wakeRead_ < 0) return;
  char buffer[256];
  // The read end is non-blocking, so this stops once the pipe is empty; any number of pending wake
  // bytes collapse into one pass.
  while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
  }
}

void MainLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake();
}

WorkItem MainLoop::postDelayed(std::chrono::milliseconds delay, Task task) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    // seq breaks ties between equal due times, so timers due together run in posting order.
    timers_.push_back(Timer{now_() + delay, nextSeq_++, std::move(task), flag});
    std::push_heap(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return timerLater(a, b); });
  }
  wake();
  return WorkItem(std::move(flag));
}

void MainLoop::stop() noexcept {
  stop_.store(true);
  wake();
}

std::size_t MainLoop::runReady() {
  std::size_t ran = 0;
  // Work posted while this batch runs waits for the next round, so a task that posts itself
  // again cannot starve the rest.
  std::vector<Task> batch;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    // Timers are moved to the back of the queue, after tasks posted directly, and the cancelled
    // flag is checked when the task runs, not here.
    while (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return timerLater(a, b); });
      Timer timer = std::move(timers_.back());
      timers_.pop_back();
      queue_.push_back([task = std::move(timer.task), cancelled = std::move(timer.cancelled)] {
        if (!cancelled->load()) task();
      });
    }
    batch.swap(queue_);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (stop_.load()) {
      // Keep the rest for a later run, ahead of anything posted meanwhile.
      std::lock_guard lock(mutex_);
      queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
                    std::make_move_iterator(batch.end()));
      break;
    }
    batch[i]();
    ++ran;
  }
  return ran;
}

void MainLoop::run() {
  while (!stop_.load()) {
    drainWakeups();
    runReady();
    if (stop_.load()) break;
    int timeoutMs = -1;
    {
      std::lock_guard lock(mutex_);
      // Tasks posted during the batch skip the poll and run at once.
      if (!queue_.empty()) continue;
      if (!timers_.empty()) {
        const auto wait = timers_.front().due - now_();
        // Rounding up keeps poll from returning just before the due time; for example, 2.3 ms left
        // waits 3 ms. Overdue timers clamp to 0, and a 60 s cap bounds any single wait.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      }
    }
    if (wakeRead_ < 0) {
      // No wake-up pipe: poll the queue now and then.
      ::usleep(1000);
      continue;
    }
    pollfd pfd{wakeRead_, POLLIN, 0};
    ::poll(&pfd, 1, timeoutMs);
  }
}

extern "C" void sigtermHandler(int) {
  // Does only an atomic load and stop(), which is an atomic store plus a write() to the pipe.
  if (MainLoop* loop = g_sigtermLoop.load()) loop->stop();
}

void installSigtermHandler(MainLoop& loop) {
  g_sigtermLoop.store(&loop);
  struct sigaction action {};
  action.sa_handler = &sigtermHandler;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls the signal interrupts instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace ring::helpers
