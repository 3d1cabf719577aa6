/*
 * Tests the holders for threadsafe functions and references against the fake. A queue of two
 * bounds the threadsafe calls, and a full queue or a released function refuses a new payload.
 * Holders that leave their scope release what they hold. Most checks read the fake's state
 * (referenced, released, live_references); the queued payloads reach deliver only when the test
 * drains the queue.
 */
#include <gtest/gtest.h>

#include "napi/handles.h"
#include "napi/tests/fixture.h"

namespace ring::napi::testing {
namespace {

using HandlesTest = FakeNapiTest;

struct Payload {
  int value;
  std::vector<int>* delivered;
};

// Runs when the fake drains the queue and records each payload's value, so the test can compare
// which payloads arrived and in what order.
void deliver(napi_env, napi_value, void*, Payload& payload) { payload.delivered->push_back(payload.value); }

TEST_F(HandlesTest, ThreadsafeCallsAreBoundedAndOwnTheirPayloads) {
  std::vector<int> delivered;
  ThreadsafeFunction tsfn;
  // A queue of at most 2 calls and no finaliser: payloads 1 and 2 fit, and payload 3 is refused
  // with napi_queue_full.
  ASSERT_EQ(ThreadsafeFunction::create(env, n(fake.make(napi_function)), "battery", 2, nullptr, nullptr,
                                       &DeliverPayload<Payload, &deliver>::call_js, &tsfn),
            napi_ok);
  ASSERT_EQ(tsfn.unref(env), napi_ok);
  EXPECT_FALSE(fake.tsfns[0]->referenced);

  EXPECT_EQ(tsfn.call(std::make_unique<Payload>(Payload{1, &delivered})), napi_ok);
  EXPECT_EQ(tsfn.call(std::make_unique<Payload>(Payload{2, &delivered})), napi_ok);
  // The third finds the queue full; its payload is freed here, not leaked.
  EXPECT_EQ(tsfn.call(std::make_unique<Payload>(Payload{3, &delivered})), napi_queue_full);
  fake.drain_threadsafe_functions();
  EXPECT_EQ(delivered, (std::vector<int>{1, 2}));

  EXPECT_EQ(tsfn.call(std::make_unique<Payload>(Payload{4, &delivered})), napi_ok);
  ASSERT_EQ(tsfn.release(), napi_ok);
  // After release the holder reads as empty, and the next call gets napi_closing.
  EXPECT_FALSE(static_cast<bool>(tsfn));
  EXPECT_EQ(tsfn.call(std::make_unique<Payload>(Payload{5, &delivered})), napi_closing);
  // Payload 4 is still queued: the environment's teardown frees it without calling JavaScript.
}

TEST_F(HandlesTest, ReferencesAndThreadsafeFunctionsAreReleasedByTheirHolders) {
  {
    Reference ref;
    ASSERT_EQ(Reference::create(env, n(fake.object()), 1, &ref), napi_ok);
    EXPECT_EQ(fake.live_references, 1);
    // Moving hands the reference over: the source reads as empty and the moved holder still yields
    // the object.
    Reference moved = std::move(ref);
    EXPECT_FALSE(static_cast<bool>(ref));
    EXPECT_NE(moved.value(), nullptr);
    EXPECT_EQ(moved.unref(), napi_ok);
  }
  EXPECT_EQ(fake.live_references, 0);
  {
    ThreadsafeFunction tsfn;
    ASSERT_EQ(ThreadsafeFunction::create(env, n(fake.make(napi_function)), "x", 0, nullptr, nullptr,
                                         &DeliverPayload<Payload, &deliver>::call_js, &tsfn),
              napi_ok);
  }
  // Nothing but the holder leaving its scope happened between creation and this check, so the
  // release flag comes from that.
  EXPECT_TRUE(fake.tsfns[0]->released);
  Reference primitive;
  // The fake refuses a reference to a number with napi_invalid_arg.
  EXPECT_EQ(Reference::create(env, n(fake.number(1)), 1, &primitive), napi_invalid_arg);
}

}  // namespace
}  // namespace ring::napi::testing
