// Starting tasks and yielding.
//
// - `spawn(ex, task)`: starts a detached task. It is posted first, so it never runs inline in the
//   caller (a listener may spawn without the task running under the listener's locks), and it
//   runs on a strand of its own made from `ex`. Exceptions that end a detached task (for
//   instance the cancellation at shut-down) are swallowed: tasks report failures as values.
// - `spawn_abortable(ex, task)`: the same, with a `TaskHandle` to abort it. Dropping the handle
//   detaches the task; `abort` cancels it at its next wait.
// - `yield_now()`: lets the executor run other work once, then continues.
// - `LiveExecutor`: an executor for objects that start background work from their destructors;
//   such an object may outlive the runtime.
//
// Once the runtime has shut down, a spawn drops its task (the unstarted coroutine is destroyed
// in the caller) and `abort` does nothing: the task's frame is destroyed with the runtime. A
// handle may outlive the runtime.
//
// Write tasks as coroutine functions taking their parameters by value: a coroutine lambda with
// captures dangles once the lambda object is gone.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-core/src/async/detail/context_life.h"

namespace ring::async {

namespace detail {
struct TaskRunner;
}  // namespace detail

class TaskHandle {
 public:
  struct State {
    std::shared_ptr<detail::ContextLife> life;  // of the task's runtime
    std::weak_ptr<detail::TaskRunner> runner;   // while the task (or its start) is queued or runs
    asio::cancellation_signal signal;           // emitted on the task's strand only
    bool started = false;                       // touched on the strand only
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Cancels the task at its next wait (or keeps it from starting). Safe from any thread, and
  // after the runtime is gone (the task went with it).
  void abort();

  // The task has ended (finished, failed, aborted, or gone with the runtime).
  bool finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

// The runtime's side of an abortable task: its strand. Only work queued on the runtime holds it
// (the start, the task's completion, a posted abort), so the strand never outlives the runtime.
// It marks the task finished when it goes.
struct TaskRunner {
  TaskRunner(asio::any_io_executor e, std::shared_ptr<TaskHandle::State> s) : ex(std::move(e)), st(std::move(s)) {}
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner() { st->finished.store(true, std::memory_order_release); }

  asio::any_io_executor ex;
  std::shared_ptr<TaskHandle::State> st;
};

// Counts the caller in flight on the executor's runtime; false (the work is to be dropped) once
// the runtime has shut down. Executors without a tracked context always pass.
inline bool enter_runtime(const std::shared_ptr<ContextLife>& life, InFlight& in_flight) {
  if (!life) return true;
  if (!life->enter()) return false;
  in_flight = InFlight(life.get());
  return true;
}

}  // namespace detail

inline void TaskHandle::abort() {
  if (!state_) return;
  state_->aborted.store(true, std::memory_order_release);
  detail::InFlight in_flight;
  if (!detail::enter_runtime(state_->life, in_flight)) return;
  std::shared_ptr<detail::TaskRunner> runner = state_->runner.lock();
  if (!runner) return;  // ended already
  asio::any_io_executor ex = runner->ex;
  asio::post(ex, [runner = std::move(runner)] {
    if (runner->st->started) runner->st->signal.emit(asio::cancellation_type::terminal);
  });
}

template <class Executor>
TaskHandle spawn_abortable(const Executor& ex, asio::awaitable<void> task) {
  auto st = std::make_shared<TaskHandle::State>();
  st->life = detail::executor_life(ex);
  detail::InFlight in_flight;
  if (!detail::enter_runtime(st->life, in_flight)) {
    st->finished.store(true, std::memory_order_release);
    return TaskHandle(st);
  }
  auto runner = std::make_shared<detail::TaskRunner>(asio::make_strand(asio::any_io_executor(ex)), st);
  st->runner = runner;
  asio::any_io_executor strand = runner->ex;
  asio::post(strand, [runner = std::move(runner), task = std::move(task)]() mutable {
    TaskHandle::State& s = *runner->st;
    if (s.aborted.load(std::memory_order_acquire)) return;
    s.started = true;
    asio::any_io_executor on = runner->ex;
    asio::co_spawn(on, std::move(task),
                   asio::bind_cancellation_slot(s.signal.slot(), [runner = std::move(runner)](std::exception_ptr) {}));
  });
  return TaskHandle(st);
}

template <class Executor>
void spawn(const Executor& ex, asio::awaitable<void> task) {
  std::shared_ptr<detail::ContextLife> life = detail::executor_life(ex);
  detail::InFlight in_flight;
  if (!detail::enter_runtime(life, in_flight)) return;
  asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(ex));
  asio::post(strand, [strand, task = std::move(task)]() mutable {
    asio::co_spawn(strand, std::move(task), [](std::exception_ptr) {});
  });
}

// An executor kept for a later spawn by an object that may outlive its runtime (a link object
// that releases the link in the background when it is dropped). The executor itself is kept in
// the runtime's registry, so it never outlives the runtime; once the runtime has shut down,
// `spawn` drops its task and `get` gives nothing. Copies share one entry.
class LiveExecutor {
 public:
  LiveExecutor() = default;
  // `ex`'s runtime must be alive (or shut down: the result is then empty).
  explicit LiveExecutor(const asio::any_io_executor& ex);

