// A DFU connection under real threads: the notification task fed from a platform thread, readers
// on their own strands and a close (or the device dropping the link) from a third side. Every
// value that arrived before the loss is read, each reader ends with "DFU connection lost", and
// nothing hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ring-ble/src/dfu_central.h"
#include "ring-ble/src/dfu_transport.h"
#include "ring-ble/src/dfu_uuids.h"
#include "ring-ble/tests/support/fake_central.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"

namespace ring::ble::testing {
namespace {

using namespace std::chrono_literals;

const PeripheralId kBoot = *parse_ble_uuid("B0071D00-0000-4000-8000-000000000001");
const PeripheralId kApp = *parse_ble_uuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");

template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(ex, fulfil(std::move(op), promise), asio::detached);
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not complete";
    std::abort();
  }
  return future.get();
}

struct ReadOutcome {
  std::size_t values = 0;
  bool in_order = true;
  std::string end;
};

// Reads control-point responses until the link reports the loss.
asio::awaitable<ReadOutcome> read_all(std::shared_ptr<BleDfuLink> link) {
  ReadOutcome out;
  for (;;) {
    auto r = co_await link->read_response(5000);
    if (!r) {
      out.end = r.error();
      co_return out;
    }
    const Bytes& v = *r;
    if (v.size() != 2 || v[0] != static_cast<std::uint8_t>(out.values & 0xFF) ||
        v[1] != static_cast<std::uint8_t>(out.values >> 8)) {
      out.in_order = false;
    }
    ++out.values;
  }
}

asio::awaitable<std::size_t> wait_then_count(DfuBleConnectionHandle conn) {
  co_await conn->wait_disconnected();
  co_return conn->notifications(DfuCharacteristic::Packet)->size();
}

Result<DfuBleConnectionHandle, std::string> connect(FakeCentral& fake, const std::shared_ptr<DfuBleCentral>& central,
                                                   asio::any_io_executor setup, const PeripheralId& id) {
  if (!run_on(setup, central->dfu_start_scan()).ok()) return Err(std::string("scan refused"));
  fake.advertise(id);
  Result<DfuBleConnectionHandle, std::string> conn = Err(std::string("not yet"));
  for (int tries = 0; tries < 200 && !conn.ok(); ++tries) {
    conn = run_on(setup, central->dfu_connect(id.to_string()));
    if (!conn.ok()) std::this_thread::sleep_for(1ms);  // the advertisement is still on its way
  }
  if (!run_on(setup, central->dfu_stop_scan()).ok()) return Err(std::string("scan did not stop"));
  return conn;
}

TEST(DfuConnectionConcurrency, NotificationTaskReadersAndCloseOnSeparateThreads) {
  async::Runtime rt(async::Runtime::Options{4, 1});
  auto fake = FakeCentral::create(rt.executor());
  fake->add_peripheral({kBoot,
                        {std::string("RingDFU"), std::nullopt, {}, {}, {dfu_service_uuid()}},
                        {{dfu_control_point_uuid(), dfu_service_uuid(), char_props::kWrite | char_props::kNotify, {}},
                         {dfu_packet_uuid(), dfu_service_uuid(), char_props::kWriteWithoutResponse, {}}}});
  const auto setup = rt.make_strand();
  auto made = run_on(setup, DfuBleCentral::create(BleEnvironment{rt.executor(), &async::steady_clock(), fake->manager()}));
  ASSERT_TRUE(made.ok());
  std::shared_ptr<DfuBleCentral> central = *made;

  constexpr std::size_t kValues = 200;  // below the queue bound: nothing may be dropped
  for (int round = 0; round < 40; ++round) {
    Result<DfuBleConnectionHandle, std::string> conn = connect(*fake, central, setup, kBoot);
    ASSERT_TRUE(conn.ok()) << conn.error();
    DfuBleConnectionHandle c = *conn;
    auto link = std::make_shared<BleDfuLink>(c, std::make_shared<std::atomic<bool>>(false), 1000,
                                             async::steady_clock());

    auto reader = std::async(std::launch::async, [&] { return run_on(rt.make_strand(), read_all(link)); });
    auto waiter = std::async(std::launch::async, [&] { return run_on(rt.make_strand(), wait_then_count(c)); });
    std::thread producer([&] {
      for (std::size_t i = 0; i < kValues; ++i) {
        fake->notify(kBoot, dfu_control_point_uuid(),
                     {static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)});
        if (i % 4 == 0) fake->notify(kBoot, dfu_packet_uuid(), {0xEE});
      }
    });
    producer.join();
    // The loss: every other round the device drops the link, otherwise the connection is closed.
    if (round % 2 == 0) {
      fake->drop_link(kBoot);
    } else {
      EXPECT_TRUE(run_on(rt.make_strand(), c->close()).ok());
    }
    ReadOutcome read = reader.get();
    EXPECT_EQ(read.values, kValues) << "round " << round;
    EXPECT_TRUE(read.in_order) << "round " << round;
    EXPECT_EQ(read.end, "DFU connection lost") << "round " << round;
    EXPECT_EQ(waiter.get(), kValues / 4) << "round " << round;
    EXPECT_TRUE(c->is_disconnected());
    link.reset();
    c.reset();
    conn = Err(std::string("released"));
  }
  central.reset();
  rt.shutdown();
}

// A ring answers the buttonless jump and restarts at once: the answer and the loss reach the
// notification task together, on another thread than the jump's wait. The jump must see the
// answer every time, never a loss "before the success indication".
TEST(DfuConnectionConcurrency, AButtonlessAnswerJustBeforeTheLossCompletesTheJump) {
  async::Runtime rt(async::Runtime::Options{4, 1});
  auto fake = FakeCentral::create(rt.executor());
  fake->add_peripheral({kApp,
                        {std::string("RING-A1B2"), std::nullopt, {}, {}, {}},
                        {{dfu_buttonless_uuid(), dfu_service_uuid(), char_props::kWrite | char_props::kIndicate, {}}}});
  std::weak_ptr<FakeCentral> weak = fake;
  fake->set_write_responder(kApp, [weak](const Uuid& ch, const Bytes& value, WriteType) {
    auto f = weak.lock();
    if (!f || ch != dfu_buttonless_uuid() || value != Bytes{0x01}) return;
    f->notify(kApp, dfu_buttonless_uuid(), {0x20, 0x01, 0x01});
    f->drop_link(kApp);
  });
  const auto setup = rt.make_strand();
  auto made = run_on(setup, DfuBleCentral::create(BleEnvironment{rt.executor(), &async::steady_clock(), fake->manager()}));
  ASSERT_TRUE(made.ok());
  std::shared_ptr<DfuBleCentral> central = *made;

  for (int round = 0; round < 400; ++round) {
    Result<DfuBleConnectionHandle, std::string> conn = connect(*fake, central, setup, kApp);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto found = run_on(setup, (*conn)->find_characteristics(dfu_service_uuid().to_string(),
                                                             {dfu_buttonless_uuid().to_string()}));
    ASSERT_TRUE(found.ok()) << found.error();
    BleDfuConnection c(*conn, 5000, 5000, DfuConnectionMode::AppButtonless, async::steady_clock());
    Result<void, std::string> jumped = run_on(rt.make_strand(), enter_bootloader(c));
    EXPECT_TRUE(jumped.ok()) << "round " << round << ": " << (jumped ? "" : jumped.error());
    EXPECT_TRUE(c.is_closed()) << "round " << round;
  }
  central.reset();
  rt.shutdown();
}

}  // namespace
}  // namespace ring::ble::testing
