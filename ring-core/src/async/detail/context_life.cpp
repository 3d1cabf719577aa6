#include "ring-core/src/async/detail/context_life.h"

#include <algorithm>
#include <vector>

namespace ring::async::detail {

namespace {

// Keeps the life of its context and closes it when the context shuts down. A runtime closes it
// earlier; a bare io_context (tests) relies on this.
class LifeService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LifeService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), life_(std::make_shared<ContextLife>()) {}
  ~LifeService() override { life_->close(); }

  const std::shared_ptr<ContextLife>& life() const { return life_; }

 private:
  void shutdown() override { life_->close(); }

  std::shared_ptr<ContextLife> life_;
};

asio::execution_context::id LifeService::id;

}  // namespace

ContextLife::~ContextLife() = default;

std::uint64_t ContextLife::keep(std::unique_ptr<PendingOp> op) {
  std::unique_lock lock(mu_);
  if (closed_flag_) {
    lock.unlock();
    op.reset();
    return 0;
  }
  const std::uint64_t id = ++next_id_;
  ops_.emplace(id, std::move(op));
  return id;
}

std::unique_ptr<PendingOp> ContextLife::take(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (closed_flag_) return nullptr;
  auto node = ops_.extract(id);
  if (node.empty()) return nullptr;
  ++in_flight_;
  return std::move(node.mapped());
}

bool ContextLife::enter() {
  std::lock_guard lock(mu_);
  if (closed_flag_) return false;
  ++in_flight_;
  return true;
}

void ContextLife::leave() {
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0 && closed_flag_) idle_.notify_all();
}

std::size_t ContextLife::kept() const {
  std::lock_guard lock(mu_);
  return ops_.size();
}

void ContextLife::close() {
  std::unordered_map<std::uint64_t, std::unique_ptr<PendingOp>> dropped;
  {
    std::unique_lock lock(mu_);
    closed_flag_ = true;
    closed_.store(true, std::memory_order_release);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
    dropped.swap(ops_);
  }
  // Oldest first, outside the lock: a dropped handler's clean-up may complete other waits,
  // which now find nothing to post to.
  std::vector<std::pair<std::uint64_t, std::unique_ptr<PendingOp>>> ordered;
  ordered.reserve(dropped.size());
  for (auto& [id, op] : dropped) ordered.emplace_back(id, std::move(op));
  dropped.clear();
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : ordered) entry.second.reset();
}

std::shared_ptr<ContextLife> context_life(asio::execution_context& ctx) {
  return asio::use_service<LifeService>(ctx).life();
}

}  // namespace ring::async::detail
