// The link on the multi-threaded runtime: listeners run on the transport's own tasks while the
// central produces events from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/ring_uuids.h"
#include "ring-ble/tests/support/fake_central.h"
#include "ring-core/src/async/runtime.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring::ble::testing {
namespace {

const PeripheralId kRing = *parse_ble_uuid("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
const std::string kRingText = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> op, std::promise<T>* promise) {
  promise->set_value(co_await std::move(op));
}

// Runs `op` on a strand of the runtime and waits for its result on this thread.
template <class T>
T block_on(async::Runtime& rt, asio::awaitable<T> op) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(rt.make_strand(), fulfil(std::move(op), &promise), asio::detached);
  return future.get();
}

// Waits until `done`, at most `limit`; true when it came.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Waits (without a time limit of its own: ctest's time-out ends a hung test) until `done`.
template <class F>
void wait_until(F done) {
  (void)wait_for(std::move(done), std::chrono::hours(24));
}

class ConcurrentLink : public ::testing::Test {
 protected:
  ConcurrentLink() : rt_(async::Runtime::Options{4, 1}), central_(FakeCentral::create(rt_.executor())) {
    PeripheralProperties props;
    props.local_name = "RING-T1";
    central_->add_peripheral({kRing, props,
                              {{ring_tx_uuid(), ring_service_uuid(), char_props::kWriteWithoutResponse, {}},
                               {ring_rx_uuid(), ring_service_uuid(), char_props::kNotify, {}}}});
    auto r = block_on(rt_, BleTransport::create({0, 8000, 10000}, {rt_.executor(), &clock_, central_->manager()}));
    EXPECT_TRUE(r.ok());
    if (r.ok()) transport_ = std::move(*r);
  }

  ~ConcurrentLink() override {
    // Every task ends before the clock and the runtime go.
    if (transport_) {
      EXPECT_TRUE(block_on(rt_, transport_->close()).ok());
    }
    transport_.reset();
  }

  async::Runtime rt_;
  test::ManualClock clock_;
  std::shared_ptr<FakeCentral> central_;
  std::unique_ptr<BleTransport> transport_;
};

TEST_F(ConcurrentLink, HeldScanListenerLosesExactlyTheOverflowAndHearsOfItOnce) {
  ASSERT_TRUE(transport_);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  std::vector<std::string> errors;
  auto listener = std::make_shared<const std::function<void(ScanDevice)>>([&](ScanDevice) {
    if (calls.fetch_add(1) == 0) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
  });
  transport_->set_scan_error_listener(std::make_shared<std::function<void(std::string)>>([&](std::string text) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(text));
  }));
  ASSERT_TRUE(block_on(rt_, transport_->start_scan(listener)).ok());

  central_->advertise(kRing);
  wait_until([&] { return calls.load() == 1; });  // the listener now holds the forwarder
  for (int i = 0; i < 128 + 37; ++i) central_->advertise(kRing);
  // A state change after the burst: once the hub shows it, every advertisement was published.
  central_->set_state(AdapterState::Unknown);
  wait_until([&] { return transport_->adapter_events().state.borrow() == AdapterState::Unknown; });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  wait_until([&] {
    std::lock_guard lock(mu);
    return !errors.empty();
  });
  wait_until([&] { return !central_->scanning(); });

  std::lock_guard lock(mu);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(errors, std::vector<std::string>{"BLE scan events backlogged, dropped 37 advertisements"});
  std::lock_guard session_lock(transport_->session()->mutex);
  EXPECT_FALSE(transport_->session()->scan_active);
  EXPECT_FALSE(transport_->session()->pending_scan_error.has_value());  // delivered, so not kept
}

TEST_F(ConcurrentLink, NotificationsAndLossWhileListenersAreReplaced) {
  ASSERT_TRUE(transport_);
  central_->advertise(kRing);
  wait_until([&] { return transport_->adapter_events().cache->size() == 1; });
  ASSERT_TRUE(block_on(rt_, transport_->connect(kRingText, 77)).ok());

  constexpr int kCount = 2000;
  std::atomic<int> received{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> last{-1};
  auto make_listener = [&] {
    return [&](std::vector<std::uint8_t> bytes) {
      const int n = bytes[0] << 8 | bytes[1];
      if (n <= last.exchange(n)) out_of_order.fetch_add(1);
      received.fetch_add(1);
    };
  };
  transport_->set_notify_listener(make_listener());
  std::atomic<int> losses{0};
  std::atomic<std::uint64_t> lost_token{0};
  transport_->set_disconnect_listener([&](std::optional<std::uint64_t> token) {
    lost_token = token.value_or(0);
    losses.fetch_add(1);
  });

  std::thread replacer([&] {
    for (int i = 0; i < 200; ++i) transport_->set_notify_listener(make_listener());
  });
  for (int i = 0; i < kCount; ++i) {
    central_->notify(kRing, ring_rx_uuid(),
                     {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)});
  }
  replacer.join();
  wait_until([&] { return received.load() == kCount; });
  EXPECT_EQ(out_of_order.load(), 0);

  central_->drop_link(kRing);
  central_->drop_link(kRing);
  wait_until([&] { return losses.load() >= 1; });
  // The second report of the same loss finds no connected device and reports nothing; the
  // teardown after a reported loss does not release the peripheral again.
  EXPECT_TRUE(block_on(rt_, transport_->disconnect()).ok());
  EXPECT_EQ(losses.load(), 1);
  EXPECT_EQ(lost_token.load(), 77u);
}

