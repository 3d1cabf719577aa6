// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = ring::async::oneshot<Reply>();
//   tx.send(reply);                      // any thread; never blocks, never runs the receiver
//   co_await rx.wait();                  // readiness only: a value arrived or the sender is gone
//   std::optional<Reply> r = rx.try_take();
//
// Readiness and value are separate on purpose: `wait` may lose a race (against a timer, a
// cancel signal) without consuming anything, and a value that arrived at the same moment is
// still in the slot for `try_take` after the race. A value sent is never lost while the
// receiver exists.
//
// Dropping (or `close`-ing) the sender without sending wakes the receiver; `try_take` then gives
// nothing and `closed()` is true. Dropping the receiver makes later `send` calls fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-core/src/async/detail/completion.h"
#include "ring-core/src/async/detail/waiter_set.h"

namespace ring::async {

namespace detail {

template <class T>
struct OneShotCore {
  std::mutex mu;
  std::optional<T> value;
  bool sent = false;             // a value was sent (it may have been taken since)
  bool sender_closed = false;    // no value can come any more
  bool receiver_closed = false;  // nobody will take a value
  WaiterSet<std::error_code> waiters;  // at most one: a newer wait replaces an older one
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Stores the value and wakes the receiver. False (and the value is dropped) when the receiver
  // is gone or this sender was used already.
  bool send(T value) {
    auto core = std::move(core_);
    if (!core) return false;
    std::unique_lock lock(core->mu);
    if (core->receiver_closed || core->sender_closed) return false;
    core->value.emplace(std::move(value));
    core->sent = true;
    core->sender_closed = true;
    core->waiters.wake_all(lock, std::error_code());
    return true;
  }

  // Ends the channel without a value (the receiver wakes and sees `closed()`).
  void close() {
    auto core = std::move(core_);
    if (!core) return;
    std::unique_lock lock(core->mu);
    if (core->sender_closed) return;
    core->sender_closed = true;
    core->waiters.wake_all(lock, std::error_code());
  }

  // True when the receiver is gone (or this sender is spent): a send would fail.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->receiver_closed;
  }

 private:
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Completes when a value is waiting or the sender is gone; it consumes nothing.
  // Signature: void(std::error_code); operation_aborted when the wait is cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [core = core_](auto handler) {
          detail::Completion<std::error_code> c(std::move(handler));
          if (!core) {
            c.post(std::error_code());
            return;
          }
          std::unique_lock lock(core->mu);
          if (core->value || core->sender_closed) {
            lock.unlock();
            c.post(std::error_code());
            return;
          }
          auto previous = core->waiters.take_all();
          core->waiters.add(core, std::move(c));
          lock.unlock();
          detail::WaiterSet<std::error_code>::post_all(previous, asio::error::operation_aborted);
        },
        token);
  }

  // The coroutine form of `async_wait`.
  asio::awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

  // The value, when one has arrived and was not taken yet.
  std::optional<T> try_take() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mu);
    std::optional<T> v = std::move(core_->value);
    core_->value.reset();
    return v;
  }

  // A value is waiting, or the sender is gone.
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->value.has_value() || core_->sender_closed;
  }

  // The sender is gone without a value that is still waiting here.
  bool closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->sender_closed && !core_->value.has_value();
  }

  // Waits and takes: the value, or nothing when the sender closed. Not for use inside a race
  // (use `wait` there and `try_take` after it).
  asio::awaitable<std::optional<T>> receive() {
    co_await async_wait(asio::use_awaitable);
    co_return try_take();
  }

 private:
  void drop() {
    auto core = std::move(core_);
    if (!core) return;
    std::unique_lock lock(core->mu);
    core->receiver_closed = true;
    [[maybe_unused]] std::optional<T> dropped = std::move(core->value);  // destroyed outside the lock
    core->value.reset();
    core->waiters.wake_all(lock, asio::error::operation_aborted);
  }

  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace ring::async
