// AsyncMutex: an asynchronous, first-in first-out lock for coroutines.
//
//   ring::async::AsyncMutex gate;
//   auto guard = co_await gate.lock();   // waits without blocking a thread
//   ...                                  // the guard unlocks when it goes out of scope
//
// - FIFO: waiters get the lock in the order in which they asked; `try_lock` does not overtake
//   waiters.
// - Cancellable while waiting: a waiter that is cancelled (it lost a race, its task was aborted)
//   leaves the queue and completes with `asio::error::operation_aborted`. If the lock had already
//   been handed to it, it resumes owning the guard, and the guard releases the lock when the
//   cancelled coroutine unwinds: the lock is never lost and never leaked.
// - The lock is handed over directly on unlock; the new owner is resumed on its own executor
//   (posted, never inline in the unlocking thread).
// - Thread-safe: lock, unlock and cancellation may come from any thread. Wait on a strand, as
//   every session coroutine does.
// - Never hold a plain std::mutex across `co_await gate.lock()`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "ring-core/src/async/detail/completion.h"
#include "ring-core/src/async/detail/waiter_set.h"
#include "ring-core/src/async/oneshot.h"

namespace ring::async {

class AsyncMutexGuard;

namespace detail {

struct MutexCore : std::enable_shared_from_this<MutexCore> {
  using Waiters = WaiterSet<std::error_code, AsyncMutexGuard>;
  using Waiter = Waiters::Waiter;

  std::mutex mu;
  bool locked = false;
  Waiters waiters;  // oldest first

  void unlock();
};

}  // namespace detail

// Ownership of an AsyncMutex. Move-only; unlocks on destruction or `unlock`.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  explicit AsyncMutexGuard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : core_(std::move(other.core_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

  void unlock() {
    if (auto core = std::move(core_)) core->unlock();
  }

 private:
  std::shared_ptr<detail::MutexCore> core_;
};

inline void detail::MutexCore::unlock() {
  std::unique_lock lock(mu);
  Waiter next = waiters.take_front();
  if (!next) {
    locked = false;
    return;
  }
  lock.unlock();
  // `locked` stays set: ownership passes straight to the oldest waiter.
  next.post(std::error_code(), AsyncMutexGuard(shared_from_this()));
}

// A place in an AsyncMutex's queue, taken when it was made (`AsyncMutex::queue`). Dropping it
// unawaited gives the place up, and a lock already handed to it goes on to the next waiter.
class AsyncMutexPlace {
 public:
  explicit AsyncMutexPlace(OneShotReceiver<AsyncMutexGuard> handed) : handed_(std::move(handed)) {}

  // Waits until the lock comes to this place; an exception when the wait is cancelled.
  asio::awaitable<AsyncMutexGuard> acquire() {
    std::optional<AsyncMutexGuard> guard = co_await handed_.receive();
    if (!guard) throw std::system_error(asio::error::operation_aborted);
    co_return std::move(*guard);
  }

 private:
  OneShotReceiver<AsyncMutexGuard> handed_;
};

class AsyncMutex {
 public:
  AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Completion signature: void(std::error_code, AsyncMutexGuard).
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, AsyncMutexGuard)>(
        [core = core_](auto handler) {
          detail::MutexCore::Waiter waiter(std::move(handler));
          std::unique_lock lock(core->mu);
          if (!core->locked && core->waiters.empty()) {
            core->locked = true;
            lock.unlock();
            waiter.post(std::error_code(), AsyncMutexGuard(core));
            return;
          }
          core->waiters.add(core, std::move(waiter));
        },
        token);
  }

  // The coroutine form: the guard, or an exception when the waiting coroutine is cancelled.
  asio::awaitable<AsyncMutexGuard> lock() { co_return co_await async_lock(asio::use_awaitable); }

  // Joins the queue now and waits later (`acquire`): for a caller that must be served before
  // anyone who asks after it, but first does something that lets those callers in (raising a
  // cancellation that ends the holder). The lock is handed over on `executor`.
  AsyncMutexPlace queue(const asio::any_io_executor& executor) {
    auto [handed, place] = oneshot<AsyncMutexGuard>();
    async_lock(asio::bind_executor(executor, [handed = std::move(handed)](std::error_code error,
                                                                          AsyncMutexGuard guard) mutable {
      if (!error) (void)handed.send(std::move(guard));  // a place given up lets the guard go
    }));
    return AsyncMutexPlace(std::move(place));
  }

  // The lock at once when it is free and nobody waits for it.
  std::optional<AsyncMutexGuard> try_lock() {
    std::lock_guard lock(core_->mu);
    if (core_->locked || !core_->waiters.empty()) return std::nullopt;
    core_->locked = true;
    return AsyncMutexGuard(core_);
  }

  bool is_locked() const {
    std::lock_guard lock(core_->mu);
    return core_->locked;
  }
  std::size_t waiting() const {
    std::lock_guard lock(core_->mu);
    return core_->waiters.size();
  }

 private:
  std::shared_ptr<detail::MutexCore> core_;
};

// A value behind an AsyncMutex (the transport behind the core's transport lock, for example).
template <class T>
class AsyncLocked {
  struct Shared {
    template <class... A>
    explicit Shared(A&&... a) : value(std::forward<A>(a)...) {}
    AsyncMutex mutex;
    T value;
  };

 public:
  // Access to the value while the lock is held.
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<Shared> shared, AsyncMutexGuard lock)
        : shared_(std::move(shared)), lock_(std::move(lock)) {}
    T& operator*() const { return shared_->value; }
    T* operator->() const { return &shared_->value; }
    bool owns_lock() const { return lock_.owns_lock(); }
    void unlock() {
      lock_.unlock();
      shared_.reset();
    }

   private:
    std::shared_ptr<Shared> shared_;
    AsyncMutexGuard lock_;
  };

  template <class... A>
  explicit AsyncLocked(A&&... a) : shared_(std::make_shared<Shared>(std::forward<A>(a)...)) {}

  asio::awaitable<Guard> lock() {
    auto shared = shared_;
    AsyncMutexGuard g = co_await shared->mutex.async_lock(asio::use_awaitable);
    co_return Guard(std::move(shared), std::move(g));
  }

  std::optional<Guard> try_lock() {
    auto g = shared_->mutex.try_lock();
    if (!g) return std::nullopt;
    return Guard(shared_, std::move(*g));
  }

  AsyncMutex& mutex() { return shared_->mutex; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ring::async
