// Starting tasks and yielding.
//
// - `spawn(ex, task)`: starts a detached task. It is posted first, so it never runs inline in the
//   caller (a listener may spawn without the task running under the listener's locks), and it
//   runs on a strand of its own made from `ex`. Exceptions that end a detached task (for
//   instance the cancellation at shut-down) are swallowed: tasks report failures as values.
// - `spawn_abortable(ex, task)`: the same, with a `TaskHandle` to abort it. Dropping the handle
//   detaches the task; `abort` cancels it at its next wait.
// - `yield_now()`: lets the executor run other work once, then continues.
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

namespace ring::async {

class TaskHandle {
 public:
  struct State {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;  // the task's strand
    asio::cancellation_signal signal;
    bool started = false;  // touched on the strand only
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Cancels the task at its next wait (or keeps it from starting). Safe from any thread.
  void abort() {
    if (!state_) return;
    auto st = state_;
    st->aborted.store(true, std::memory_order_release);
    asio::post(st->ex, [st] {
      if (st->started) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // The task has ended (finished, failed or aborted).
  bool finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

template <class Executor>
TaskHandle spawn_abortable(const Executor& ex, asio::awaitable<void> task) {
  asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(ex));
  auto st = std::make_shared<TaskHandle::State>(strand);
  asio::post(strand, [st, task = std::move(task)]() mutable {
    if (st->aborted.load(std::memory_order_acquire)) {
      st->finished.store(true, std::memory_order_release);
      return;
    }
    st->started = true;
    asio::co_spawn(st->ex, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {
                     st->finished.store(true, std::memory_order_release);
                   }));
  });
  return TaskHandle(st);
}

template <class Executor>
void spawn(const Executor& ex, asio::awaitable<void> task) {
  asio::any_io_executor strand = asio::make_strand(asio::any_io_executor(ex));
  asio::post(strand, [strand, task = std::move(task)]() mutable {
    asio::co_spawn(strand, std::move(task), [](std::exception_ptr) {});
  });
}

// Lets the executor run what is queued, then continues (on the same executor).
inline asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace ring::async
