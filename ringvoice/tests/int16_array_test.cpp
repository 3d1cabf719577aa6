// The Int16Array that push and flush return: handed over without a copy where the host takes
// external buffers, copied where it refuses them, over stand-in Node-API functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "napi/api.h"
#include "ringvoice/src/binding.h"

namespace ring::voice_js {
namespace {

// One stand-in value: an ArrayBuffer (external or owned) or a typed array over one.
struct FakeValue {
  // Set only for buffers made through the external call; collect() finalises only these.
  bool external = false;
  void* data = nullptr;
  std::size_t bytes = 0;
  std::vector<std::uint8_t> owned;
  napi_finalize finalize = nullptr;
  void* hint = nullptr;
  // Null for ArrayBuffers; a typed array points at the FakeValue of the buffer it views.
  FakeValue* buffer = nullptr;  // typed arrays
  napi_typedarray_type type = napi_int8_array;
  std::size_t length = 0;
};

// Records what the code under test asked of the host; external_status lets a test make the
// external-buffer call fail.
struct FakeHost {
  napi_status external_status = napi_ok;
  // Each FakeValue sits behind a unique_ptr, so a napi_value handed out keeps pointing at the same
  // value when the vector grows.
  std::vector<std::unique_ptr<FakeValue>> values;
  int external_calls = 0;
  std::int64_t external_memory = 0;  // what the garbage collector was told

  FakeValue* add() {
    values.push_back(std::make_unique<FakeValue>());
    return values.back().get();
  }
  // What the garbage collector would do with the external buffers.
  void collect() {
    for (auto& v : values) {
      if (v->external && v->finalize) {
        v->finalize(reinterpret_cast<napi_env>(0x1), v->data, v->hint);
        // Clearing finalize makes a second collect(), such as TearDown's after a test's own, leave
        // an already freed buffer alone.
        v->finalize = nullptr;
      }
    }
  }
};

// The Node-API entry points are plain functions with no user data, so they reach the fixture's
// FakeHost through this global, which SetUp sets and TearDown clears.
FakeHost* host = nullptr;

napi_value as_value(FakeValue* v) { return reinterpret_cast<napi_value>(v); }
FakeValue* as_fake(napi_value v) { return reinterpret_cast<FakeValue*>(v); }

napi_status fake_create_external_arraybuffer(napi_env, void* data, size_t bytes, napi_finalize finalize, void* hint,
                                             napi_value* result) {
  // Counted before the status check, so a refused call still shows up in external_calls.
  ++host->external_calls;
  if (host->external_status != napi_ok) return host->external_status;
  auto* v = host->add();
  v->external = true;
  v->data = data;
  v->bytes = bytes;
  v->finalize = finalize;
  v->hint = hint;
  *result = as_value(v);
  return napi_ok;
}

napi_status fake_create_arraybuffer(napi_env, size_t bytes, void** data, napi_value* result) {
  auto* v = host->add();
  // Fresh buffers hold 0xAB bytes rather than zeros, so samples that were never copied in show up
  // in contents().
  v->owned.assign(bytes, 0xAB);
  v->data = v->owned.data();
  v->bytes = bytes;
  *data = v->data;
  *result = as_value(v);
  return napi_ok;
}

napi_status fake_create_typedarray(napi_env, napi_typedarray_type type, size_t length, napi_value buffer,
                                   size_t offset, napi_value* result) {
  auto* v = host->add();
  v->buffer = as_fake(buffer);
  v->type = type;
  v->length = length;
  // Int16 elements take 2 bytes, so 6 samples need a buffer of at least 12 bytes; a larger length
  // or any offset is rejected.
  if (offset != 0 || length * 2 > v->buffer->bytes) return napi_invalid_arg;
  *result = as_value(v);
  return napi_ok;
}

napi_status fake_adjust_external_memory(napi_env, std::int64_t change, std::int64_t* total) {
  // A running total: the first test expects 12 after make_int16_array and 0 after collect().
  host->external_memory += change;
  *total = host->external_memory;
  return napi_ok;
}

class Int16ArrayOut : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &fake;
    // Only these four names resolve; any other lookup yields nullptr.
    napi::load_api([](const char* name) -> void* {
      std::string n(name);
      if (n == "napi_create_external_arraybuffer") return reinterpret_cast<void*>(&fake_create_external_arraybuffer);
      if (n == "napi_create_arraybuffer") return reinterpret_cast<void*>(&fake_create_arraybuffer);
      if (n == "napi_create_typedarray") return reinterpret_cast<void*>(&fake_create_typedarray);
      if (n == "napi_adjust_external_memory") return reinterpret_cast<void*>(&fake_adjust_external_memory);
      return nullptr;
    });
  }
  void TearDown() override {
    // Runs before host is cleared, so the finalisers of buffers a test left alive still find host
    // when they adjust external memory.
    fake.collect();
    napi::reset_api();
    host = nullptr;
  }

