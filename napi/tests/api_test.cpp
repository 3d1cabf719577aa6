/*
 * Tests the table of host Node-API functions. Before loading, its entries are placeholders that
 * print the missing symbol's name to stderr and return napi_generic_failure; load_api fills the
 * entries its lookup finds and leaves placeholders for the rest, and each load replaces the whole
 * table. Tests end with reset_api, or reload, so later tests start from a known table.
 */
#include <gtest/gtest.h>

#include "napi/tests/fixture.h"
#include "napi/value.h"

namespace ring::napi::testing {
namespace {

TEST(NapiTableTest, PlaceholdersReportTheMissingSymbolAndFail) {
  // Returns the table to placeholders, whatever earlier tests loaded.
  reset_api();
  napi_value out = nullptr;
  ::testing::internal::CaptureStderr();
  napi_status status = api().create_object(nullptr, &out);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, napi_generic_failure);
  // The placeholder leaves the output parameter untouched.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err, "Node-API symbol napi_create_object has not been loaded\n");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(api().throw_value(nullptr, nullptr), napi_generic_failure);
  EXPECT_EQ(api().type_of(nullptr, nullptr, nullptr), napi_generic_failure);
  EXPECT_EQ(api().add_env_cleanup_hook(nullptr, nullptr, nullptr), napi_generic_failure);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Node-API symbol napi_throw has not been loaded\n"
            "Node-API symbol napi_typeof has not been loaded\n"
            "Node-API symbol napi_add_env_cleanup_hook has not been loaded\n");
}

TEST(NapiTableTest, AProcessWithoutNodeApiLoadsOnlyPlaceholders) {
  // This test program exports no Node-API: the host lookup finds nothing.
  EXPECT_EQ(host_lookup("napi_create_object"), nullptr);
  // Nothing is found here, so every entry stays a placeholder and the count is 0.
  load_api(&host_lookup);
  EXPECT_EQ(loaded_function_count(), 0);
  ::testing::internal::CaptureStderr();
  napi_value out = nullptr;
  EXPECT_EQ(api().get_null(nullptr, &out), napi_generic_failure);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Node-API symbol napi_get_null has not been loaded\n");
  reset_api();
}

TEST(NapiTableTest, InjectedLookupFillsWhatItFindsAndLeavesPlaceholdersElsewhere) {
  FakeEnv fake;
  const Lookup full = fake.lookup();
  load_api(full);
  // The number of entries the fake provides; 40 is only a lower bound.
  const int all = loaded_function_count();
  EXPECT_GT(all, 40);

  // The two named symbols are withheld, so the count drops by exactly 2 while the others stay
  // filled.
  load_api(fake.lookup({"napi_create_object", "napi_define_properties"}));
  EXPECT_EQ(loaded_function_count(), all - 2);

  napi_value text = nullptr;
  EXPECT_EQ(api().create_string_utf8(fake.env(), "hi", 2, &text), napi_ok);
  EXPECT_EQ(FakeEnv::from_napi(text)->text, "hi");

  // The binding layer sees the placeholder's failure, not a silent success.
  ::testing::internal::CaptureStderr();
  // create_js_object goes through the table, so the placeholder's failure surfaces as a
  // StatusError with status napi_generic_failure, the message "Failed to create object" and the
  // code "GenericFailure".
  auto object = create_js_object(fake.env(), {value_property("a", text)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Node-API symbol napi_create_object has not been loaded\n");
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().status, napi_generic_failure);
  EXPECT_EQ(object.error().message, "Failed to create object");
  EXPECT_EQ(object.error().code(), "GenericFailure");
  reset_api();
}

TEST(NapiTableTest, LoadingAgainReplacesEveryEntry) {
  FakeEnv fake;
  // Withheld first, then filled by the full load, then withheld again: each load rewrites the
  // entry rather than keeping the earlier one.
  load_api(fake.lookup({"napi_get_null"}));
  load_api(fake.lookup());
  napi_value out = nullptr;
  EXPECT_EQ(api().get_null(fake.env(), &out), napi_ok);
  EXPECT_EQ(FakeEnv::from_napi(out)->type, napi_null);
  load_api(fake.lookup({"napi_get_null"}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(api().get_null(fake.env(), &out), napi_generic_failure);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Node-API symbol napi_get_null has not been loaded\n");
  reset_api();
}

}  // namespace
}  // namespace ring::napi::testing
