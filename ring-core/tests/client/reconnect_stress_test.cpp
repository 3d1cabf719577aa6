// AutoReconnectTransport on the multi-threaded runtime: writers, link losses from the inner
// link's own thread, reconnect attempts, and connect/disconnect from another task, all at once.
// Every write must either go through or be refused with the reconnect text; nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ring-core/src/async/runtime.h"
#include "ring-core/src/client/reconnect.h"
#include "ring-core/tests/support/fake_transport.h"
#include "ring-core/tests/support/forwarding_transport.h"

namespace ring {
namespace {

using test::FakeTransport;

const std::string kDevice = "0a1b2c3d-0000-4000-8000-00000000beef";

// Counters are atomic because the writer coroutines run on the runtime's worker threads at the
// same time.
struct Tally {
  std::atomic<int> written{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::atomic<int> link_ops_failed{0};
};

asio::awaitable<void> writer(std::shared_ptr<AutoReconnectTransport> link, Tally* tally, int count,
                             std::shared_ptr<std::promise<void>> done) {
  // A refusal must match kind and text exactly; any other failure lands in other, which must stay
  // 0.
  const TransportError refusal = TransportError::of(TransportErrorKind::GattTransient, std::string(kReconnectWriteRefusedText));
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> frame{0x00, static_cast<std::uint8_t>(i), 0x12, 0x00};
    TransportResult r = co_await link->write_command(frame);
    if (r.ok()) {
      ++tally->written;
    } else if (r.error() == refusal) {
      ++tally->refused;
    } else {
      ++tally->other;
    }
  }
  done->set_value();
}

// Connects with a fresh token on each pass and disconnects after every third pass (i = 2, 5, 8,
// ...), 20 times in 60 passes, racing the writers and the injected losses.
asio::awaitable<void> toggler(std::shared_ptr<AutoReconnectTransport> link, Tally* tally, int count,
                              std::shared_ptr<std::promise<void>> done) {
  for (int i = 0; i < count; ++i) {
    if (!(co_await link->connect(kDevice, 800'000'000 + static_cast<std::uint64_t>(i))).ok()) ++tally->link_ops_failed;
    if (i % 3 == 2 && !(co_await link->disconnect()).ok()) ++tally->link_ops_failed;
  }
  // Ends connected, so that the last losses are repaired.
  if (!(co_await link->connect(kDevice, 800'999'999)).ok()) ++tally->link_ops_failed;
  done->set_value();
}

// Runs the final disconnect on the runtime and hands its result to the test thread through the
// promise.
asio::awaitable<void> finish(std::shared_ptr<AutoReconnectTransport> link, std::shared_ptr<std::promise<TransportResult>> done) {
  done->set_value(co_await link->disconnect());
}

TEST(AutoReconnectStress, WritesLossesAttemptsAndConnectsFromManyThreads) {
  FakeTransport fake;
  async::Runtime rt(async::Runtime::Options{4, 1});
  std::atomic<int> attempts{0}, reconnected{0}, gave_up{0}, losses{0};
  // Retry limit -1 with zero back-off and a zero cap: as the limit cases in reconnect_test show,
  // this never gives up and waits 0 ms before each attempt, so attempts follow losses at once.
  auto link = std::make_shared<AutoReconnectTransport>(std::make_unique<test::ForwardingTransport>(fake),
                                                       NativeReconnectOptions{-1, 0, 0},
                                                       [&attempts](std::uint32_t) { ++attempts; }, rt.executor());
  link->set_reconnecting_listener([&reconnected] { ++reconnected; });
  link->set_reconnect_gave_up_listener([&gave_up](std::string) { ++gave_up; });
  link->set_disconnect_listener([&losses](std::optional<std::uint64_t>) { ++losses; });

  Tally tally;
  constexpr int kWriters = 4;
  constexpr int kWrites = 400;
  std::vector<std::future<void>> finished;
  for (int w = 0; w < kWriters; ++w) {
    auto done = std::make_shared<std::promise<void>>();
    finished.push_back(done->get_future());
    rt.spawn(writer(link, &tally, kWrites, done));
  }
  auto toggled = std::make_shared<std::promise<void>>();
  finished.push_back(toggled->get_future());
  rt.spawn(toggler(link, &tally, 60, toggled));

  // Losses arrive on the inner link's thread while everything else runs.
  for (int i = 0; i < 300; ++i) {
    // Losses without an id, which the wrapper always takes, are injected from this thread while
    // the writers and the toggler run.
    fake.inject_link_loss(std::nullopt);
    std::this_thread::yield();
  }
  // Waits for all four writers and the toggler to finish.
  for (auto& f : finished) f.wait();

  auto stopped = std::make_shared<std::promise<TransportResult>>();
  auto stop_result = stopped->get_future();
  rt.spawn(finish(link, stopped));
  // get() blocks until the disconnect coroutine has run on the runtime.
  EXPECT_TRUE(stop_result.get().ok());

  EXPECT_EQ(tally.other.load(), 0);
  // Every write ended either written or refused: 4 × 400 = 1600.
  EXPECT_EQ(tally.written.load() + tally.refused.load(), kWriters * kWrites);
  EXPECT_EQ(tally.link_ops_failed.load(), 0);
  EXPECT_EQ(gave_up.load(), 0) << "unlimited retries never give up";
  EXPECT_GT(losses.load(), 0);
  // Each reconnecting call follows an attempt, so attempts can never be fewer.
  EXPECT_GE(attempts.load(), reconnected.load());

  // The wrapper is released while the runtime is still running; only then is the runtime shut
  // down.
  link.reset();
  rt.shutdown();
}

}  // namespace
}  // namespace ring
