// The lower-layer download's idle watch under real threads: claims, frames that re-arm the watch,
// frames that release the state and link losses race the watch tasks on a multi-threaded
// runtime. Run under ThreadSanitizer in CI (label `concurrency`).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ring-core/src/async/kit.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/client/runtime_context.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/tests/support/event_recorder.h"

namespace ring {
namespace {

reply::File file_reply(Bytes frame) {
  ParsedResponse parsed = parser::parse_response(frame);
  return *parsed.get<reply::File>();
}

TEST(DownloadStress, IdleWatchesRaceClaimsFramesAndLinkLoss) {
  async::Runtime runtime({4, 1});
  auto ctx = std::make_shared<SystemRuntimeContextSource>(runtime.executor());
  std::shared_ptr<RuntimeContextSource> source = ctx;
  auto state = ClientState::create();
  test::EventRecorder rec(state);
  state->push_handle(rec.listener());
  std::atomic<std::uint64_t> marker{0};

  const reply::File status_going_on = file_reply({0x00, 0x01, 0x36, 0x1A, 0x01});
  const reply::File end = file_reply({0x00, 0x01, 0x36, 0x1D});
  constexpr int kRounds = 300;

  std::thread claimer([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)download::begin_download(state, source, i % 2 ? LowerDownloadMode::AllFiles : LowerDownloadMode::SingleFile, 1);
    }
  });
  std::thread frames([&] {
    for (int i = 0; i < kRounds; ++i) {
      bool rearm = false;
      {
        ClientStateGuard g = state->lock();
        rearm = download::handle_file_reply(*g, i % 3 ? status_going_on : end, 0);
      }
      if (rearm) download::arm_idle_watch(state, source, 1 + i % 2);
    }
  });
  std::thread losses([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      ClientStateGuard g = state->lock();
      download::connection_lost(*g, marker, LinkLossReport::no_token(), false);
    }
  });
  claimer.join();
  frames.join();
  losses.join();

  // Whatever the interleaving, the ring's end frame leaves the client free and no watch behind.
  {
    ClientStateGuard g = state->lock();
    download::handle_file_reply(*g, end, 0);
    EXPECT_FALSE(g->download_busy());
    EXPECT_FALSE(g->lower_download.idle_watch);
  }
  runtime.shutdown();
  EXPECT_EQ(rec.calls_under_lock(), 0u);
  for (const ClientEvent& e : rec.events()) {
    if (const auto* err = std::get_if<events::Error>(&e)) {
      EXPECT_TRUE(err->message == "lower-layer file download idle timeout (1ms), exclusive state released" ||
                  err->message == "lower-layer file download idle timeout (2ms), exclusive state released")
          << err->message;
    }
  }
}

}  // namespace
}  // namespace ring
