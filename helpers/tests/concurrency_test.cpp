// Threads meeting in the shared routines: lines written from several threads, work posted to the
// main loop from several threads, and stops arriving while the loop runs.
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/main_loop.h"

namespace ring::helpers {
namespace {

// Each of kThreads threads writes kLines lines through one shared LineWriter to a temporary file.
// The file is then read back whole and split at newlines, so a torn or interleaved write shows up
// as a line that does not parse as JSON.
TEST(EmitConcurrency, LinesFromSeveralThreadsNeverInterleave) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const LineWriter writer(file);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Long lines make a torn write likely if the stream lock were not held for the whole line.
  const std::string padding(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) writer.write({{"type", "tick"}, {"thread", t}, {"n", i}, {"pad", padding}});
    });
  }
  for (auto& thread : threads) thread.join();

  std::rewind(file);
  std::string text;
  char buffer[1 << 16];
  // Reads until fread returns 0 and appends only the n bytes actually read. The 64 KiB buffer
  // holds only about ten of the 6000-byte lines, so several reads are needed.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);

  // operator[] starts a thread's counter at 0 on first lookup, which matches that thread's first
  // write, n = 0.
  std::map<int, int> next;  // per thread, the next line number expected
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << "torn line " << count;
    ASSERT_EQ(event["pad"], padding);
    const int thread = event["thread"];
    EXPECT_EQ(event["n"], next[thread]) << "lines of one thread leave in the order of its writes";
    ++next[thread];
    ++count;
  }
  // 8 threads × 300 lines = 2400 whole lines, so any line that is lost or merged into another
  // changes this count.
  EXPECT_EQ(count, kThreads * kLines);
  // The last line must be terminated too, because getline would accept a trailing fragment without
  // complaint.
  EXPECT_EQ(text.back(), '\n');
}

TEST(MainLoopConcurrency, WorkPostedFromSeveralThreadsRunsOnTheLoopThread) {
  MainLoop loop;
  constexpr int kThreads = 6;
  constexpr int kPosts = 2000;
  std::vector<int> lastSeen(kThreads, -1);  // touched on the loop thread only
  std::atomic<int> outOfOrder{0};
  int total = 0;
  // run() is called on this test thread below, so this id is the loop thread's id.
  const auto loopThread = std::this_thread::get_id();
  std::atomic<int> wrongThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop.post([&, t, i] {
          if (std::this_thread::get_id() != loopThread) ++wrongThread;
          // Checks per-poster FIFO order: post i of thread t must run right after its post i - 1.
          if (i != lastSeen[t] + 1) ++outOfOrder;
          lastSeen[t] = i;
          // Only the last of 6 × 2000 = 12000 items stops the loop, so run() returns after every
          // posted item has executed.
          if (++total == kThreads * kPosts) loop.stop();
        });
      }
    });
  }
  loop.run();
  // Every post has already run by the time run() returns, so these joins only wait for the posting
  // threads to finish.
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(total, kThreads * kPosts);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(wrongThread.load(), 0);
}

TEST(MainLoopConcurrency, StopRacingWithPostsAlwaysEndsTheRun) {
  // 50 rounds give the scheduler many chances to place the stop before, among or after the 100
  // posts.
  for (int round = 0; round < 50; ++round) {
    MainLoop loop;
    std::atomic<bool> go{false};
    std::thread poster([&] {
      // Both threads spin on go so that they start as close together as possible once it is
      // stored.
      while (!go.load()) {
      }
      for (int i = 0; i < 100; ++i) loop.post([] {});
    });
    std::thread stopper([&] {
      while (!go.load()) {
      }
      loop.stop();
    });
    // go is set just before run(), so the stop may arrive before run() has started. The test only
    // completes if run() returns in whichever order occurs.
    go.store(true);
    loop.run();
    poster.join();
    stopper.join();
    EXPECT_TRUE(loop.stopRequested());
  }
}

TEST(MainLoopConcurrency, DelayedWorkCancelledFromAnotherThread) {
  MainLoop loop;
  std::atomic<bool> ran{false};
  // With an hour-long delay the item cannot come due during the test, so ran stays false only if
  // the cancel is respected and the loop stops first.
  WorkItem item = loop.postDelayed(std::chrono::hours(1), [&] { ran = true; });
  std::thread canceller([&] {
    item.cancel();
    // The stop is posted from the cancelling thread after cancel() has returned, so the loop ends
    // only once the cancel has happened.
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  canceller.join();
  EXPECT_TRUE(item.cancelled());
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace ring::helpers
