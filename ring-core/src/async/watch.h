// Watch channel: one current value, many receivers that wait for it to change; and the cancel
// signal built on it.
//
//   auto [tx, rx] = ring::async::watch<std::uint64_t>(0);
//   tx.send(5);                          // any thread; wakes every waiting receiver
//   co_await rx.changed();               // readiness only: a newer value, or the sender is gone
//   std::uint64_t v = rx.borrow_and_update();
//
// A receiver remembers the version it has seen. `changed` completes when the current version is
// newer than that, or when the sender is gone; it marks nothing as seen, so it may lose a race
// safely. `borrow_and_update` reads the value and marks it seen. Receivers are copyable (each
// copy keeps its own seen version); `WatchSender::subscribe` makes one that has seen the current
// value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-core/src/async/detail/completion.h"
#include "ring-core/src/async/detail/waiter_set.h"

namespace ring::async {

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaiterSet<std::error_code> waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->receivers;
    }
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.core_, other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(core_, other.core_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (core_) {
      std::lock_guard lock(core_->mu);
      --core_->receivers;
    }
  }

  // False for a default-constructed receiver (it behaves as closed).
  bool valid() const noexcept { return core_ != nullptr; }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }
  // A copy of the current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }
  void mark_seen() {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
  }
  bool has_changed() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    return core_->version != seen_;
  }
  // The sender is gone: no further change will come.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return !core_->sender_alive;
  }

  // Completes when the value is newer than the one seen, or the sender is gone.
  // Signature: void(std::error_code); operation_aborted when the wait is cancelled.
  template <class Token>
  auto async_changed(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [core = core_, seen = seen_](auto handler) {
          detail::Completion<std::error_code> c(std::move(handler));
          if (!core) {
            c.post(std::error_code());
            return;
          }
          std::unique_lock lock(core->mu);
          if (core->version != seen || !core->sender_alive) {
            lock.unlock();
            c.post(std::error_code());
            return;
          }
          core->waiters.add(core, std::move(c));
        },
        token);
  }

  asio::awaitable<void> changed() { co_await async_changed(asio::use_awaitable); }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }

  // Stores a new value (a new version, even when equal) and wakes every waiting receiver.
  void send(T value) {
    std::unique_lock lock(core_->mu);
    core_->value = std::move(value);
    ++core_->version;
    core_->waiters.wake_all(lock, std::error_code());
  }

  // Changes the value in place under the channel's lock; `f` must not block.
  template <class F>
  void modify(F&& f) {
    std::unique_lock lock(core_->mu);
    f(core_->value);
    ++core_->version;
    core_->waiters.wake_all(lock, std::error_code());
  }

  T borrow() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(core_->mu);
      version = core_->version;
    }
    return WatchReceiver<T>(core_, version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers;
  }

  // Ends the channel: receivers wake and see `is_closed`. Dropping the sender does the same.
  void close() {
    auto core = std::move(core_);
    if (!core) return;
    std::unique_lock lock(core->mu);
    core->sender_alive = false;
    core->waiters.wake_all(lock, std::error_code());
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// A new watch channel holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

// ---- Cancel signal ----------------------------------------------------------------------------
//
// A watched boolean that starts false. The holder of the `CancelSignal` raises it with `raise`
// or by dropping it. A `CancelToken` counts it as raised when the value was true at its first
// look, when the value changed after that (to any value), or when the signal is gone.

class CancelToken {
 public:
  // A token without a signal counts as raised.
  CancelToken() = default;
  explicit CancelToken(WatchReceiver<bool> rx)
      : rx_(std::move(rx)), true_at_first_look_(rx_.valid() && rx_.borrow()) {}

  bool is_raised() const { return true_at_first_look_ || rx_.has_changed() || rx_.is_closed(); }

  // Completes once the signal is raised (at once when it already is).
  asio::awaitable<void> wait() {
    if (true_at_first_look_) co_return;
    co_await rx_.async_changed(asio::use_awaitable);
  }

 private:
  WatchReceiver<bool> rx_;
  bool true_at_first_look_ = false;
};

class CancelSignal {
 public:
  CancelSignal() = default;
  explicit CancelSignal(WatchSender<bool> tx) : tx_(std::move(tx)) {}

  explicit operator bool() const noexcept { return static_cast<bool>(tx_); }

  // Sets the value to true (every token sees it raised).
  void raise() {
    if (tx_) tx_.send(true);
  }
  // The number of tokens that watch the signal.
  std::size_t watchers() const { return tx_ ? tx_.receiver_count() : 0; }
  CancelToken token() const { return tx_ ? CancelToken(tx_.subscribe()) : CancelToken(); }
  // Ends the signal (tokens see it raised). Dropping the signal does the same.
  void close() { tx_.close(); }

 private:
  WatchSender<bool> tx_;
};

inline std::pair<CancelSignal, CancelToken> cancel_signal() {
  auto [tx, rx] = watch<bool>(false);
  return {CancelSignal(std::move(tx)), CancelToken(std::move(rx))};
}

}  // namespace ring::async
