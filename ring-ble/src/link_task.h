// A background task of the link that can be aborted and waited for.
//
// The kit's TaskHandle aborts a task; the link also needs to wait until an aborted task has
// ended (`close` waits for the adapter event task and the disconnect watcher). The task body is
// wrapped so that a watch flips when its frame is gone, whether it finished, threw, was aborted
// or never started, or went with the runtime.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-core/src/async/spawn.h"
#include "ring-core/src/async/watch.h"

namespace ring::ble {

namespace detail {
// The sender closes (waking the joiner) when this coroutine's frame is destroyed.
inline asio::awaitable<void> run_and_mark_done(asio::awaitable<void> body, async::WatchSender<bool> done) {
  co_await std::move(body);
}
}  // namespace detail

class LinkTask {
 public:
  LinkTask() = default;

  // Starts `body` detached on a strand of its own (posted first, never inline). Once the runtime
  // has shut down the body is dropped at once, and the task counts as ended.
  static LinkTask spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    return start([&ex](asio::awaitable<void> wrapped) { return async::spawn_abortable(ex, std::move(wrapped)); },
                 std::move(body));
  }
  static LinkTask spawn(const async::LiveExecutor& ex, asio::awaitable<void> body) {
    return start([&ex](asio::awaitable<void> wrapped) { return ex.spawn_abortable(std::move(wrapped)); },
                 std::move(body));
  }

  // Cancels the task at its next wait. Does not wait.
  void abort() { handle_.abort(); }
  bool finished() const { return !valid_ || done_.is_closed(); }

  // Completes once the task has ended.
  asio::awaitable<void> join() {
    if (!valid_) co_return;
    auto done = done_;
    while (!done.is_closed()) co_await done.changed();
  }

 private:
  template <class Spawn>
  static LinkTask start(Spawn spawn_wrapped, asio::awaitable<void> body) {
    auto [tx, rx] = async::watch<bool>(false);
    LinkTask t;
    t.handle_ = spawn_wrapped(detail::run_and_mark_done(std::move(body), std::move(tx)));
    t.done_ = std::move(rx);
    t.valid_ = true;
    return t;
  }

  async::TaskHandle handle_;
  async::WatchReceiver<bool> done_;
  bool valid_ = false;
};

}  // namespace ring::ble
