// The runtime half of the frame-context source: sleeps on its clock, posted spawns, yields; the
// other half comes from the system source unchanged.
#include <gtest/gtest.h>

#include <limits>

#include <asio/io_context.hpp>

#include "ring-core/src/client/runtime_context.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/manual_clock.h"

namespace ring {
namespace {

// Awaits the source's sleep and sets the flag only once that wait has finished, so the flag shows
// whether the deadline was reached on the manual clock.
asio::awaitable<void> sleep_and_flag(RuntimeContextSource* source, std::uint64_t ms, bool* flag) {
  co_await source->sleep(ms);
  *flag = true;
}

// Sets the flag only when the coroutine actually runs, which lets the test tell posting apart from
// running inline.
asio::awaitable<void> set_flag(bool* flag) {
  *flag = true;
  co_return;
}

TEST(RuntimeContextSource, SleepsOnItsClockAndSpawnsWithoutRunningInline) {
  asio::io_context ctx;
  test::ManualClock clock;
  SystemRuntimeContextSource source(ctx.get_executor(), clock, 1);
  bool short_done = false, never_done = false, spawned = false;
  test::start(ctx, sleep_and_flag(&source, 10000, &short_done));
  // The probe is kept so this sleep, which never finishes on its own, can be aborted before the
  // test ends and leaves nothing behind.
  auto never = test::start(ctx, sleep_and_flag(&source, std::numeric_limits<std::uint64_t>::max(), &never_done));
  test::drain(ctx);
  // One millisecond short of the 10000 ms sleep: draining must not wake it yet.
  clock.advance(std::chrono::milliseconds(9999));
  test::drain(ctx);
  EXPECT_FALSE(short_done);
  clock.advance(std::chrono::milliseconds(1));
  test::drain(ctx);
  EXPECT_TRUE(short_done);
  // Once the 10 s sleep has fired, the manual clock has no pending deadline left, so the
  // maximum-value sleep is not waiting on a clock deadline.
  EXPECT_FALSE(clock.advance_to_next()) << "the largest sleep got a real deadline";
  EXPECT_FALSE(never_done);
  never->abort();
  test::drain(ctx);

  // spawn only posts the coroutine to the context: the flag stays false until the context is
  // drained.
  source.spawn(set_flag(&spawned));
  EXPECT_FALSE(spawned);
  test::drain(ctx);
  EXPECT_TRUE(spawned);
}

TEST(RuntimeContextSource, SequenceNumbersComeFromTheSharedGenerator) {
  asio::io_context ctx;
  SystemRuntimeContextSource source(ctx.get_executor(), async::steady_clock(), 0);
  EXPECT_EQ(source.next_sequence(), 145);  // a state of 0 behaves like 1
  EXPECT_EQ(source.next_sequence(), 111);
}

}  // namespace
}  // namespace ring
