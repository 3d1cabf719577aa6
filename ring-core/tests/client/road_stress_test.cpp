// The command road under real threads: many sessions sending commands of several reply kinds at
// once through one core, with replies and link losses arriving on the transport's own thread.
// Run under ThreadSanitizer in CI (label `concurrency`).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ring-core/src/async/kit.h"
#include "ring-core/src/client/client_core.h"
#include "ring-core/tests/support/fake_transport.h"

namespace ring {
namespace {

using test::FakeTransport;

// RoadTally is shared by every session and by the test thread, and every field is guarded by mu.
// Each command attempt calls done exactly once, including attempts whose handshake failed, so
// finished counts attempts and not successes. wrong_kind counts only successful replies of the
// wrong kind.
struct RoadTally {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  int ok = 0;
  int wrong_kind = 0;
  std::vector<std::string> failures;

  void done(bool ok_, bool right_kind, std::string failure) {
    std::lock_guard lock(mu);
    ++finished;
    if (ok_) ++ok;
    if (ok_ && !right_kind) ++wrong_kind;
    if (!ok_) failures.push_back(std::move(failure));
    // Notifying after every record makes wait_for re-check its predicate each time a result lands,
    // not only at the end.
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    // Returns false if fewer than n results arrive within 60 seconds. The predicate form also
    // guards against spurious wake-ups.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished >= n; });
  }
};

struct Kind {
  CommandRequest request;
  std::string name;
};

// The name serves both as the gate key given to the core and as the kind_name the reply must
// carry. Example: session 2, command 1 gives 3 % 3 = 0, which is battery. Because the session
// index is added, the sessions start on different kinds, so all three gates are contended at the
// same moment.
Kind kind_for(int i) {
  switch (i % 3) {
    case 0: return {cmd::QueryBattery{0}, "battery"};
    case 1: return {cmd::QueryVersion{true}, "version"};
    default: return {cmd::QuerySteps{}, "step"};
  }
}

asio::awaitable<void> session(std::shared_ptr<RingClientCore> core, int index, int commands,
                              std::shared_ptr<RoadTally> tally) {
  // Every iteration records one result, even when the handshake fails, so each session adds
  // exactly `commands` results to the tally.
  for (int i = 0; i < commands; ++i) {
    Kind k = kind_for(index + i);
    RingResult<std::uint64_t> gen = co_await core->app_connect_handshake();
    if (!gen) {
      tally->done(false, false, gen.error().to_string());
      continue;
    }
    // The generation returned by the handshake ties the command to that link, so a link replaced
    // in between turns this into a refusal rather than a write.
    RingResult<ParsedResponse> r = co_await core->send_command_step(k.request, k.name, gen.value());
    if (r) {
      tally->done(true, r.value().kind_name() == k.name, "");
    } else {
      tally->done(false, false, r.error().to_string());
    }
  }
}

std::shared_ptr<RingClientCore> make_core(async::Runtime& rt, std::shared_ptr<FakeTransport> transport) {
  ClientConfig config;
  // A long command timeout keeps timeouts out of the tally on a slow, instrumented run, so any
  // timeout failure points at the road itself.
  config.command_timeout_ms = 20000;
  auto core = RingClientCore::create(transport, config, rt.executor());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(core.ok());
  return core.value();
}

std::size_t pending_of(RingClientCore& core) {
  ClientStateGuard g = core.state()->lock();
  const std::size_t n = g->pending.size();
  // The guard is released before returning, so the caller never holds the state lock.
  g.release();
  return n;
}

TEST(RoadStress, ConcurrentSessionsEachGetTheirOwnReplies) {
  async::Runtime rt({4, 1});
  auto transport = std::make_shared<FakeTransport>();
  transport->set_auto_responder(FakeTransport::echo_responder({0x32, 0x00, 0x00}));
  auto core = make_core(rt, transport);
  std::atomic<int> listener_calls{0};
  core->state()->push_handle(std::make_shared<const EventListener>([&](ClientEvent) { listener_calls++; }));

  constexpr int kSessions = 8, kCommands = 40;
  auto tally = std::make_shared<RoadTally>();
  // Each session gets its own strand, so sessions run in parallel on the runtime's threads while
  // each session's own steps stay in order.
  for (int s = 0; s < kSessions; ++s) async::spawn(rt.make_strand(), session(core, s, kCommands, tally));
  // 8 × 40 = 320 results. ASSERT stops the test if the wait times out instead of reading a partial
  // tally.
  ASSERT_TRUE(tally->wait_for(kSessions * kCommands));
  EXPECT_EQ(tally->ok, kSessions * kCommands) << (tally->failures.empty() ? "" : tally->failures[0]);
  EXPECT_EQ(tally->wrong_kind, 0);
  EXPECT_EQ(pending_of(*core), 0u);
  int handshakes = 0;
  for (auto& f : transport->written()) handshakes += f.size() >= 3 && f[2] == 0xA0;
  // All 320 handshake calls from 8 sessions must share a single written frame whose third byte is
  // 0xA0.
  EXPECT_EQ(handshakes, 1);
  rt.shutdown();
}

TEST(RoadStress, LinkLossesWhileCommandsRunLeaveNothingBehind) {
  async::Runtime rt({4, 1});
  auto transport = std::make_shared<FakeTransport>();
  transport->set_auto_responder(FakeTransport::echo_responder({0x32, 0x00, 0x00}));
  auto core = make_core(rt, transport);

  constexpr int kSessions = 6, kCommands = 30;
  auto tally = std::make_shared<RoadTally>();
  for (int s = 0; s < kSessions; ++s) async::spawn(rt.make_strand(), session(core, s, kCommands, tally));
  // Link losses come from a plain thread outside the runtime and race the sessions; the yield
  // spreads the 40 losses across the commands.
  std::thread losses([&] {
    for (int i = 0; i < 40; ++i) {
      transport->inject_link_loss(std::nullopt);
      std::this_thread::yield();
    }
  });
  losses.join();
  // 6 × 30 = 180 results. Every command must still end, either answered or refused, despite the
  // losses.
  ASSERT_TRUE(tally->wait_for(kSessions * kCommands));
  {
    // The lock is needed because failures is a vector written under mu.
    std::lock_guard lock(tally->mu);
    for (const auto& f : tally->failures) {
      // Only these three cancellation texts are allowed; a timeout or any other error fails the
      // test.
      EXPECT_TRUE(f == "connection lost" || f == "the link was replaced before this command could be sent" ||
                  f == "the link was replaced while the APP_CONNECT handshake was in flight")
          << f;
    }
    EXPECT_EQ(tally->wrong_kind, 0);
  }
  // No pending record may outlive its command, whichever way the command ended.
  EXPECT_EQ(pending_of(*core), 0u);
  rt.shutdown();
}

}  // namespace
}  // namespace ring