// The adapter goes away, comes back only to go away again at once (its new event stream ends as
// soon as the link opens it, while the link is still building its hub on it), then comes back to
// stay: the link builds its hub once more and scans on the adapter that stays, every time.
TEST_F(ConcurrentLink, AnAdapterThatGoesAgainAtOnceIsBuiltAfreshOnceItStays) {
  ASSERT_TRUE(transport_);
  std::atomic<int> seen{0};
  auto listener = std::make_shared<const std::function<void(ScanDevice)>>([&](ScanDevice) { seen.fetch_add(1); });
  constexpr int kTrials = 200;
  int reached = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    central_->close_event_streams();
    ASSERT_TRUE(wait_for([&] { return transport_->adapter_events().channels.expired(); }, std::chrono::seconds(10)));

    central_->end_new_event_streams(1);
    (void)block_on(rt_, transport_->start_scan(listener));  // builds on the short-lived adapter
    (void)block_on(rt_, transport_->stop_scan());
    ASSERT_TRUE(wait_for([&] { return transport_->adapter_events().channels.expired(); }, std::chrono::seconds(10)));

    // The adapter stays now.
    seen = 0;
    ASSERT_TRUE(block_on(rt_, transport_->start_scan(listener)).ok());
    central_->advertise(kRing);
    const bool heard = wait_for([&] { return seen.load() >= 1; }, std::chrono::seconds(5));
    ASSERT_TRUE(block_on(rt_, transport_->stop_scan()).ok());
    if (!heard) break;  // stuck on the dead hub: the trials after it would be too
    ++reached;
  }
  EXPECT_EQ(reached, kTrials);
}

// ---- teardown: the runtime goes before the link ----
//
// The binding's environment clean-up shuts the runtime down, and the finalisers free the native
// objects later. Tasks of the link are still waiting then: on the adapter event stream, the
// notification stream, the disconnect and scan broadcasts, and a held write on a gate.

enum class RuntimeEnd { Destroyed, ShutDownOnly };

class LinkTeardown : public ::testing::TestWithParam<RuntimeEnd> {};

asio::awaitable<void> write_once(BleTransport* transport, std::atomic<bool>* returned) {
  static constexpr std::uint8_t kFrame[] = {0x03, 0x00};
  (void)co_await transport->write_command(kFrame);
  returned->store(true);
}

TEST_P(LinkTeardown, LinkReleasesWithoutTheRuntimeWhileItsTasksWait) {
  test::ManualClock clock;  // outlives every frame that sleeps on it
  auto rt = std::make_unique<async::Runtime>(async::Runtime::Options{2, 1});
  auto central = FakeCentral::create(rt->executor());
  central->add_peripheral({kRing, {},
                           {{ring_tx_uuid(), ring_service_uuid(), char_props::kWriteWithoutResponse, {}},
                            {ring_rx_uuid(), ring_service_uuid(), char_props::kNotify, {}}}});
  auto created = block_on(*rt, BleTransport::create({0, 8000, 10000}, {rt->executor(), &clock, central->manager()}));
  ASSERT_TRUE(created.ok());
  std::unique_ptr<BleTransport> transport = std::move(*created);
  std::atomic<int> notified{0};
  transport->set_notify_listener([&](std::vector<std::uint8_t>) { notified.fetch_add(1); });

  std::atomic<int> advertised{0};
  auto listener = std::make_shared<const std::function<void(ScanDevice)>>([&](ScanDevice) { advertised.fetch_add(1); });
  ASSERT_TRUE(block_on(*rt, transport->start_scan(listener)).ok());
  central->advertise(kRing);
  wait_until([&] { return advertised.load() == 1; });
  ASSERT_TRUE(block_on(*rt, transport->connect(kRingText, 5)).ok());
  central->notify(kRing, ring_rx_uuid(), {0x01});
  wait_until([&] { return notified.load() == 1; });

  auto gate = std::make_shared<Gate>(rt->executor());
  central->script(op::kWrite, Outcome::held(gate));
  std::atomic<bool> write_returned{false};
  asio::co_spawn(rt->make_strand(), write_once(transport.get(), &write_returned), asio::detached);
  wait_until([&] { return central->count(op::kWrite) == 1; });
  ASSERT_EQ(central->event_stream_count(), 1u);
  central->clear_calls();

  if (GetParam() == RuntimeEnd::Destroyed) {
    rt.reset();
    // The waiting frames went with the runtime, and their clean-up closed the streams.
    EXPECT_EQ(central->event_stream_count(), 0u);
  } else {
    rt->shutdown();
  }
  // The platform side goes on producing; nothing is left to run it, and nothing breaks.
  central->advertise(kRing);
  central->notify(kRing, ring_rx_uuid(), {0x02});
  central->drop_link(kRing);
  gate->open();
  transport.reset();  // the finaliser: no release task on a runtime that is gone
  rt.reset();
  EXPECT_EQ(central->event_stream_count(), 0u);
  EXPECT_EQ(central->calls(), std::vector<std::string>{});
  EXPECT_EQ(notified.load(), 1);
  EXPECT_EQ(advertised.load(), 1);
  EXPECT_FALSE(write_returned.load());
}

INSTANTIATE_TEST_SUITE_P(RuntimeFirst, LinkTeardown, ::testing::Values(RuntimeEnd::Destroyed, RuntimeEnd::ShutDownOnly),
                         [](const auto& info) {
                           return info.param == RuntimeEnd::Destroyed ? std::string("Destroyed")
                                                                      : std::string("ShutDownOnly");
                         });

}  // namespace
}  // namespace ring::ble::testing
