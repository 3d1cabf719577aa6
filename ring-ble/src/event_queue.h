// An unbounded multi-producer event queue with one asynchronous reader side.
//
// Producers never wait: `push` appends and wakes the reader. The reader's `next` is cancellable
// at any point (per-operation cancellation of Asio); its completion is posted to the reader's
// executor, never run inside `push`. The state is shared, so a producer that outlives the reader
// (or the other way round) touches nothing freed.
//
// The reader waits with the async kit's waiter machinery (first in first out, cancellable,
// posted), so the queue may outlive the runtime as every kit object does: a reader abandoned when
// the runtime shuts down is dropped with it, and a later `push` or `close` (the reader's frame
// closing its stream as it is destroyed, a platform thread still producing) posts nothing.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-core/src/async/detail/completion.h"
#include "ring-core/src/async/detail/waiter_set.h"

namespace ring::ble {

// The outcome of looking at a stream without waiting.
enum class PollState { Item, Empty, Ended };

template <class T>
struct Poll {
  PollState state = PollState::Empty;
  std::optional<T> item;
};

template <class T>
class EventQueue {
 public:
  EventQueue() : core_(std::make_shared<Core>()) {}
  // The reader's completions go to its own executor; `ex` is not needed and kept for callers.
  explicit EventQueue(asio::any_io_executor ex) : EventQueue() { (void)ex; }

  // Appends an item; ignored once the queue is closed. Never waits.
  void push(T item) {
    std::unique_lock lock(core_->mu);
    if (core_->closed) return;
    core_->items.push_back(std::move(item));
    core_->waiters.wake_all(lock, std::error_code());
  }

  // Ends the stream: the reader takes what is queued, then sees the end.
  void close() {
    std::unique_lock lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    core_->waiters.wake_all(lock, std::error_code());
  }

  bool closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }

  Poll<T> try_next() { return poll(*core_); }

  // The next item, or none once the queue is closed and drained. Throws when cancelled.
  asio::awaitable<std::optional<T>> next() { return next_of(core_); }

 private:
  struct Core {
    std::mutex mu;
    std::deque<T> items;
    bool closed = false;
    async::detail::WaiterSet<std::error_code> waiters;  // the reader side, oldest first
  };

  static Poll<T> poll(Core& core) {
    std::lock_guard lock(core.mu);
    if (!core.items.empty()) {
      Poll<T> out{PollState::Item, std::move(core.items.front())};
      core.items.pop_front();
      return out;
    }
    return {core.closed ? PollState::Ended : PollState::Empty, std::nullopt};
  }

  // Holds the shared state, not the queue object: the frame may outlive the queue.
  static asio::awaitable<std::optional<T>> next_of(std::shared_ptr<Core> core) {
    for (;;) {
      Poll<T> polled = poll(*core);
      if (polled.state == PollState::Item) co_return std::move(polled.item);
      if (polled.state == PollState::Ended) co_return std::nullopt;
      // A push between the look above and this wait is seen by the wait: no lost wake-up.
      co_await async_wait_on(core, asio::use_awaitable);
    }
  }

  // Completes when an item is waiting or the queue is closed; takes nothing. operation_aborted
  // when the wait is cancelled.
  template <class Token>
  static auto async_wait_on(std::shared_ptr<Core> core, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [core = std::move(core)](auto handler) {
          async::detail::Completion<std::error_code> c(std::move(handler));
          std::unique_lock lock(core->mu);
          if (!core->items.empty() || core->closed) {
            lock.unlock();
            c.post(std::error_code());
            return;
          }
          core->waiters.add(core, std::move(c));
        },
        token);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace ring::ble
