// What the RingClient body tests share: the ring's id, a platform that runs the client's work on
// the test's own context and manual clock, and the base of their fixtures, which builds fake
// links and cores there, starts bodies and runs them until nothing moves.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "napi/tests/fixture.h"
#include "ring-core/src/async/clock.h"
#include "ring-core/tests/client/core_fixture.h"
#include "ring-core/tests/support/manual_clock.h"
#include "ringlink/src/native_api/client/client_api.h"

namespace ring::test {

// The peripheral id of the ring the fake link plays.
inline constexpr const char* kRingId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `v` as `count` little-endian bytes, and byte runs one after another: for building frames.
inline std::vector<std::uint8_t> le_bytes(std::uint64_t v, int count) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
inline std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The executor, clock, spawned tasks and posted work of `p`: all on `ctx` and `clock`. The test
// fills in the link and the core.
inline void run_on(ClientPlatform& p, asio::io_context& ctx, async::Clock& clock) {
  p.executor = [&ctx]() -> std::optional<asio::any_io_executor> { return ctx.get_executor(); };
  p.clock = &clock;
  p.spawn = [&ctx](asio::awaitable<void> task) {
    asio::co_spawn(ctx, std::move(task), asio::detached);
    return true;
  };
  p.start_task = [&ctx](std::function<void()> work) {
    asio::post(ctx, std::move(work));
    return true;
  };
}

// The test's context and manual clock, the fake links the clients built (owned by their cores),
// and the steps that run bodies on them.
class ClientBodyTest : public napi::testing::FakeNapiTest {
 protected:
  // After the fixture dropped its clients: their links went with their cores; what they left
  // queued runs, and the host's threadsafe functions and values are released.
  void TearDown() override {
    links.clear();
    settle();
    for (auto& t : fake.tsfns) fake.finalize_threadsafe_function(t.get());
    fake.collect_all();
    FakeNapiTest::TearDown();
  }

  // Starts `work` and runs until nothing moves; the task holds the result once it finished.
  template <class T>
  std::shared_ptr<Task<T>> start(asio::awaitable<T> work) {
    auto run = std::make_shared<Task<T>>();
    run->probe = test::start(ctx, store_into(std::move(work), run));
    settle();
    return run;
  }
  // Runs a body to its end: nothing when it succeeded, else its error.
  template <class R>
  std::optional<CodedError> failure_of(asio::awaitable<MethodResult<R>> body) {
    auto task = start(std::move(body));
    EXPECT_TRUE(task->done());
    if (!task->done()) return CodedError("NOT_DONE", "the body did not finish");
    if (task->result->ok()) return std::nullopt;
    return std::move(task->result->error());
  }
  // Ready work and the links' queued deliveries, until a round runs nothing.
  void settle() {
    for (int i = 0; i < 64; ++i) {
      std::size_t ran = test::drain(ctx);
      for (auto* link : links) link->drain();
      ran += test::drain(ctx);
      if (ran == 0) return;
    }
  }
  void advance_ms(std::uint64_t ms) {
    clock.advance_ms(ms);
    settle();
  }

  // `count` audio chunks from `core`'s session, then whatever they set off.
  void emit_audio(RingClientCore& core, int count) {
    for (int i = 0; i < count; ++i) {
      ClientStateGuard g = core.state()->lock();
      g->emit(events::Audio{{1, 2}, 1});
      g.release();
    }
    settle();
  }

  // A fake link on the manual clock answering through `responder`; it joins `links` once a core
  // owns it (a link no core took goes away unseen).
  static asio::awaitable<LinkResult> fake_link(ClientBodyTest* self, FakeTransport::Responder responder) {
    auto link = std::make_unique<FakeTransport>(&self->clock);
    link->set_auto_responder(std::move(responder));
    self->unowned_link = link.get();
    co_return std::unique_ptr<RingTransport>(std::move(link));
  }
  // The core over the link just built, on the scripted frame context.
  RingResult<std::shared_ptr<RingClientCore>> core_over(SharedTransport transport, ClientConfig config) {
    links.push_back(std::exchange(unowned_link, nullptr));
    return RingClientCore::create(std::move(transport), std::move(config), context);
  }
  // A platform of fake links answering through `responder`, run on the test's context and clock.
  ClientPlatform fake_link_platform(FakeTransport::Responder responder) {
    ClientPlatform p;
    p.make_link = [this, responder = std::move(responder)](LinkLimits, ScanErrorSink) {
      return fake_link(this, responder);
    };
    p.make_core = [this](SharedTransport transport, ClientConfig config) {
      return core_over(std::move(transport), std::move(config));
    };
    run_on(p, ctx, clock);
    return p;
  }

  asio::io_context ctx;
  ManualClock clock;
  std::shared_ptr<ScriptedContextSource> context = std::make_shared<ScriptedContextSource>(ctx.get_executor(), clock);
  std::vector<FakeTransport*> links;
  FakeTransport* unowned_link = nullptr;  // built, not yet owned by a core
};

}  // namespace ring::test
