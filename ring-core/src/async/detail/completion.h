// Type-erased completion handler of the async kit's own operations.
//
// A waiting operation (a lock, a channel wait, a timer) keeps its handler as a `Completion`
// until it ends. Completing never runs the handler inline: `post` hands it to the handler's own
// executor (the awaiting coroutine's strand), clears the handler's cancellation slot there and
// then invokes it. The handler's executor counts as busy (outstanding work) while it waits.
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

namespace ring::async::detail {

template <class... Args>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The cancellation slot the awaiting side gave with its handler (may be unconnected).
  asio::cancellation_slot slot() const noexcept { return impl_ ? impl_->slot : asio::cancellation_slot(); }

  // Hands the outcome to the handler's executor. The completion is empty afterwards.
  void post(Args... args) {
    if (!impl_) return;
    Base* base = impl_.release();
    base->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
    asio::cancellation_slot slot;
  };

  template <class Handler>
  struct Impl final : Base {
    using executor_type = asio::associated_executor_t<Handler, asio::system_executor>;
    using work_type = std::decay_t<decltype(asio::prefer(std::declval<executor_type>(),
                                                         asio::execution::outstanding_work.tracked))>;

    explicit Impl(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)) {
      this->slot = asio::get_associated_cancellation_slot(handler);
    }

    void post(Args... args) override {
      std::unique_ptr<Impl> self(this);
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

  std::unique_ptr<Base> impl_;
};

// Installs `Hook` (a callable taking a cancellation type) in the completion's slot when the
// slot is connected. Hooks hold weak references to the operation's shared core.
template <class Hook, class... Args, class... HookArgs>
void install_cancel_hook(const Completion<Args...>& completion, HookArgs&&... hook_args) {
  asio::cancellation_slot slot = completion.slot();
  if (slot.is_connected()) slot.template emplace<Hook>(Hook{std::forward<HookArgs>(hook_args)...});
}

}  // namespace ring::async::detail
