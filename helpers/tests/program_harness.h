// A helper program run in a test: its main loop, the JSON lines it writes (through the real
// encoder, so that only what would reach the host is seen), the reader it starts and the thread
// it runs on. A test's harness derives from it, builds the program last over the loop, and calls
// `stopAndJoin` first thing in its destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/main_loop.h"

namespace ring::helpers::testing {

class ProgramHarness {
 public:
  // Lines the reader hands over at once when it starts, before the program is ready.
  std::vector<std::string> earlyLines;

  // A line from the host, handed over on the calling thread as the reader's thread does.
  void send(const std::string& line) {
    LineHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    ASSERT_TRUE(handler);
    handler(line);
  }

  std::optional<int> waitForExit() {
    if (!waitFor([&] { return exitStatus_.has_value(); })) return std::nullopt;
    thread_.join();
    return exitStatus_;
  }

  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  MainLoop& loop() { return loop_; }

 protected:
  ProgramHarness() = default;
  ~ProgramHarness() { stopAndJoin(); }

  void stopAndJoin() {
    if (thread_.joinable()) {
      loop_.stop();
      thread_.join();
    }
  }

  // Runs `run` on its own thread (the main thread of the process) until an event `ready` accepts.
  void startOn(std::function<int()> run, const nlohmann::json& ready) {
    thread_ = std::thread([this, run = std::move(run)] {
      const int status = run();
      std::lock_guard lock(mutex_);
      exitStatus_ = status;
      cv_.notify_all();
    });
    ASSERT_TRUE(waitFor([&] {
      for (const auto& e : events_) {
        if (e == ready) return true;
      }
      return false;
    }));
  }

  // What the program's emit does.
  void record(const HelperEvent& event) {
    auto line = encodeHelperEvent(event);
    if (!line) return;
    std::lock_guard lock(mutex_);
    events_.push_back(nlohmann::json::parse(*line));
    cv_.notify_all();
  }

  // What the program's startReader does.
  void startReader(LineHandler handler) {
    {
      std::lock_guard lock(mutex_);
      handler_ = handler;
    }
    for (const auto& line : earlyLines) handler(line);
  }

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), pred);
  }

  MainLoop loop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;

 private:
  LineHandler handler_;
  std::optional<int> exitStatus_;
  std::thread thread_;
};

}  // namespace ring::helpers::testing
