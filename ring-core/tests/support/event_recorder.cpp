/*
 * Records client events and log entries passed to listeners, so tests can inspect them or wait for
 * them from another thread. A mutex guards every stored list, and a condition variable wakes
 * wait_for when an event arrives. Each event also notes its thread and whether the watched client
 * state was locked by that thread at the time.
 */
#include "ring-core/tests/support/event_recorder.h"

namespace ring::test {

EventRecorder::EventRecorder(std::shared_ptr<ClientState> watched) : watched_(std::move(watched)) {}

SharedEventListener EventRecorder::listener() {
  // The listener captures this, so the recorder must outlive every listener it hands out.
  return std::make_shared<const EventListener>([this](ClientEvent event) { record(event); });
}

void EventRecorder::set_hook(std::function<void(const ClientEvent&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void EventRecorder::record(const ClientEvent& event) {
  // Checked before taking mu_, so it reports the watched state's lock as held by the caller.
  const bool under_lock = watched_ && watched_->locked_by_this_thread();
  std::function<void(const ClientEvent&)> hook;
  {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    threads_.push_back(std::this_thread::get_id());
    if (under_lock) ++under_lock_;
    // The hook is copied under mu_ and called only after the lock is released, so a hook that
    // reads the recorder runs without mu_ held.
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) hook(event);
}

std::vector<ClientEvent> EventRecorder::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::uint8_t> EventRecorder::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint8_t> out;
  for (const auto& e : events_) out.push_back(event_id(e));
  return out;
}

std::vector<std::thread::id> EventRecorder::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t EventRecorder::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::size_t EventRecorder::calls_under_lock() const {
  std::lock_guard lock(mu_);
  return under_lock_;
}

bool EventRecorder::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is rechecked after each wakeup. The call returns false if fewer than n events
  // have arrived when limit expires.
  return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}

// Resets events, threads and the under-lock count together, but keeps any hook that was set.
void EventRecorder::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  threads_.clear();
  under_lock_ = 0;
}

SharedLogListener LogRecorder::listener() {
  // Entries are moved in under mu_. As with events, the lambda holds this, so the recorder must
  // stay alive while the listener is in use.
  return std::make_shared<const LogListener>([this](LogEntry entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  });
}

std::vector<LogEntry> LogRecorder::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace ring::test
