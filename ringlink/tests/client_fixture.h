// What the RingClient body tests share: the ring's id, and a platform that runs the client's
// work on the test's own context and manual clock.
#pragma once

#include <functional>
#include <limits>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "ring-core/src/async/clock.h"
#include "ringlink/src/native_api/client/client_api.h"

namespace ring::test {

// The peripheral id of the ring the fake link plays.
inline constexpr const char* kRingId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

}  // namespace ring::test
