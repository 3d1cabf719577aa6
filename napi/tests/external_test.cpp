// Native results handed over to JavaScript: no copy where the host takes external memory, the
// bytes reported to the garbage collector until the host frees them, a copy where it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "napi/external.h"
#include "napi/tests/fixture.h"

namespace ring::napi::testing {
namespace {

using ExternalTest = FakeNapiTest;

TEST_F(ExternalTest, Int16SamplesAreTakenOverAndReportedUntilCollected) {
  std::vector<std::int16_t> samples = {1, -2, 32767, -32768};
  const void* storage = samples.data();
  // The vector's address is taken before the move so the test can show that the ArrayBuffer points
  // at the same heap block, with no copy made.
  auto made = make_int16_array(env, std::move(samples));
  ASSERT_TRUE(made.ok()) << made.error().message;
  FakeValue* array = v(*made);
  ASSERT_TRUE(array->is_typedarray);
  EXPECT_EQ(array->typedarray_type, napi_int16_array);
  EXPECT_EQ(array->typedarray_length, 4u);
  EXPECT_EQ(array->arraybuffer->data(), storage);
  // 4 samples of 2 bytes each are 8 bytes reported to the garbage collector; collecting the buffer
  // runs its finalizer, which reports them back.
  EXPECT_EQ(fake.external_memory, 8);
  fake.collect(array->arraybuffer);
  EXPECT_EQ(fake.external_memory, 0);
}

TEST_F(ExternalTest, BytesBecomeABufferOverTheNativeMemory) {
  std::vector<std::uint8_t> bytes(1000, 0x5A);
  const void* storage = bytes.data();
  auto made = make_owned_buffer(env, std::move(bytes));
  ASSERT_TRUE(made.ok());
  FakeValue* buffer = v(*made);
  EXPECT_TRUE(buffer->is_buffer);
  EXPECT_EQ(buffer->data(), storage);
  EXPECT_EQ(buffer->length(), 1000u);
  // One byte per element, so 1000 bytes are reported, and the same amount is given back on
  // collection.
  EXPECT_EQ(fake.external_memory, 1000);
  fake.collect(buffer);
  EXPECT_EQ(fake.external_memory, 0);
}

TEST_F(ExternalTest, AHostWithoutExternalBuffersGetsACopyAndNothingIsReported) {
  // Both external creators answer as a host that refuses external memory does, so each result must
  // be an ordinary copy.
  fake.fail["napi_create_external_arraybuffer"] = napi_no_external_buffers_allowed;
  fake.fail["napi_create_external_buffer"] = napi_no_external_buffers_allowed;
  auto array = make_int16_array(env, {7, 8, 9});
  ASSERT_TRUE(array.ok());
  FakeValue* ab = v(*array)->arraybuffer;
  // Three int16 samples copied into an ordinary ArrayBuffer take 6 bytes.
  ASSERT_EQ(ab->length(), 6u);
  std::int16_t copied[3];
  std::memcpy(copied, ab->data(), 6);
  EXPECT_EQ(copied[2], 9);
  auto buffer = make_owned_buffer(env, {1, 2, 3});
  ASSERT_TRUE(buffer.ok());
  EXPECT_EQ(v(*buffer)->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  // Copied values own their memory, so nothing is ever reported to the garbage collector.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_adjust_external_memory"), 0);

  // Empty results are new empty values, never external.
  fake.fail.clear();
  auto empty = make_int16_array(env, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(v(*empty)->typedarray_length, 0u);
  // external_data is null, so the fake backs this buffer with its own byte vector.
  EXPECT_EQ(v(*empty)->arraybuffer->external_data, nullptr);
  EXPECT_EQ(fake.external_memory, 0);
}

TEST_F(ExternalTest, OtherHostFailuresCarryTheirStatus) {
  fake.fail["napi_create_external_arraybuffer"] = napi_generic_failure;
  // Only napi_no_external_buffers_allowed leads to a copy; any other status is returned as a
  // failure with its message.
  auto array = make_int16_array(env, {1});
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().message, "Failed to create external ArrayBuffer");
  // The ArrayBuffer now succeeds but wrapping it in an Int16Array fails, and the typed-array
  // status is the one reported.
  fake.fail["napi_create_typedarray"] = napi_invalid_arg;
  fake.fail.erase("napi_create_external_arraybuffer");
  auto typed = make_int16_array(env, {1});
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message, "Failed to create Int16Array");
  EXPECT_EQ(typed.error().status, napi_invalid_arg);
  // The ArrayBuffer made before the failure still gives its bytes back when collected.
  fake.collect_all();
  EXPECT_EQ(fake.external_memory, 0);
}

}  // namespace
}  // namespace ring::napi::testing
