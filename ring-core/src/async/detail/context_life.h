// The life of one execution context (the runtime's io_context), as the kit sees it.
//
// Kit objects (locks, channels, event queues) and link objects may outlive the runtime: the
// binding's environment clean-up shuts the runtime down while finalisers free native objects
// later. Whatever such an object keeps that belongs to the runtime (a waiting handler with its
// executor, an executor to start background work on) is kept here instead, in the context's own
// registry, so that it is dropped while the context still exists:
//
// - while open, `keep` stores an operation and gives back its id; `take` takes it out again to
//   post or destroy it, and counts the caller as in flight until `leave`;
// - `close` (the runtime's shutdown, or the context's destruction at the latest) refuses new
//   work, waits for the calls in flight, then destroys every operation still kept. Their handlers
//   go with them: a waiting coroutine's frame is then destroyed with the context, and its RAII
//   clean-up runs there;
// - after `close`, `take` finds nothing and `enter` fails: a late completion or spawn is dropped
//   without touching the context, which may be long gone by then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>

namespace ring::async::detail {

// Something of the runtime that a kit object keeps: destroying it may touch the context.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
};

class ContextLife {
 public:
  ContextLife() = default;
  ContextLife(const ContextLife&) = delete;
  ContextLife& operator=(const ContextLife&) = delete;
  ~ContextLife();

  // Keeps `op` and gives its id; 0 when closed (`op` is then destroyed at once).
  std::uint64_t keep(std::unique_ptr<PendingOp> op);

  // Takes op `id` out. On success the caller is in flight: it uses the op (posts or destroys
  // it) and then calls `leave`. Nothing when the op was taken already or the context closed.
  std::unique_ptr<PendingOp> take(std::uint64_t id);

  // Runs `f(op)` on kept op `id` under the registry's lock (it must only copy something out),
  // and on success counts the caller in flight. False when the op is gone or the context closed.
  template <class F>
  bool visit(std::uint64_t id, F&& f) {
    std::lock_guard lock(mu_);
    if (closed_flag_) return false;
    auto it = ops_.find(id);
    if (it == ops_.end()) return false;
    f(*it->second);
    ++in_flight_;
    return true;
  }

  // Counts the caller in flight; false (and not counted) once closed.
  bool enter();
  void leave();

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  std::size_t kept() const;

  // Refuses further work, waits until nothing is in flight, then destroys every kept op (outside
  // the lock). Idempotent. Must not be called from inside a call in flight.
  void close();

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_flag_ = false;  // guarded by mu_
  std::atomic<bool> closed_{false};
  std::size_t in_flight_ = 0;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingOp>> ops_;
};

// Ends a call in flight when it goes out of scope.
class InFlight {
 public:
  InFlight() = default;
  explicit InFlight(ContextLife* life) : life_(life) {}
  InFlight(InFlight&& other) noexcept : life_(std::exchange(other.life_, nullptr)) {}
  InFlight& operator=(InFlight&& other) noexcept {
    if (this != &other) {
      if (life_) life_->leave();
      life_ = std::exchange(other.life_, nullptr);
    }
    return *this;
  }
  ~InFlight() {
    if (life_) life_->leave();
  }

 private:
  ContextLife* life_ = nullptr;
};

// The life of `ctx`, made on first use; the context closes it when it shuts down (the runtime
// closes it earlier, in its own shutdown). `ctx` must be alive.
std::shared_ptr<ContextLife> context_life(asio::execution_context& ctx);

// The life of an executor's context; nothing for executors without a context of their own to
// track (the system executor, whose context lives as long as the process).
template <class Executor>
std::shared_ptr<ContextLife> executor_life(const Executor& ex) {
  if constexpr (std::is_same_v<Executor, asio::system_executor>) {
    return nullptr;
  } else if constexpr (asio::can_query<const Executor&, asio::execution::context_t>::value) {
    return context_life(asio::query(ex, asio::execution::context));
  } else {
    return nullptr;
  }
}

}  // namespace ring::async::detail
