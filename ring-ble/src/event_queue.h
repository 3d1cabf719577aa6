// An unbounded multi-producer event queue with one asynchronous reader side.
//
// Producers never wait: `push` appends and wakes the reader. The reader's `next` is cancellable
// at any point (per-operation cancellation of Asio); its completion is posted to the reader's
// executor, never run inside `push`. The state is shared, so a producer that outlives the reader
// (or the other way round) touches nothing freed.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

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
  explicit EventQueue(asio::any_io_executor ex) : wake_(std::move(ex), 1) {}

  // Appends an item; ignored once the queue is closed. Never waits.
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    wake_.try_send(asio::error_code{}, 0);
  }

  // Ends the stream: the reader takes what is queued, then sees the end.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.try_send(asio::error_code{}, 0);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  Poll<T> try_next() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      Poll<T> out{PollState::Item, std::move(items_.front())};
      items_.pop_front();
      return out;
    }
    return {closed_ ? PollState::Ended : PollState::Empty, std::nullopt};
  }

  // The next item, or none once the queue is closed and drained.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      auto polled = try_next();
      if (polled.state == PollState::Item) co_return std::move(polled.item);
      if (polled.state == PollState::Ended) co_return std::nullopt;
      // A push between the look above and this wait left a token in the channel: no lost wake-up.
      auto [ec, unused] = co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
      (void)unused;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> wake_;
};

}  // namespace ring::ble
