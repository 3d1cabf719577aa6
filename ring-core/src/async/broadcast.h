// Lagging broadcast channel: every receiver sees every item sent after it subscribed, from a
// buffer of fixed capacity.
//
//   auto [tx, rx] = ring::async::broadcast<ScanEvent>(128);
//   tx.send(event);                       // never blocks; overwrites the oldest item when full
//   auto r = co_await rx.recv();          // an item, a lag report, or the end of the channel
//   if (r.lagged()) { r.missed ... }      // exactly how many items this receiver lost
//
// A receiver that falls more than `capacity` items behind loses the oldest ones; its next receive
// reports how many it lost (`Lagged`), then goes on with the oldest item still kept. The
// channel ends when every sender is gone: a receiver first gets the items still kept, then
// `Closed`. `async_wait` is readiness only (an item, a lag or the end is waiting), so it may lose
// a race without losing anything; `try_recv` then takes what is there.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

template <class T>
struct BroadcastRecv {
  enum class Kind { Item, Lagged, Closed, Empty };
  Kind kind = Kind::Empty;
  std::optional<T> item;     // for Item
  std::uint64_t missed = 0;  // for Lagged

  bool has_item() const { return kind == Kind::Item; }
  bool lagged() const { return kind == Kind::Lagged; }
  bool closed() const { return kind == Kind::Closed; }
  bool empty() const { return kind == Kind::Empty; }
};

namespace detail {

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(capacity) {}

  std::mutex mu;
  std::size_t capacity;
  std::vector<std::optional<T>> slots;  // item n lives in slots[n % capacity]
  std::uint64_t head = 0;               // number of items ever sent
  std::size_t senders = 0;
  WaiterSet<std::error_code> waiters;

  std::uint64_t oldest() const { return head > capacity ? head - capacity : 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
      : core_(std::move(core)), next_(next) {}

  // Takes what is waiting: an item, a lag report, the end, or nothing yet.
  BroadcastRecv<T> try_recv() {
    BroadcastRecv<T> r;
    std::lock_guard lock(core_->mu);
    const std::uint64_t oldest = core_->oldest();
    if (next_ < oldest) {
      r.kind = BroadcastRecv<T>::Kind::Lagged;
      r.missed = oldest - next_;
      next_ = oldest;
    } else if (next_ < core_->head) {
      r.kind = BroadcastRecv<T>::Kind::Item;
      r.item = core_->slots[next_ % core_->capacity];
      ++next_;
    } else if (core_->senders == 0) {
      r.kind = BroadcastRecv<T>::Kind::Closed;
    }
    return r;
  }

  // Completes when `try_recv` would give something other than Empty.
  // Signature: void(std::error_code); operation_aborted when the wait is cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return detail::async_wait_ready(
        core_, [next = next_](const auto& core) { return next < core.head || core.senders == 0; },
        std::forward<Token>(token));
  }

  asio::awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

  // Waits for and takes the next result (never Empty). Not for use inside a race.
  asio::awaitable<BroadcastRecv<T>> recv() {
    for (;;) {
      BroadcastRecv<T> r = try_recv();
      if (!r.empty()) co_return r;
      co_await async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.core_) {}
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() { close(); }

  // Appends an item (overwriting the oldest when full) and wakes every waiting receiver.
  void send(T item) {
    std::unique_lock lock(core_->mu);
    [[maybe_unused]] std::optional<T> overwritten = std::move(core_->slots[core_->head % core_->capacity]);
    core_->slots[core_->head % core_->capacity].emplace(std::move(item));
    ++core_->head;
    core_->waiters.wake_all(lock, std::error_code());
  }

  // A receiver that sees the items sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(core_->mu);
    return BroadcastReceiver<T>(core_, core_->head);
  }

  // This sender leaves; when it was the last one, the channel ends.
  void close() {
    auto core = std::move(core_);
    if (!core) return;
    std::unique_lock lock(core->mu);
    if (--core->senders == 0) core->waiters.wake_all(lock, std::error_code());
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  BroadcastSender<T> tx(core);
  BroadcastReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace ring::async
