// Runtime: the multi-threaded task runtime of one native module.
//
// One io_context served by N worker threads runs every coroutine and timer; a separate thread
// pool runs blocking work so that it never stalls a worker. Each session's coroutines run on a
// strand (`make_strand`), because Asio's per-operation cancellation is not thread-safe.
//
//   ring::async::Runtime rt;                         // workers start at once
//   rt.spawn(session_task(...));                     // detached, posted first, own strand
//   auto v = co_await rt.run_blocking([] { return read_file(); });   // on the pool
//   rt.shutdown();                                   // or the destructor
//
// The binding layer creates one at module registration and shuts it down in its environment
// clean-up hook; native objects (links, cores, kit objects) may be freed later, by finalisers.
// The teardown order is therefore:
// 1. `shutdown` stops the workers and the pool and joins them, then closes the runtime to late
//    work: from then on a completion of a kit wait (lock, one-shot, watch, broadcast, event
//    queue) is dropped, a spawn drops its task and a task handle's abort does nothing. Waits
//    still pending are abandoned: their handlers are dropped here;
// 2. destroying the runtime destroys the io_context, and with it the frames of the abandoned
//    tasks, whose RAII clean-up runs there (and finds the runtime closed);
// 3. objects freed afterwards touch nothing of the runtime: kit objects drop what they would
//    post, and link objects keep their executor as a `LiveExecutor`.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/detail/context_life.h"
#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/async/spawn.h"

namespace ring::async {

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;    // 0: the number of hardware threads (at least 2)
    std::size_t blocking_threads = 2;  // threads of the blocking pool (at least 1)
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  // A new strand: the executor of one session.
  asio::any_io_executor make_strand() { return asio::make_strand(ctx_.get_executor()); }
  // The timer clock of the runtime (the process's steady clock).
  Clock& clock() { return steady_clock(); }

  // Detached task, posted first, on a strand of its own.
  void spawn(asio::awaitable<void> task) { async::spawn(executor(), std::move(task)); }
  TaskHandle spawn_abortable(asio::awaitable<void> task) {
    return async::spawn_abortable(executor(), std::move(task));
  }

  // Runs `f` on the blocking pool and resumes the caller on its own executor with the result;
  // nothing when the runtime shut down before `f` ran. A cancelled caller stops waiting at once
  // (the work still runs to its end and its result is dropped). `f` must return a value.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    auto [tx, rx] = oneshot<R>();
    asio::post(pool_, [f = std::move(f), tx = std::make_shared<OneShotSender<R>>(std::move(tx))]() mutable {
      tx->send(f());
    });
    co_await rx.wait();
    co_return rx.try_take();
  }

  bool running_in_worker() const;

  // Stops the workers and the pool, joins them and closes the runtime to late work. Idempotent;
  // must not be called from a worker.
  void shutdown();
  // `shutdown` has run: late work is dropped.
  bool is_shut_down() const { return life_->closed(); }

 private:
  asio::io_context ctx_;
  std::shared_ptr<detail::ContextLife> life_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
  std::mutex shutdown_mu_;
  bool stopped_ = false;
};

}  // namespace ring::async
