// The waiting operations of one kit object (a lock, a channel), kept in its shared core.
//
// A core holds a `std::mutex mu` and a `WaiterSet waiters` that `mu` guards. Waiters are kept
// by id in arrival order, so waking them in order is first-in first-out. Every outcome is posted
// after `mu` is released, never run inline. A waiter whose awaiting side is cancelled leaves the
// set and completes with `operation_aborted` (the other arguments default-constructed); the
// cancel hook holds only a weak reference to the core, so a core that is gone ignores it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>

#include "ring-core/src/async/detail/completion.h"

namespace ring::async::detail {

// Args: the waiters' completion arguments, an error code first.
template <class... Args>
class WaiterSet;

template <class... Rest>
class WaiterSet<std::error_code, Rest...> {
 public:
  using Waiter = Completion<std::error_code, Rest...>;
  using Taken = std::map<std::uint64_t, Waiter>;

  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }

  // Queues `waiter` last, with a cancel hook on `core` in its cancellation slot. With `mu` held.
  template <class Core>
  void add(const std::shared_ptr<Core>& core, Waiter waiter);

  // The oldest waiter, or an empty completion when none waits. With `mu` held.
  Waiter take_front() {
    if (waiters_.empty()) return Waiter();
    Waiter w = std::move(waiters_.begin()->second);
    waiters_.erase(waiters_.begin());
    return w;
  }

  // Every waiter, oldest first, to post with `post_all` after `mu` is released. With `mu` held.
  Taken take_all() { return std::exchange(waiters_, Taken()); }

  static void post_all(Taken& taken, const std::error_code& ec, const Rest&... rest) {
    for (auto& [id, w] : taken) w.post(ec, rest...);
  }

  // Wakes every waiter: called with `mu` held through `lock`, posts after unlocking it.
  void wake_all(std::unique_lock<std::mutex>& lock, const std::error_code& ec, const Rest&... rest) {
    Taken woken = take_all();
    lock.unlock();
    post_all(woken, ec, rest...);
  }

  // Ends waiter `id` with `operation_aborted`; nothing when it has already left. Takes `mu`.
  void cancel(std::mutex& mu, std::uint64_t id) {
    std::unique_lock lock(mu);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    Waiter w = std::move(it->second);
    waiters_.erase(it);
    lock.unlock();
    w.post(asio::error::operation_aborted, Rest()...);
  }

 private:
  std::uint64_t next_id_ = 0;  // never reused, so a late hook cannot reach a newer waiter
  Taken waiters_;
};

// Cancellation hook of a waiter in `Core::waiters`.
template <class Core>
struct WaiterCancelHook {
  std::weak_ptr<Core> core;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->waiters.cancel(c->mu, id);
  }
};

template <class... Rest>
template <class Core>
void WaiterSet<std::error_code, Rest...>::add(const std::shared_ptr<Core>& core, Waiter waiter) {
  const std::uint64_t id = ++next_id_;
  install_cancel_hook<WaiterCancelHook<Core>>(waiter, core, id);
  waiters_.emplace(id, std::move(waiter));
}

// The initiation of a readiness wait on a core: completes at once (posted) when `ready(*core)`
// holds under `core->mu`, otherwise joins `core->waiters` until a waker takes it. The wait takes
// nothing; the caller looks again once it completes. operation_aborted when cancelled. Call it
// from a plain function, not inside a co_await expression: g++ 12 destroys a lambda temporary of
// a co_await full-expression twice.
template <class Core, class Ready, class Token>
auto async_wait_ready(std::shared_ptr<Core> core, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [core = std::move(core), ready = std::move(ready)](auto handler) {
        Completion<std::error_code> c(std::move(handler));
        std::unique_lock lock(core->mu);
        if (ready(*core)) {
          lock.unlock();
          c.post(std::error_code());
          return;
        }
        core->waiters.add(core, std::move(c));
      },
      token);
}

}  // namespace ring::async::detail
