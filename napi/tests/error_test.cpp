/*
 * Tests the names given to Node-API status values and how native errors become JavaScript error
 * objects, run against the fake Node-API host from the fixture. A status name becomes the error's
 * `code` property, and a nested cause becomes a nested `cause` object. When napi_create_error
 * fails, throwing falls back to napi_throw_error. A caught exception object is thrown again as the
 * same object, and a deferred can be rejected only once. An exception that a failed call left
 * pending is replaced by the report, unless the failure status is napi_pending_exception, in which
 * case the exception is kept.
 */
#include <gtest/gtest.h>

#include "napi/error.h"
#include "napi/tests/fixture.h"
#include "napi/value.h"

namespace ring::napi::testing {
namespace {

TEST(StatusNameTest, NamesEveryStatusAndUnknownBeyond) {
  // Entry i must be the name of status value i; inserting or reordering a name shifts every later
  // check.
  const char* names[] = {"Ok",
                         "InvalidArg",
                         "ObjectExpected",
                         "StringExpected",
                         "NameExpected",
                         "FunctionExpected",
                         "NumberExpected",
                         "BooleanExpected",
                         "ArrayExpected",
                         "GenericFailure",
                         "PendingException",
                         "Cancelled",
                         "EscapeCalledTwice",
                         "HandleScopeMismatch",
                         "CallbackScopeMismatch",
                         "QueueFull",
                         "Closing",
                         "BigintExpected",
                         "DateExpected",
                         "ArrayBufferExpected",
                         "DetachableArraybufferExpected",
                         "WouldDeadlock",
                         "NoExternalBuffersAllowed"};
  // The bound 23 is the table's length, so a new status needs both a name here and a larger bound.
  for (int i = 0; i < 23; ++i) EXPECT_EQ(status_name(static_cast<napi_status>(i)), names[i]) << i;
  EXPECT_EQ(status_name(static_cast<napi_status>(23)), "Unknown");
  // Values past the last named status, whether next in line or far off, map to "Unknown".
  EXPECT_EQ(status_name(static_cast<napi_status>(31)), "Unknown");
}

using ErrorObjectTest = FakeNapiTest;

TEST_F(ErrorObjectTest, StatusErrorBecomesErrorWithStatusNameAsCode) {
  StatusError error(napi_queue_full, "queue is full");
  error.cause = std::make_unique<StatusError>(napi_closing, "closing down");
  // to_js_error can fail, so its result is checked before the napi_value inside is used.
  auto made = to_js_error(env, error);
  ASSERT_TRUE(made.ok());
  FakeValue* object = v(*made);
  EXPECT_TRUE(object->is_error);
  EXPECT_EQ(text(object->get("message")), "queue is full");
  EXPECT_EQ(text(object->get("code")), "QueueFull");
  FakeValue* cause = object->get("cause");
  ASSERT_NE(cause, nullptr);
  // The cause is built the same way as the outer error, so it too carries its status name as
  // `code`.
  EXPECT_EQ(text(cause->get("code")), "Closing");
  EXPECT_EQ(text(cause->get("message")), "closing down");
}

TEST_F(ErrorObjectTest, CodedErrorWithoutCauseHasNoCauseProperty) {
  auto made = to_js_error(env, CodedError("ERR_RING_TIMEOUT", "no reply"));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(text(v(*made)->get("code")), "ERR_RING_TIMEOUT");
  EXPECT_EQ(text(v(*made)->get("message")), "no reply");
  // find returns the property record, so nullptr here means `cause` was never set, which differs
  // from a `cause` set to undefined.
  EXPECT_EQ(v(*made)->find("cause"), nullptr);
}

TEST_F(ErrorObjectTest, ThrowFallsBackToAPlainErrorWhenTheObjectCannotBeMade) {
  // The planted failure forces throw_error onto its fallback, and the fake napi_throw_error still
  // builds an error with code and message from plain strings.
  fake.fail["napi_create_error"] = napi_generic_failure;
  throw_error(env, StatusError(napi_invalid_arg, "bad argument"));
  ASSERT_NE(fake.pending_exception, nullptr);
  EXPECT_EQ(text(fake.pending_exception->get("code")), "InvalidArg");
  EXPECT_EQ(text(fake.pending_exception->get("message")), "bad argument");
  EXPECT_EQ(fake.calls.back(), "napi_throw_error");
}

TEST_F(ErrorObjectTest, ACaughtExceptionIsThrownAgainUnchanged) {
  FakeValue* thrown = fake.object();
  fake.pending_exception = thrown;
  // The fake only references objects, functions and symbols, so an object thrown here can be held
  // in `caught` while the pending slot is cleared.
  StatusError caught = catch_exception(env, napi_pending_exception, "callback threw");
  EXPECT_EQ(fake.pending_exception, nullptr);
  EXPECT_EQ(caught.status, napi_pending_exception);
  EXPECT_TRUE(static_cast<bool>(caught.caught));
  // Throwing a StatusError that holds a caught value throws that same value again rather than a
  // new error.
  throw_error(env, caught);
  EXPECT_EQ(fake.pending_exception, thrown);

  // A thrown primitive cannot be referenced at this Node-API version: a plain error stands in.
  fake.pending_exception = fake.string("thrown text");
  // A string fails the fake's napi_create_reference, so nothing is held and the code falls back to
  // the status name.
  StatusError primitive = catch_exception(env, napi_pending_exception, "callback threw");
  EXPECT_FALSE(static_cast<bool>(primitive.caught));
  EXPECT_EQ(primitive.code(), "PendingException");

  // Without a pending exception the error is a plain one.
  fake.pending_exception = nullptr;
  StatusError plain = catch_exception(env, napi_generic_failure, "nothing pending");
  EXPECT_FALSE(static_cast<bool>(plain.caught));
  EXPECT_EQ(plain.status, napi_generic_failure);
}

TEST_F(ErrorObjectTest, RejectSettlesThePromiseOnceWithTheErrorObject) {
  Deferred deferred;
  napi_value promise = nullptr;
  ASSERT_EQ(Deferred::create(env, &deferred, &promise), napi_ok);
  ASSERT_TRUE(reject(env, deferred, CodedError("Unsupported", "no live RSSI")).ok());
  EXPECT_EQ(v(promise)->promise_state, "rejected");
  EXPECT_EQ(text(v(promise)->settled_with->get("code")), "Unsupported");
  // After one rejection the deferred is no longer pending, so the second reject below fails with
  // its own message.
  EXPECT_FALSE(deferred.pending());
  auto again = reject(env, deferred, CodedError("X", "y"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Failed to reject promise");
}

}  // namespace
}  // namespace ring::napi::testing

namespace ring::napi::testing {
namespace {

using PendingExceptionTest = FakeNapiTest;

TEST_F(PendingExceptionTest, TheReportReplacesAnEngineExceptionLeftByAFailedCall) {
  FakeValue* engine_error = fake.object();
  fake.pending_exception = engine_error;
  // The status is not napi_pending_exception, so the engine's error is treated as a side effect of
  // the failed call and replaced.
  throw_error(env, StatusError(napi_object_expected, "Failed to get property"));
  ASSERT_NE(fake.pending_exception, engine_error);
  EXPECT_EQ(text(fake.pending_exception->get("message")), "Failed to get property");
  EXPECT_EQ(text(fake.pending_exception->get("code")), "ObjectExpected");
}

TEST_F(PendingExceptionTest, AnExceptionThatIsTheFailureItselfPropagates) {
  FakeValue* thrown = fake.object();
  fake.pending_exception = thrown;
  // Here the pending exception is the failure being reported, so throw_error leaves it as it is.
  throw_error(env, StatusError(napi_pending_exception, "a getter threw"));
  EXPECT_EQ(fake.pending_exception, thrown);
}

}  // namespace
}  // namespace ring::napi::testing