  // Reads `length` int16 values from the viewed buffer; memcpy sidesteps any alignment assumption
  // about the byte storage.
  std::vector<std::int16_t> contents(napi_value array) {
    auto* v = as_fake(array);
    std::vector<std::int16_t> out(v->length);
    std::memcpy(out.data(), v->buffer->data, v->length * 2);
    return out;
  }

  FakeHost fake;
  napi_env env = reinterpret_cast<napi_env>(0x1);
};

// Includes both int16 extremes, so sign and both bytes of each sample must come through intact.
const std::vector<std::int16_t> kSamples = {0, 1, -1, 32767, -32768, 1234};

TEST_F(Int16ArrayOut, TakesTheSamplesOverWithoutACopy) {
  std::vector<std::int16_t> samples = kSamples;
  // Moving a vector keeps its heap storage, so an external buffer at this same address proves no
  // copy was made.
  const void* storage = samples.data();
  auto made = make_int16_array(env, std::move(samples));
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto* array = as_fake(*made);
  EXPECT_EQ(array->type, napi_int16_array);
  EXPECT_EQ(array->length, kSamples.size());
  ASSERT_TRUE(array->buffer->external);
  EXPECT_EQ(array->buffer->data, storage);
  EXPECT_EQ(array->buffer->bytes, kSamples.size() * 2);
  EXPECT_EQ(contents(*made), kSamples);
  // The garbage collector is told about the samples until the finaliser frees them; a leak or a
  // double free fails under ASan.
  EXPECT_EQ(fake.external_memory, static_cast<std::int64_t>(kSamples.size() * 2));
  fake.collect();
  EXPECT_EQ(fake.external_memory, 0);
}

TEST_F(Int16ArrayOut, CopiesWhenTheHostRefusesExternalBuffers) {
  // The refusal status is the one case expected to fall back to a copy rather than fail.
  fake.external_status = napi_no_external_buffers_allowed;
  auto made = make_int16_array(env, kSamples);
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto* array = as_fake(*made);
  // Exactly one external attempt, then the copy.
  EXPECT_EQ(fake.external_calls, 1);
  EXPECT_FALSE(array->buffer->external);
  EXPECT_EQ(array->length, kSamples.size());
  EXPECT_EQ(contents(*made), kSamples);
  EXPECT_EQ(fake.external_memory, 0);  // the host owns the copy and counts it itself
}

TEST_F(Int16ArrayOut, EmptyOutputIsANewZeroLengthBuffer) {
  auto made = make_int16_array(env, {});
  ASSERT_TRUE(made.ok());
  auto* array = as_fake(*made);
  // Empty output never tries the external path and still gets a real zero-length buffer.
  EXPECT_EQ(fake.external_calls, 0);
  EXPECT_FALSE(array->buffer->external);
  EXPECT_EQ(array->buffer->bytes, 0u);
  EXPECT_EQ(array->length, 0u);
}

TEST_F(Int16ArrayOut, OtherHostFailuresAreReportedWithTheirStatus) {
  // Any failure other than refusal is not retried as a copy; its status comes back as an error
  // code string.
  fake.external_status = napi_generic_failure;
  auto made = make_int16_array(env, kSamples);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, "GenericFailure");
  EXPECT_EQ(made.error().message, "Failed to create external ArrayBuffer");
}

TEST(TypedArrayKind, NamesEveryElementType) {
  const std::pair<napi_typedarray_type, const char*> cases[] = {
      {napi_int8_array, "Int8"},       {napi_uint8_array, "Uint8"},     {napi_uint8_clamped_array, "Uint8Clamped"},
      {napi_int16_array, "Int16"},     {napi_uint16_array, "Uint16"},   {napi_int32_array, "Int32"},
      {napi_uint32_array, "Uint32"},   {napi_float32_array, "Float32"}, {napi_float64_array, "Float64"},
      {napi_bigint64_array, "Unknown"}, {napi_biguint64_array, "Unknown"},
  };
  // Both bigint array types map to "Unknown"; streaming `type` prints the failing enum value.
  for (const auto& [type, name] : cases) EXPECT_EQ(typed_array_kind(type), name) << type;
}

}  // namespace
}  // namespace ring::voice_js
