// EventRecorder: a client-state event listener that records what it receives, thread-safely,
// with checks that no listener ever runs under the state lock.
//
//   ring::test::EventRecorder rec(state);        // `state` only for the lock check
//   state->push_handle(rec.listener());
//   ...
//   EXPECT_EQ(rec.ids(), (std::vector<std::uint8_t>{0, 1}));
//   EXPECT_EQ(rec.calls_under_lock(), 0u);
//
// LogRecorder does the same for the log listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ring-core/src/client/client_state.h"

namespace ring::test {

class EventRecorder {
 public:
  explicit EventRecorder(std::shared_ptr<ClientState> watched = nullptr);

  // The listener to install; it records into this recorder (which must outlive the listener's
  // use). `hook`, when set, runs inside the listener after the event is recorded.
  SharedEventListener listener();
  void set_hook(std::function<void(const ClientEvent&)> hook);

  std::vector<ClientEvent> events() const;
  std::vector<std::uint8_t> ids() const;
  std::vector<std::thread::id> threads() const;
  std::size_t size() const;
  // Listener calls that found the watched state locked by the calling thread (must stay 0).
  std::size_t calls_under_lock() const;
  // Blocks until at least `n` events were recorded; false when `limit` passed first.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void clear();

 private:
  void record(const ClientEvent& event);

  std::shared_ptr<ClientState> watched_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ClientEvent> events_;
  std::vector<std::thread::id> threads_;
  std::size_t under_lock_ = 0;
  std::function<void(const ClientEvent&)> hook_;
};

class LogRecorder {
 public:
  SharedLogListener listener();
  std::vector<LogEntry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace ring::test
