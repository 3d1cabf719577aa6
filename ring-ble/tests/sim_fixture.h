// The fixture of the tests that run link code against the spawned simulator: a task runtime, a
// strand of it for the test's own operations, and the simulator, which must end cleanly (exit code
// 0 on SIGTERM) once the runtime has shut down, whatever its clients did.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"

namespace ring::ble::testing {

class SimulatorTest : public ::testing::Test {
 protected:
  SimulatorTest() : rt_(async::Runtime::Options{2, 1}), strand_(rt_.make_strand()) {}
  ~SimulatorTest() override {
    rt_.shutdown();
    if (sim_.running()) {
      EXPECT_EQ(sim_.stop(), 0);
    }
  }

  // Runs `op` on the test's strand and waits for its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    return spawn_future(strand_, std::move(op)).get();
  }

  async::Runtime rt_;
  asio::any_io_executor strand_;
  Simulator sim_;
};

}  // namespace ring::ble::testing
