/*
 * Implements a test clock whose time is a plain number kept in a shared Core, together with a map
 * of pending sleeps ordered by deadline and then by start order. sleep_until completes at once
 * when the deadline has already passed, and otherwise stores the sleep's completion in that map.
 * advance and advance_to_next move the time forward, take every expired completion out of the map
 * under the mutex, and post them only after unlocking. Cancellation reaches the map through a hook
 * that holds only a weak pointer to Core, so a cancel that arrives after the clock is gone does
 * nothing. Destroying the clock posts operation_aborted to every sleep still queued.
 */
#include "ring-core/tests/support/manual_clock.h"

#include <system_error>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

namespace ring::test {

using async::detail::Completion;

// Held by shared_ptr so that cancel hooks can reach it weakly and outlive the clock without
// touching freed memory.
struct ManualClock::Core {
  using Key = std::pair<duration, std::uint64_t>;  // deadline, start order

  // Guards every field below; each path releases it before posting a completion.
  mutable std::mutex mu;
  duration now{0};
  // Pre-incremented, so the first sleep gets 1; it breaks ties so that equal deadlines fire in the
  // order they started.
  std::uint64_t next_id = 0;
  // Ordered by Key, so begin() is always the earliest deadline, with the oldest sleep first among
  // equal deadlines.
  std::map<Key, Completion<std::error_code>> sleepers;

  void cancel(Key key) {
    std::unique_lock lock(mu);
    auto it = sleepers.find(key);
    // The key is already gone when the sleep fired or was aborted, so a late cancel posts nothing
    // a second time.
    if (it == sleepers.end()) return;
    auto c = std::move(it->second);
    sleepers.erase(it);
    lock.unlock();
    c.post(asio::error::operation_aborted);
  }

  // Fires every sleeper whose deadline is at or before `now` (kNever excluded).
  void fire_expired(std::unique_lock<std::mutex>& lock) {
    // Collected first so that every post happens after the unlock below.
    std::vector<Completion<std::error_code>> ready;
    while (!sleepers.empty()) {
      auto it = sleepers.begin();
      // The map is sorted, so the first entry that has not expired ends the scan; the kNever test
      // keeps never-ending sleeps queued even if now ever reached kNever.
      if (it->first.first > now || it->first.first >= kNever) break;
      ready.push_back(std::move(it->second));
      sleepers.erase(it);
    }
    lock.unlock();
    for (auto& c : ready) c.post(std::error_code());
  }
};

namespace {

struct SleepCancelHook {
  std::weak_ptr<ManualClock::Core> core;
  std::pair<async::Clock::duration, std::uint64_t> key;
  void operator()(asio::cancellation_type_t type) {
    // A none cancellation carries no request to cancel, so it is ignored.
    if (type == asio::cancellation_type::none) return;
    // lock() fails once the clock and its Core are destroyed, which makes a cancel after
    // destruction a no-op.
    if (auto c = core.lock()) c->cancel(key);
  }
};

template <class Token>
auto async_sleep_until(std::shared_ptr<ManualClock::Core> core, async::Clock::duration deadline, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [core = std::move(core), deadline](auto handler) {
        Completion<std::error_code> c(std::move(handler));
        std::unique_lock lock(core->mu);
        // A deadline at or before now never enters the map and gets no cancel hook, but it is
        // still posted rather than run inline.
        if (deadline <= core->now) {
          lock.unlock();
          c.post(std::error_code());
          return;
        }
        // Pre-increment under the lock gives each queued sleep a unique key, so emplace below
        // cannot collide.
        ManualClock::Core::Key key{deadline, ++core->next_id};
        async::detail::install_cancel_hook<SleepCancelHook>(c, core, key);
        core->sleepers.emplace(key, std::move(c));
      },
      token);
}

}  // namespace

ManualClock::ManualClock() : core_(std::make_shared<Core>()) {}

ManualClock::~ManualClock() {
  // Sleepers still waiting are told they were aborted, so their coroutines can unwind.
  std::unique_lock lock(core_->mu);
  // Moved out under the lock and posted after unlocking; clear() leaves the map in a known empty
  // state after the move.
  auto sleepers = std::move(core_->sleepers);
  core_->sleepers.clear();
  lock.unlock();
  for (auto& [key, c] : sleepers) c.post(asio::error::operation_aborted);
}

async::Clock::duration ManualClock::now() const {
  std::lock_guard lock(core_->mu);
  return core_->now;
}

asio::awaitable<void> ManualClock::sleep_until(duration deadline) {
  co_await async_sleep_until(core_, deadline, asio::use_awaitable);
}

void ManualClock::advance(duration d) {
  std::unique_lock lock(core_->mu);
  core_->now = async::saturating_deadline(core_->now, d);
  // Clamps now strictly below kNever, so sleeps of kNever never satisfy the expiry test in
  // fire_expired.
  if (core_->now >= kNever) core_->now = kNever - duration(1);
  core_->fire_expired(lock);
}

bool ManualClock::advance_to_next() {
  std::unique_lock lock(core_->mu);
  if (core_->sleepers.empty()) return false;
  const duration next = core_->sleepers.begin()->first.first;
  // kNever sleeps sort last, so an earliest deadline of kNever means nothing finite is pending.
  if (next >= kNever) return false;
  // Time never moves backward here, even if the earliest deadline is not later than now.
  if (next > core_->now) core_->now = next;
  core_->fire_expired(lock);
  return true;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(core_->mu);
  return core_->sleepers.size();
}

std::size_t ManualClock::pending_finite() const {
  std::lock_guard lock(core_->mu);
  std::size_t n = 0;
  for (const auto& [key, c] : core_->sleepers) n += key.first < kNever ? 1 : 0;
  return n;
}

std::optional<async::Clock::duration> ManualClock::next_deadline() const {
  std::lock_guard lock(core_->mu);
  if (core_->sleepers.empty()) return std::nullopt;
  // Unlike advance_to_next, this can report kNever when only never-ending sleeps remain.
  return core_->sleepers.begin()->first.first;
}

}  // namespace ring::test
