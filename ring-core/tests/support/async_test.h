// Helpers for driving coroutines in tests on a single-threaded io_context, step by step.
//
//   asio::io_context ctx;
//   auto task = ring::test::start(ctx, my_coroutine(...));
//   ring::test::drain(ctx);                 // runs everything that is ready, then returns
//   EXPECT_TRUE(task->done);
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace ring::test {

struct TaskProbe {
  bool done = false;
  std::exception_ptr error;
  asio::cancellation_signal cancel;  // emit on the test thread (the io_context's only thread)

  bool failed() const { return done && error != nullptr; }
  bool succeeded() const { return done && error == nullptr; }
  void abort() { cancel.emit(asio::cancellation_type::terminal); }
};

inline std::shared_ptr<TaskProbe> start(asio::io_context& ctx, asio::awaitable<void> task) {
  auto probe = std::make_shared<TaskProbe>();
  asio::co_spawn(ctx, std::move(task),
                 asio::bind_cancellation_slot(probe->cancel.slot(), [probe](std::exception_ptr e) {
                   probe->done = true;
                   probe->error = e;
                 }));
  return probe;
}

// Runs every handler that is ready (and those they make ready) without blocking.
inline std::size_t drain(asio::io_context& ctx) {
  ctx.restart();
  return ctx.poll();
}

}  // namespace ring::test
