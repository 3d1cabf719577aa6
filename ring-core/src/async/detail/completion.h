// Type-erased completion handler of the async kit's own operations.
//
// A waiting operation (a lock, a channel wait, a timer) keeps its handler as a `Completion`
// until it ends. Completing never runs the handler inline: `post` hands it to the handler's own
// executor (the awaiting coroutine's strand), clears the handler's cancellation slot there and
// then invokes it. The handler's executor counts as busy (outstanding work) while it waits.
//
// The handler itself is kept in the registry of its executor's context (see context_life.h), not
// in the kit object: once the runtime has shut down, the handler is gone with it, and a late
// `post` (or the kit object's destruction) is dropped without touching the context.
#pragma once

#include <memory>
#include <tuple>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

#include "ring-core/src/async/detail/context_life.h"

namespace ring::async::detail {

template <class... Args>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler&& handler) : engaged_(true) {
    auto op = std::make_unique<Op<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    slot_ = op->slot;
    life_ = executor_life(op->work);
    if (life_) {
      // Closed: the handler is dropped here, and this completion posts nothing.
      id_ = life_->keep(std::move(op));
    } else {
      local_ = std::move(op);
    }
  }

  Completion(Completion&& other) noexcept
      : life_(std::move(other.life_)),
        id_(std::exchange(other.id_, 0)),
        local_(std::move(other.local_)),
        slot_(std::exchange(other.slot_, asio::cancellation_slot())),
        engaged_(std::exchange(other.engaged_, false)) {}
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      release();
      life_ = std::move(other.life_);
      id_ = std::exchange(other.id_, 0);
      local_ = std::move(other.local_);
      slot_ = std::exchange(other.slot_, asio::cancellation_slot());
      engaged_ = std::exchange(other.engaged_, false);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { release(); }

  // Made from a handler and not posted yet (the handler itself may be gone with the runtime).
  explicit operator bool() const noexcept { return engaged_; }

  // The cancellation slot the awaiting side gave with its handler (may be unconnected). Valid
  // only while the completion waits.
  asio::cancellation_slot slot() const noexcept { return slot_; }

  // Hands the outcome to the handler's executor. The completion is empty afterwards. When the
  // handler's runtime has shut down, the outcome is dropped (the arguments are destroyed here).
  void post(Args... args) {
    engaged_ = false;
    slot_ = asio::cancellation_slot();
    if (local_) {
      std::unique_ptr<PendingOp> op = std::move(local_);
      static_cast<Base*>(op.release())->post(std::move(args)...);
      return;
    }
    if (!life_ || id_ == 0) return;
    std::unique_ptr<PendingOp> op = life_->take(std::exchange(id_, 0));
    if (!op) return;
    InFlight in_flight(life_.get());
    static_cast<Base*>(op.release())->post(std::move(args)...);
  }

 private:
  struct Base : PendingOp {
    // Posts the handler with `args` and deletes this.
    virtual void post(Args... args) = 0;
    asio::cancellation_slot slot;
  };

  template <class Handler>
  struct Op final : Base {
    using executor_type = asio::associated_executor_t<Handler, asio::system_executor>;
    using work_type = std::decay_t<decltype(asio::prefer(std::declval<executor_type>(),
                                                         asio::execution::outstanding_work.tracked))>;

    explicit Op(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)) {
      this->slot = asio::get_associated_cancellation_slot(handler);
    }

    void post(Args... args) override {
      std::unique_ptr<Op> self(this);
      work_type ex = work;
      asio::post(ex, [self = std::move(self), tuple = std::make_tuple(std::move(args)...)]() mutable {
        if (self->slot.is_connected()) self->slot.clear();
        Handler h = std::move(self->handler);
        self.reset();
        std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tuple));
      });
    }

    Handler handler;
    work_type work;
  };

  // Destroys a handler that was never posted (while its runtime is still there).
  void release() noexcept {
    engaged_ = false;
    local_.reset();
    if (!life_ || id_ == 0) return;
    if (std::unique_ptr<PendingOp> op = life_->take(std::exchange(id_, 0))) {
      InFlight in_flight(life_.get());
      op.reset();
    }
  }

  std::shared_ptr<ContextLife> life_;
  std::uint64_t id_ = 0;
  std::unique_ptr<PendingOp> local_;
  asio::cancellation_slot slot_;
  bool engaged_ = false;
};

// Installs `Hook` (a callable taking a cancellation type) in the completion's slot when the
// slot is connected. Hooks hold weak references to the operation's shared core.
template <class Hook, class... Args, class... HookArgs>
void install_cancel_hook(const Completion<Args...>& completion, HookArgs&&... hook_args) {
  asio::cancellation_slot slot = completion.slot();
  if (slot.is_connected()) slot.template emplace<Hook>(Hook{std::forward<HookArgs>(hook_args)...});
}

}  // namespace ring::async::detail
