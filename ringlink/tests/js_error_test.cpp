/*
 * Checks how ring, Node-API and link failures become the coded errors handed to JavaScript, what
 * the callback error texts read, and how a live-RSSI request is refused. Ring errors and status
 * errors pass through `js_error` conversions that keep the message, pick a code and drop any
 * cause. Results carrying a `TransportError` are turned into `napi_generic_failure` status errors,
 * while success values pass through unchanged. The live-RSSI cases run against a fake Node-API
 * environment whose calls can be made to fail one by one.
 */
#include "ringlink/src/native_api/js_error.h"

#include <gtest/gtest.h>

#include "napi/tests/fixture.h"

namespace ring {
namespace {

// Each kind maps to its own ERR_RING_* code and keeps its message. A classified link failure is
// shown as "Kind: message", and no case carries a cause.
TEST(JsErrorTest, RingErrorsTakeTheirKindsCodeAndDisplay) {
  struct Case {
    const char* what;
    RingError error;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"timeout", RingError(RingErrorKind::Timeout, "no reply"), "ERR_RING_TIMEOUT", "no reply"},
      {"cancelled", RingError(RingErrorKind::Cancelled, "c"), "ERR_RING_CANCELLED", "c"},
      {"state conflict", RingError(RingErrorKind::StateConflict, "s"), "ERR_RING_STATE_CONFLICT", "s"},
      {"protocol mismatch", RingError::expected_kind("battery", "version"), "ERR_RING_PROTOCOL_MISMATCH",
       "expected battery response, got version"},
      {"device failure", RingError(RingErrorKind::DeviceFailure, "d"), "ERR_RING_DEVICE_FAILURE", "d"},
      {"invalid argument", RingError(RingErrorKind::InvalidArgument, "i"), "ERR_RING_INVALID_ARGUMENT", "i"},
      {"data integrity", RingError(RingErrorKind::DataIntegrity, "crc"), "ERR_RING_DATA_INTEGRITY", "crc"},
      {"internal", RingError(RingErrorKind::Internal, "x"), "ERR_RING_INTERNAL", "x"},
      {"transport-kind failure", RingError(RingErrorKind::Transport, "t"), "ERR_RING_TRANSPORT", "t"},
      {"argument error", RingError(CommandArgError::sequence_out_of_range()), "ERR_RING_INVALID_ARGUMENT",
       "random byte must be in 0x00..=0xfd"},
      {"classified link failure", RingError(TransportError::of(TransportErrorKind::RadioOff, "adapter off")),
       "ERR_RING_TRANSPORT", "RadioOff: adapter off"},
      {"plain link failure", RingError(TransportError::plain("adapter off")), "ERR_RING_TRANSPORT", "adapter off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CodedError coded = js_error::from_ring_error(c.error);
    EXPECT_EQ(coded.code, c.code);
    EXPECT_EQ(coded.message, c.message);
    EXPECT_EQ(coded.cause, nullptr);
  }
}

// Invalid-argument and closing statuses take ring codes, other statuses take their status name,
// and an unrecognized status gives "Unknown".
TEST(JsErrorTest, NodeApiFailuresKeepTheirMessageUnderARingOrStatusCode) {
  struct Case {
    napi_status status;
    const char* code;
  };
  const Case cases[] = {{napi_invalid_arg, "ERR_RING_INVALID_ARGUMENT"},
                        {napi_closing, "ERR_RING_CANCELLED"},
                        {napi_queue_full, "QueueFull"},
                        {napi_generic_failure, "GenericFailure"},
                        {napi_number_expected, "NumberExpected"},
                        {static_cast<napi_status>(23), "Unknown"}};
  for (const auto& c : cases) {
    StatusError error(c.status, "what happened");
    // The nested cause is set to show it is not carried into the coded error.
    error.cause = std::make_unique<StatusError>(napi_generic_failure, "inner");
    CodedError coded = js_error::from_napi_error(std::move(error));
    EXPECT_EQ(coded.code, c.code);
    EXPECT_EQ(coded.message, "what happened");
    EXPECT_EQ(coded.cause, nullptr);
  }
}

// A `TransportError` result becomes a napi_generic_failure status error, with a classified failure
// again prefixed by its kind; a success value passes through unchanged.
TEST(JsErrorTest, LinkFailuresBecomeGenericFailures) {
  auto classified = js_error::generic_failure(Result<int, TransportError>(
      Err{TransportError::of(TransportErrorKind::GattTransient, "busy")}));
  ASSERT_FALSE(classified.ok());
  EXPECT_EQ(classified.error().status, napi_generic_failure);
  EXPECT_EQ(classified.error().code(), "GenericFailure");
  EXPECT_EQ(classified.error().message, "GattTransient: busy");

  auto plain = js_error::generic_failure(Result<void, TransportError>(Err{TransportError::plain("gone")}));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, "gone");

  auto fine = js_error::generic_failure(Result<int, TransportError>(7));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, 7);
}

TEST(JsErrorTest, CallbackErrorTexts) {
  EXPECT_EQ(CallbackError::audio_queue_full().to_string(), "audio callback queue full");
  EXPECT_EQ(CallbackError::listener_queue_full("battery").to_string(), "battery callback queue full");
  EXPECT_EQ(CallbackError::environment_closing().to_string(), "callback environment closing");
  EXPECT_EQ(CallbackError::call_failed("reconnecting", napi_generic_failure).to_string(),
            "reconnecting callback failed: GenericFailure");
  // An unrecognized status is named "Unknown" in the text.
  EXPECT_EQ(CallbackError::call_failed("downloadProgress", static_cast<napi_status>(31)).to_string(),
            "downloadProgress callback failed: Unknown");
}

using LiveRssiTest = napi::testing::FakeNapiTest;

// Creating the promise succeeds, and the promise is already rejected with a code and message but
// no cause.
TEST_F(LiveRssiTest, ReturnsAnAlreadyRejectedPromise) {
  auto promise = reject_live_rssi(env);
  ASSERT_TRUE(promise.ok());
  auto* p = v(*promise);
  EXPECT_TRUE(p->is_promise);
  EXPECT_EQ(p->promise_state, "rejected");
  EXPECT_EQ(text(p->settled_with->get("code")), "Unsupported");
  EXPECT_EQ(text(p->settled_with->get("message")),
            "underlying transport does not support live RSSI; use the last advertised RSSI");
  EXPECT_EQ(p->settled_with->find("cause"), nullptr);
}

TEST_F(LiveRssiTest, ReportsWhichPromiseStepFailed) {
  // Making the named Node-API call fail gives an error that carries that call's status.
  fake.fail["napi_create_promise"] = napi_closing;
  auto not_created = reject_live_rssi(env);
  ASSERT_FALSE(not_created.ok());
  EXPECT_EQ(not_created.error().message, "Failed to create promise");
  EXPECT_EQ(not_created.error().status, napi_closing);

  // Failures are cleared so that only the reject step fails next.
  fake.fail.clear();
  fake.fail["napi_reject_deferred"] = napi_generic_failure;
  auto not_rejected = reject_live_rssi(env);
  ASSERT_FALSE(not_rejected.ok());
  EXPECT_EQ(not_rejected.error().message, "Failed to reject promise");
  EXPECT_EQ(not_rejected.error().status, napi_generic_failure);
}

}  // namespace
}  // namespace ring
