/*
 * Runs one io_context on worker threads plus a separate pool for blocking work. The work guard
 * keeps idle workers inside run(); shutdown releases it, stops the context, joins the workers and
 * then the pool, and only then closes the context life, so late work is dropped.
 */
#include "ring-core/src/async/runtime.h"

#include <algorithm>

namespace ring::async {

namespace {

std::size_t default_workers() {
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 or 1; two workers is the floor.
  return std::max<std::size_t>(2, hw);
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : ctx_(),
      life_(detail::context_life(ctx_)),
      work_(asio::make_work_guard(ctx_)),
      pool_(std::max<std::size_t>(1, options.blocking_threads)) {
  const std::size_t n = options.worker_threads == 0 ? default_workers() : options.worker_threads;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::running_in_worker() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mu_);
  // Makes a later call, such as the destructor's after an explicit shutdown, return at once.
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
  pool_.join();
  life_->close();
}

}  // namespace ring::async
