/*
 * Tests the conversions of value.cpp through the fake Node-API. It checks the status and message
 * each failed conversion reports and the type or value named in it. It also covers the order and
 * attributes of defined properties, a fresh array on each call, and how call_args fills missing
 * arguments and reports a failed napi_get_cb_info. Failures are forced through the fake's fail
 * map, which makes the named function return the given status.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "napi/tests/fixture.h"
#include "napi/value.h"

namespace ring::napi::testing {
namespace {

using ValueTest = FakeNapiTest;

TEST_F(ValueTest, NumberConversionsNameTheJavaScriptType) {
  struct Case {
    FakeValue* value;
    const char* type;
  } cases[] = {{fake.string("1000"), "String"}, {fake.null(), "Null"},       {fake.undefined(), "Undefined"},
               {fake.object(), "Object"},       {fake.make(napi_bigint), "Unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto u = to_u32(env, n(c.value));
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().status, napi_number_expected);
    EXPECT_EQ(u.error().message, std::string("Failed to convert a JavaScript ") + c.type +
                                     " value to an unsigned 32-bit integer");
    auto i = to_i32(env, n(c.value));
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.error().message, std::string("Failed to convert a JavaScript ") + c.type + " value to a signed 32-bit integer");
    auto d = to_f64(env, n(c.value));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, std::string("Failed to convert a JavaScript ") + c.type + " value to a floating-point number");
  }
  // 4000000000 is above the signed 32-bit range but within the unsigned one, so to_u32 must return
  // it unchanged.
  EXPECT_EQ(*to_u32(env, n(fake.number(4000000000.0))), 4000000000u);
  EXPECT_EQ(*to_i32(env, n(fake.number(-5))), -5);
}

TEST_F(ValueTest, BooleanTextAndBytesConversions) {
  auto b = to_bool(env, n(fake.null()));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().status, napi_boolean_expected);
  EXPECT_EQ(b.error().message, "Failed to convert a JavaScript value to a boolean");

  auto s = to_string(env, n(fake.number(42)));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().status, napi_string_expected);
  // A number is described by its value through the %.17g format in describe, so 42 prints as `42`
  // and not as its type name.
  EXPECT_EQ(s.error().message, "Failed to convert the JavaScript value `42` to a UTF-8 string");
  EXPECT_EQ(*to_string(env, n(fake.string("héllo"))), "héllo");
  EXPECT_EQ(*to_string(env, n(fake.string(""))), "");

  // A string fails at the reference step, before the Buffer step is reached; an object passes that
  // step but has no Buffer data, so it fails with the second message.
  auto from_string = to_bytes(env, n(fake.string("abc")));
  ASSERT_FALSE(from_string.ok());
  EXPECT_EQ(from_string.error().message, "Failed to create reference from Buffer");
  EXPECT_EQ(from_string.error().status, napi_invalid_arg);
  auto from_object = to_bytes(env, n(fake.object()));
  ASSERT_FALSE(from_object.ok());
  EXPECT_EQ(from_object.error().message, "Failed to get Buffer pointer and length");
  EXPECT_EQ(*to_bytes(env, n(fake.buffer({1, 2, 3}))), (std::vector<std::uint8_t>{1, 2, 3}));
  // to_bytes holds its reference only while it copies; none is left behind by the calls above, the
  // failed ones included.
  EXPECT_EQ(fake.live_references, 0);

  // Undefined and null read as absent, while a number is an error rather than an absent value.
  EXPECT_EQ(*to_optional_bytes(env, n(fake.undefined())), std::nullopt);
  EXPECT_EQ(*to_optional_bytes(env, n(fake.null())), std::nullopt);
  EXPECT_EQ(**to_optional_bytes(env, n(fake.buffer({9}))), (std::vector<std::uint8_t>{9}));
  EXPECT_FALSE(to_optional_bytes(env, n(fake.number(1))).ok());
}

TEST_F(ValueTest, ObjectsGetTheirPropertiesInOrderInOneCall) {
  auto object = create_js_object(env, {value_property("b", *make_u32(env, 1)), value_property("a", *make_string(env, "x")),
                                       value_property("c", *make_bool(env, true))});
  ASSERT_TRUE(object.ok());
  const auto& props = v(*object)->properties;
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0].name, "b");
  EXPECT_EQ(props[1].name, "a");
  EXPECT_EQ(props[2].name, "c");
  // 7 is writable | enumerable | configurable (1 | 2 | 4) in napi_property_attributes.
  for (const auto& p : props) EXPECT_EQ(p.attributes, 7);
  // All three properties go in through one napi_define_properties call, not one call each.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_define_properties"), 1);

  fake.fail["napi_define_properties"] = napi_object_expected;
  auto failed = create_js_object(env, {value_property("b", *make_u32(env, 1))});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to define properties");
  // The error code is derived from the status: napi_object_expected gives ObjectExpected.
  EXPECT_EQ(failed.error().code(), "ObjectExpected");
}

TEST_F(ValueTest, StringArraysAreFreshEachTime) {
  const std::string_view names[] = {"one", "two"};
  auto a = make_string_array(env, names);
  auto b = make_string_array(env, names);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two calls with the same names return two distinct arrays.
  EXPECT_NE(*a, *b);
  ASSERT_EQ(v(*a)->elements.size(), 2u);
  EXPECT_EQ(v(*a)->elements[1]->text, "two");
  fake.fail["napi_create_array_with_length"] = napi_generic_failure;
  auto failed = make_string_array(env, names);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to create an array");
}

}  // namespace
}  // namespace ring::napi::testing

namespace ring::napi::testing {
namespace {

using CallArgsTest = FakeNapiTest;

// Reads two argument slots and returns count * 10, plus 1 when the second slot is undefined, so
// one number shows both how many arguments arrived and whether the missing one was filled in.
napi_value count_args(napi_env env, napi_callback_info info) {
  auto args = call_args<2>(env, info);
  if (!args) {
    throw_error(env, args.error());
    return nullptr;
  }
  napi_valuetype second = napi_null;
  api().type_of(env, args->args[1], &second);
  auto out = make_u32(env, static_cast<std::uint32_t>(args->count * 10 + (second == napi_undefined ? 1 : 0)));
  return out ? *out : nullptr;
}

TEST_F(CallArgsTest, MissingArgumentsReadAsUndefinedAndSetupFailuresAreReported) {
  FakeValue fn;
  fn.type = napi_function;
  fn.callback = &count_args;
  // One argument gives count 1 and an undefined second slot: 1 * 10 + 1 = 11. Two arguments give 2
  // * 10 + 0 = 20.
  EXPECT_EQ(fake.call(&fn, fake.undefined(), {fake.number(1)})->number, 11);
  EXPECT_EQ(fake.call(&fn, fake.undefined(), {fake.number(1), fake.number(2)})->number, 20);

  fake.fail["napi_get_cb_info"] = napi_generic_failure;
  // With napi_get_cb_info failing, count_args throws the error and returns null, and the error is
  // left as the fake's pending exception.
  EXPECT_EQ(fake.call(&fn, fake.undefined(), {}), nullptr);
  ASSERT_NE(fake.pending_exception, nullptr);
  EXPECT_EQ(text(fake.pending_exception->get("message")), "Failed to initialize the function call");
  EXPECT_EQ(text(fake.pending_exception->get("code")), "GenericFailure");
}

}  // namespace
}  // namespace ring::napi::testing
