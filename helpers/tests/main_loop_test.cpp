#include "helpers/shared/main_loop.h"

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ring::helpers {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct ManualClock {
  MainLoop::Clock::time_point now{};
  std::function<MainLoop::Clock::time_point()> source() {
    return [this] { return now; };
  }
};

TEST(MainLoop, RunsPostedWorkInOrder) {
  MainLoop loop;
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) loop.post([&, i] { ran.push_back(i); });
  loop.post([&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainLoop, StopBeforeRunIsRemembered) {
  MainLoop loop;
  bool ran = false;
  loop.stop();
  loop.post([&] { ran = true; });
  loop.run();  // returns at once
  EXPECT_TRUE(loop.stopRequested());
  EXPECT_FALSE(ran);
}

TEST(MainLoop, StopEndsTheRunAfterTheTaskInProgress) {
  MainLoop loop;
  std::vector<std::string> ran;
  loop.post([&] {
    ran.push_back("first");
    loop.stop();
    ran.push_back("first done");
  });
  loop.post([&] { ran.push_back("second"); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "first done"}));
}

TEST(MainLoop, DelayedWorkWaitsForItsTime) {
  ManualClock clock;
  MainLoop loop(clock.source());
  std::vector<std::string> ran;
  loop.postDelayed(150ms, [&] { ran.push_back("150"); });
  loop.postDelayed(50ms, [&] { ran.push_back("50a"); });
  loop.postDelayed(50ms, [&] { ran.push_back("50b"); });
  loop.post([&] { ran.push_back("now"); });
  EXPECT_EQ(loop.runReady(), 1u);
  clock.now += 49ms;
  EXPECT_EQ(loop.runReady(), 0u);
  clock.now += 1ms;
  loop.runReady();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "50a", "50b"}));
  clock.now += 100ms;
  loop.runReady();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "50a", "50b", "150"}));
}

TEST(MainLoop, CancelledWorkNeverRuns) {
  ManualClock clock;
  MainLoop loop(clock.source());
  std::vector<std::string> ran;
  // A newer request replaces the pending one, as coalesced detections do.
  WorkItem pending = loop.postDelayed(50ms, [&] { ran.push_back("first"); });
  clock.now += 30ms;
  pending.cancel();
  pending = loop.postDelayed(50ms, [&] { ran.push_back("second"); });
  clock.now += 30ms;
  loop.runReady();
  EXPECT_TRUE(ran.empty());
  clock.now += 20ms;
  loop.runReady();
  EXPECT_EQ(ran, (std::vector<std::string>{"second"}));
  pending.cancel();  // cancelling work that already ran does nothing
  EXPECT_TRUE(WorkItem().cancelled() == false);
}

TEST(MainLoop, DelayedWorkRunsUnderRun) {
  MainLoop loop;
  bool ran = false;
  loop.postDelayed(1ms, [&] {
    ran = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(ran);
}

TEST(MainLoop, WorkPostedByATaskRunsInALaterRound) {
  ManualClock clock;
  MainLoop loop(clock.source());
  int rounds = 0;
  std::function<void()> again = [&] {
    ++rounds;
    loop.post(again);
  };
  loop.post(again);
  EXPECT_EQ(loop.runReady(), 1u);
  EXPECT_EQ(loop.runReady(), 1u);
  EXPECT_EQ(rounds, 2);
}

TEST(MainLoop, StopFromAnotherThreadWakesTheLoop) {
  MainLoop loop;
  std::thread stopper([&] { loop.stop(); });
  loop.run();  // returns whether the stop came before or during the run
  stopper.join();
  EXPECT_TRUE(loop.stopRequested());
}

TEST(SigtermHandler, StopsTheLoopEvenBeforeItRuns) {
  MainLoop loop;
  installSigtermHandler(loop);
  bool ran = false;
  loop.post([&] { ran = true; });
  ASSERT_EQ(std::raise(SIGTERM), 0);  // the process survives: the handler only asks for a stop
  loop.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(loop.stopRequested());
  std::signal(SIGTERM, SIG_DFL);
}

TEST(SigtermHandler, StopsARunningLoop) {
  MainLoop loop;
  installSigtermHandler(loop);
  std::vector<int> ran;
  loop.post([&] {
    ran.push_back(1);
    std::raise(SIGTERM);
  });
  loop.post([&] { ran.push_back(2); });
  loop.run();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace ring::helpers
