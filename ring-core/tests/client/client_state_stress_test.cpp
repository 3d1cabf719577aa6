// The client state under real threads: emitters, a holder, listener-emitted events and the fake
// transport's own thread all at once. Run under ThreadSanitizer in CI (label `concurrency`).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ring-core/src/async/kit.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/tests/support/event_recorder.h"
#include "ring-core/tests/support/fake_transport.h"

namespace ring {
namespace {

// Packs emitter t and item i into one step count as t * 1,000,000 + i. For example, emitter 2 item
// 7 becomes 2000007. Because kPerEmitter (1500) is below the stride, / and % recover both parts.
constexpr std::uint32_t kThreadStride = 1'000'000;

TEST(ClientStateStress, NoListenerRunsUnderTheLockAndEachEmittersOrderHolds) {
  auto state = ClientState::create({});
  test::EventRecorder rec(state);

  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> nested{0};
  std::weak_ptr<ClientState> weak = state;
  // Checks that deliveries never overlap, and emits a nested event for some items.
  state->push_handle(std::make_shared<const EventListener>([&, weak](ClientEvent e) {
    // fetch_add returns the count before this call, so nonzero means another delivery was already
    // running.
    if (active.fetch_add(1) != 0) overlaps++;
    if (const auto* step = std::get_if<events::Step>(&e); step && step->steps % 97 == 0) {
      // A weak capture, because the state holds this listener and a shared capture would form a
      // reference cycle.
      auto s = weak.lock();
      ClientStateGuard g = s->lock();
      g->emit(events::HeartRate{static_cast<std::uint8_t>(step->steps % 200)});
      g.release();
      nested++;
    }
    active.fetch_sub(1);
  }));
  state->push_handle(rec.listener());

  test::FakeTransport transport;
  // This runs on the fake transport's thread. It logs the frame and emits a Battery event carrying
  // the first byte, or 0 for an empty frame.
  transport.set_notify_listener([weak](std::vector<std::uint8_t> frame) {
    auto s = weak.lock();
    ClientStateGuard g = s->lock();
    g->log_frame(FrameDirection::Rx, frame);
    g->emit(events::Battery{frame.empty() ? std::uint8_t{0} : frame[0]});
  });

  constexpr int kEmitters = 4;
  constexpr std::uint32_t kPerEmitter = 1500;
  constexpr int kNotifications = 400;
  std::atomic<bool> stop_holder{false};
  // The holder keeps taking and dropping delivery holds, so queued events are held back and then
  // released at points that race with the emitters.
  std::thread holder([&] {
    while (!stop_holder.load()) {
      DeliveryHold hold = state->hold_delivery();
      std::this_thread::yield();
    }  // each hold ends by destruction
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < kEmitters; ++t) {
    emitters.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerEmitter; ++i) {
        ClientStateGuard g = state->lock();
        g->emit(events::Step{t * kThreadStride + i});
        // On every third index, a second step is emitted in the same lock period. The ++i keeps
        // each emitter's indices contiguous, and the bound keeps i below kPerEmitter.
        if (i % 3 == 0 && i + 1 < kPerEmitter) {
          ++i;
          g->emit(events::Step{t * kThreadStride + i});  // two in one lock period
        }
      }
    });
  }
  for (int n = 0; n < kNotifications; ++n) transport.post_notification({static_cast<std::uint8_t>(n % 100)});
  for (auto& e : emitters) e.join();
  // Emitters are joined and notifications drained before the holder stops, so every emission races
  // with holds.
  transport.drain();
  stop_holder = true;
  holder.join();
  { ClientStateGuard g = state->lock(); }  // a last release delivers anything a hold kept back

  // The nested events emitted by the listener also pass through this check, so a delivery that
  // started on a second thread would show up as an overlap.
  EXPECT_EQ(overlaps.load(), 0) << "two threads delivered at the same time";
  EXPECT_EQ(rec.calls_under_lock(), 0u) << "a listener ran under the state lock";
  const auto all = rec.events();
  // 4 emitters × 1500 steps + 400 battery events + the nested heart-rate events. A lost or
  // duplicated event changes this sum.
  EXPECT_EQ(all.size(), kEmitters * kPerEmitter + kNotifications + static_cast<std::size_t>(nested.load()));
  // next[t] is the index expected next from emitter t. The map starts each entry at 0, so the
  // first step from each emitter must have index 0.
  std::map<std::uint32_t, std::uint32_t> next;
  for (const auto& e : all) {
    if (const auto* s = std::get_if<events::Step>(&e)) {
      const std::uint32_t t = s->steps / kThreadStride, i = s->steps % kThreadStride;
      ASSERT_EQ(next[t], i) << "emitter " << t << " out of order";
      next[t] = i + 1;
    }
  }
  // Each emitter's last index must have arrived, not just the ones that came in order.
  for (int t = 0; t < kEmitters; ++t) EXPECT_EQ(next[t], kPerEmitter);
  ClientStateGuard g = state->lock();
  // At rest, nothing is delivering or held, the queue is empty and the delivered sequence has
  // caught up with the emitted one.
  EXPECT_FALSE(g->delivering);
  EXPECT_EQ(g->hold_count, 0u);
  EXPECT_TRUE(g->event_queue.empty());
  EXPECT_EQ(g->delivered_seq, g->event_seq);
}

// borrow_and_update marks the current value as seen, so changed() waits only for a newer one. The
// loop ends once the delivered count reaches target.
asio::awaitable<void> wait_delivered(std::shared_ptr<ClientState> state, std::uint64_t target,
                                     std::shared_ptr<std::promise<void>> reached) {
  auto rx = state->watch_delivered();
  while (rx.borrow_and_update() < target) co_await rx.changed();
  reached->set_value();
}

TEST(ClientStateStress, WaiterSeesDeliveryProgressFromOtherThreads) {
  auto state = ClientState::create({});
  test::EventRecorder rec(state);
  state->push_handle(rec.listener());
  async::Runtime rt(async::Runtime::Options{2, 1});
  auto reached = std::make_shared<std::promise<void>>();
  auto reached_future = reached->get_future();
  constexpr std::uint64_t kEvents = 500;
  // The waiter is spawned before any emitter, so it can only finish by seeing progress published
  // from the emitter threads.
  rt.spawn(wait_delivered(state, kEvents, reached));
  std::vector<std::thread> emitters;
  for (int t = 0; t < 2; ++t) {
    emitters.emplace_back([&] {
      // Two threads × 250 events make the 500 the waiter targets.
      for (std::uint64_t i = 0; i < kEvents / 2; ++i) {
        ClientStateGuard g = state->lock();
        g->emit(events::Spo2{98});
      }
    });
  }
  for (auto& e : emitters) e.join();
  ASSERT_TRUE(rec.wait_for(kEvents));
  // The bound only turns a hang into a failure.
  EXPECT_EQ(reached_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace ring
