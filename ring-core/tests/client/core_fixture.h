// A RingClientCore over FakeTransport, a scripted frame-context source and a manual clock, all
// driven step by step on one io_context (no real sleeps).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/client/client_core.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/event_recorder.h"
#include "ring-core/tests/support/fake_transport.h"
#include "ring-core/tests/support/manual_clock.h"
#include "ring-core/tests/support/scripted_context.h"

namespace ring::test {

// The outcome of a coroutine started by the fixture.
template <class T>
struct Task {
  // Stays empty until the coroutine finishes; done() reads only this, so an aborted task never
  // reports done.
  std::optional<T> result;
  // Handle from test::start that tests use to abort the coroutine and to see whether it ended.
  std::shared_ptr<TaskProbe> probe;
  bool done() const { return result.has_value(); }
};

// Awaits the work and stores its value in the shared task; the shared_ptr keeps the task alive for
// the coroutine even if the test drops its own copy.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> work, std::shared_ptr<Task<T>> run) {
  run->result.emplace(co_await std::move(work));
}

class CoreFixture : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(&clock);
  std::shared_ptr<ScriptedContextSource> context = std::make_shared<ScriptedContextSource>(ctx.get_executor(), clock);
  std::shared_ptr<RingClientCore> core;
  std::unique_ptr<EventRecorder> events;

  // A creation failure stops the test here. Each new core's state gets a new EventRecorder, so
  // events from a replaced core are no longer visible.
  void make_core(ClientConfig config = {}) {
    auto made = RingClientCore::create(transport, std::move(config), context);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    core = made.value();
    events = std::make_unique<EventRecorder>(core->state());
    core->state()->push_handle(events->listener());
  }

  template <class T>
  std::shared_ptr<Task<T>> start(asio::awaitable<T> work) {
    auto run = std::make_shared<Task<T>>();
    // Settles at once, so everything the work can do without time passing or a hung transport call
    // is finished when start returns.
    run->probe = test::start(ctx, store_into(std::move(work), run));
    settle();
    return run;
  }

  // Runs everything ready here and on the fake's thread until nothing moves.
  void settle() {
    // At most 64 rounds. Each round drains the io_context, then the fake transport's queue, then
    // the io_context again for work the transport queued; a round in which no io_context handler
    // ran ends the loop.
    for (int i = 0; i < 64; ++i) {
      std::size_t ran = test::drain(ctx);
      transport->drain();
      ran += test::drain(ctx);
      if (ran == 0) return;
    }
  }

  void advance_ms(std::uint64_t ms) {
    clock.advance_ms(ms);
    settle();
  }

  // Puts the state straight into a connected link (no connect procedure).
  void mark_connected() {
    ClientStateGuard g = core->state()->lock();
    g->set_connection_state(ConnectionState::Connected);
    g.release();
  }

  std::uint64_t generation() { return core->state()->current_link(); }

  std::size_t pending_count() {
    ClientStateGuard g = core->state()->lock();
    const std::size_t n = g->pending.size();
    g.release();
    return n;
  }

  // Frames written so far whose command byte is `cmd`.
  std::vector<FakeTransport::Frame> written_with(std::uint8_t cmd) const {
    std::vector<FakeTransport::Frame> out;
    for (auto& f : transport->written()) {
      // Frames shorter than three bytes have no command byte and are skipped.
      if (f.size() >= 3 && f[2] == cmd) out.push_back(f);
    }
    return out;
  }

  std::vector<ClientEvent> events_of(std::size_t id) const {
    std::vector<ClientEvent> out;
    for (auto& e : events->events()) {
      // Filters by the ClientEvent variant index, so callers pass the index of the alternative
      // they want.
      if (e.index() == id) out.push_back(e);
    }
    return out;
  }

  std::vector<LogRecord> logs() { return core->state()->take_logs(); }
};

inline std::string error_text(const RingError& e) { return e.to_string(); }

// Reply frames carry the sequence at byte 1 and the command at byte 2, the same positions that
// written_with and the dispatch tests read.
inline std::vector<std::uint8_t> battery_reply(std::uint8_t seq, std::uint8_t percent) {
  return {0x00, seq, 0x12, 0x00, percent};
}
inline std::vector<std::uint8_t> version_reply(std::uint8_t seq, std::uint8_t sub, std::string text) {
  std::vector<std::uint8_t> f{0x00, seq, 0x11, sub};
  f.insert(f.end(), text.begin(), text.end());
  return f;
}
inline std::vector<std::uint8_t> app_ack_reply(std::uint8_t seq) { return {0x00, seq, 0xA0, 0x01, 0x00}; }

}  // namespace ring::test