  // The executor, or nothing (an empty executor) once its runtime has shut down. The copy is
  // the caller's: use it only while the runtime is known to run (on one of its tasks).
  asio::any_io_executor get() const;
  bool alive() const;
  explicit operator bool() const noexcept { return entry_ != nullptr; }

  // As async::spawn; false (the task is dropped) once the runtime has shut down.
  bool spawn(asio::awaitable<void> task) const;
  // As async::spawn_abortable; the handle is finished at once when the runtime has shut down.
  TaskHandle spawn_abortable(asio::awaitable<void> task) const;

 private:
  struct Kept final : detail::PendingOp {
    explicit Kept(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
  };
  struct Entry {
    std::shared_ptr<detail::ContextLife> life;
    std::uint64_t id = 0;
    ~Entry();
  };

  // Copies the executor out and counts the caller in flight; nothing once shut down.
  bool acquire(asio::any_io_executor& out, detail::InFlight& in_flight) const;

  std::shared_ptr<Entry> entry_;
};

inline LiveExecutor::Entry::~Entry() {
  if (id == 0) return;
  if (auto op = life->take(id)) {
    detail::InFlight in_flight(life.get());
    op.reset();
  }
}

inline LiveExecutor::LiveExecutor(const asio::any_io_executor& ex) {
  if (!ex) return;
  auto entry = std::make_shared<Entry>();
  entry->life = detail::executor_life(ex);
  if (!entry->life) return;
  entry->id = entry->life->keep(std::make_unique<Kept>(ex));
  entry_ = std::move(entry);
}

inline bool LiveExecutor::acquire(asio::any_io_executor& out, detail::InFlight& in_flight) const {
  if (!entry_ || entry_->id == 0) return false;
  const bool found = entry_->life->visit(entry_->id, [&out](detail::PendingOp& op) { out = static_cast<Kept&>(op).ex; });
  if (found) in_flight = detail::InFlight(entry_->life.get());
  return found;
}

inline asio::any_io_executor LiveExecutor::get() const {
  detail::InFlight in_flight;  // declared first: the copy of the executor goes while still in flight
  asio::any_io_executor ex;
  acquire(ex, in_flight);
  return ex;
}

inline bool LiveExecutor::alive() const { return entry_ && entry_->id != 0 && !entry_->life->closed(); }

inline bool LiveExecutor::spawn(asio::awaitable<void> task) const {
  detail::InFlight in_flight;  // declared first: the copy of the executor goes while still in flight
  asio::any_io_executor ex;
  if (!acquire(ex, in_flight)) return false;
  async::spawn(ex, std::move(task));
  return true;
}

inline TaskHandle LiveExecutor::spawn_abortable(asio::awaitable<void> task) const {
  detail::InFlight in_flight;  // declared first: the copy of the executor goes while still in flight
  asio::any_io_executor ex;
  if (!acquire(ex, in_flight)) {
    auto st = std::make_shared<TaskHandle::State>();
    st->finished.store(true, std::memory_order_release);
    return TaskHandle(st);
  }
  return async::spawn_abortable(ex, std::move(task));
}

// Lets the executor run what is queued, then continues (on the same executor).
inline asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace ring::async
