// EventQueue on one thread: wake-ups are posted, items come in order, a cancelled reader loses
// nothing, and the queue outlives the io_context its reader waited on.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-ble/src/central.h"
#include "ring-core/tests/support/async_test.h"

namespace ring::ble {
namespace {

// Reads until the end, recording each item; `seen` is shared with the test.
asio::awaitable<void> read_all(std::shared_ptr<EventStream<int>> stream, std::shared_ptr<std::vector<int>> seen) {
  while (std::optional<int> item = co_await stream->next()) seen->push_back(*item);
}

struct QueueTest : ::testing::Test {
  asio::io_context ctx;
  std::shared_ptr<EventQueue<int>> queue = std::make_shared<EventQueue<int>>(ctx.get_executor());
  std::shared_ptr<EventStream<int>> stream = std::make_shared<QueueStream<int>>(queue);
  std::shared_ptr<std::vector<int>> seen = std::make_shared<std::vector<int>>();
};

TEST_F(QueueTest, WakeUpsArePostedAndItemsComeInOrderUntilTheEnd) {
  queue->push(1);
  auto reader = test::start(ctx, read_all(stream, seen));
  test::drain(ctx);
  EXPECT_EQ(*seen, std::vector<int>{1});

  queue->push(2);
  queue->push(3);
  EXPECT_EQ(*seen, std::vector<int>{1}) << "the reader ran inside push";
  test::drain(ctx);
  EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3}));

  queue->push(4);
  queue->close();
  queue->push(5);  // after the end: ignored
  EXPECT_FALSE(reader->done);
  test::drain(ctx);
  EXPECT_TRUE(reader->succeeded());
  EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(stream->try_next().state, PollState::Ended);
}

TEST_F(QueueTest, CancelledReaderEndsAtOnceAndLosesNothing) {
  auto reader = test::start(ctx, read_all(stream, seen));
  test::drain(ctx);
  reader->abort();
  test::drain(ctx);
  EXPECT_TRUE(reader->failed());
  queue->push(9);
  Poll<int> polled = stream->try_next();
  EXPECT_EQ(polled.state, PollState::Item);
  EXPECT_EQ(polled.item, 9);
}

TEST(EventQueueTeardown, ContextDestroyedWhileTheReaderWaits) {
  auto ctx = std::make_unique<asio::io_context>();
  auto queue = std::make_shared<EventQueue<int>>(ctx->get_executor());
  auto seen = std::make_shared<std::vector<int>>();
  auto reader = test::start(*ctx, read_all(std::make_shared<QueueStream<int>>(queue), seen));
  test::drain(*ctx);
  ctx.reset();  // the reader's frame goes, and its stream closes the queue on the way
  EXPECT_TRUE(queue->closed());
  EXPECT_EQ(seen.use_count(), 1);
  queue->push(1);  // a producer that lives on
  queue->close();
  EXPECT_FALSE(reader->done);
}

}  // namespace
}  // namespace ring::ble
