// The base of the tests over the fake central: one thread, a manual clock, operations started and
// driven step by step.
//
//   auto pending = begin(transport->connect(id, 7));   // started, runs until it waits
//   advance_ms(2000);                                   // the clock moves, ready work runs
//   ASSERT_TRUE(pending.done());
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <asio/io_context.hpp>

#include "ring-ble/tests/support/fake_central.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring::ble::testing {

class SteppedCentralTest : public ::testing::Test {
 protected:
  SteppedCentralTest() : central_(FakeCentral::create(ctx_.get_executor())) {
    central_->set_sleep([this](std::chrono::milliseconds ms) { return async::sleep_for(clock_, ms); });
  }

  void drain() { ring::test::drain(ctx_); }

  // Starts `op`; the result lands in the returned slot once it completes.
  template <class T>
  struct Pending {
    std::shared_ptr<std::optional<T>> slot = std::make_shared<std::optional<T>>();
    std::shared_ptr<ring::test::TaskProbe> probe;
    bool done() const { return slot->has_value(); }
    T& get() { return **slot; }
  };

  template <class T>
  static asio::awaitable<void> capture(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) {
    *slot = co_await std::move(op);
  }

  template <class T>
  Pending<T> begin(asio::awaitable<T> op) {
    Pending<T> p;
    p.probe = ring::test::start(ctx_, capture(std::move(op), p.slot));
    drain();
    return p;
  }

  // Runs `op` to its end without moving the clock.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto p = begin(std::move(op));
    EXPECT_TRUE(p.done()) << "operation did not complete";
    if (!p.done()) std::abort();
    return std::move(p.get());
  }

  void advance_ms(std::uint64_t ms) {
    clock_.advance_ms(ms);
    drain();
  }

  asio::io_context ctx_;
  ring::test::ManualClock clock_;
  std::shared_ptr<FakeCentral> central_;
};

}  // namespace ring::ble::testing
