// Class definition with getters and members on the prototype, throws that keep a pending
// exception, the argument-fetch failure text, conversion texts and option keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "napi/classes.h"
#include "napi/fields.h"
#include "napi/tests/fixture.h"
#include "napi/value.h"

namespace ring::napi::testing {
namespace {

// Counts thing_new runs, so a test sees whether construction reached the class's own constructor.
int g_thing_constructions = 0;
napi_value thing_new(napi_env, napi_callback_info) {
  ++g_thing_constructions;
  return nullptr;
}
// Stubs whose identity is compared; their results are never used.
napi_value thing_size(napi_env, napi_callback_info) { return nullptr; }
napi_value thing_count(napi_env, napi_callback_info) { return nullptr; }
napi_value thing_reset(napi_env, napi_callback_info) { return nullptr; }

// Recorded out of order: the definition orders the members itself.
ClassRecord thing_record() {
  // getter() makes a property with a getter and no value; kConstructor marks the class's
  // constructor.
  return ClassRecord{"Thing",
                     "NativeThing",
                     {{"size", &thing_size},
                      {"constructor", &thing_new, kConstructor},
                      getter("count", &thing_count),
                      {"reset", &thing_reset}}};
}

class DefinitionTest : public FakeNapiTest {
 protected:
  // The calls that shape a class, in order.
  std::vector<std::string> shaping_calls() {
    // Only these calls are kept, in the order the fake recorded them.
    static const std::vector<std::string> kShaping = {"napi_define_class", "napi_create_function",
                                                      "napi_get_named_property", "napi_define_properties"};
    std::vector<std::string> out;
    for (const auto& c : fake.calls) {
      if (std::find(kShaping.begin(), kShaping.end(), c) != kShaping.end()) out.push_back(c);
    }
    return out;
  }
};

TEST_F(DefinitionTest, TheConstructorAloneThenEveryMemberOnThePrototypeInByteOrder) {
  auto cls = define_class(env, thing_record());
  ASSERT_TRUE(cls.ok()) << cls.error().message;
  // One define_class with the constructor alone, one create_function for each method (reset and
  // size; the getter needs none), one read of the prototype, and one define_properties for all
  // three members.
  EXPECT_EQ(shaping_calls(), (std::vector<std::string>{"napi_define_class", "napi_create_function",
                                                       "napi_create_function", "napi_get_named_property",
                                                       "napi_define_properties"}));
  FakeValue* thing = v(*cls);
  // The class's constructor runs behind the check for a new target.
  g_thing_constructions = 0;
  // Construction with `new` passes the check, so the count reaches exactly 1.
  fake.construct(thing, {});
  EXPECT_EQ(g_thing_constructions, 1);
  const auto& members = thing->prototype->properties;
  ASSERT_EQ(members.size(), 3u);
  // Byte order: "count" < "reset" < "size", whatever the recording order.
  const char* names[] = {"count", "reset", "size"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(members[i].name, names[i]);
    EXPECT_EQ(members[i].attributes, 7);
    // No member is a host-bound method; methods are plain function values.
    EXPECT_EQ(members[i].method, nullptr) << names[i];
  }
  // Methods are named functions of their own (no receiver check by the host); the getter has no
  // value.
  EXPECT_EQ(members[0].getter, &thing_count);
  EXPECT_EQ(members[0].value, nullptr);
  ASSERT_NE(members[1].value, nullptr);
  EXPECT_EQ(members[1].value->function_name, "reset");
  EXPECT_EQ(members[1].value->callback, &thing_reset);
  ASSERT_NE(members[2].value, nullptr);
  EXPECT_EQ(members[2].value->function_name, "size");
  EXPECT_EQ(members[2].value->callback, &thing_size);
}

TEST_F(DefinitionTest, MembersAreOrderedByBytesNotByLocale) {
  // Upper case before lower case, a shorter name before its extensions, bytes above 0x7f last.
  ClassRecord record{"Bytes",
                     "NativeBytes",
                     {{"\xc3\xa9t\xc3\xa9", &thing_reset},
                      {"onB", &thing_reset},
                      {"on", &thing_reset},
                      {"constructor", &thing_new, kConstructor},
                      {"Zed", &thing_reset},
                      {"once", &thing_reset},
                      {"onHistoryAuto", &thing_reset}}};
  auto cls = define_class(env, record);
  ASSERT_TRUE(cls.ok()) << cls.error().message;
  std::vector<std::string> names;
  for (const auto& m : v(*cls)->prototype->properties) names.push_back(m.name);
  // 'Z' (0x5a) precedes 'o' (0x6f); "on" precedes its extension "onB"; "onB" precedes
  // "onHistoryAuto" since 'B' < 'H'; "onHistoryAuto" precedes "once" since 'H' (0x48) < 'c'
  // (0x63); the name beginning with byte 0xc3 comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "on", "onB", "onHistoryAuto", "once", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(DefinitionTest, EveryFailingStepOfThePrototypeDefinitionNamesTheClass) {
  // Each step fails in turn, and each failure gives the same message naming the class.
  for (const char* step : {"napi_create_function", "napi_get_named_property", "napi_define_properties"}) {
    fake.fail = {{step, napi_generic_failure}};
    auto cls = define_class(env, thing_record());
    ASSERT_FALSE(cls.ok()) << step;
    EXPECT_EQ(cls.error().status, napi_generic_failure) << step;
    EXPECT_EQ(cls.error().message, "Failed to define class `Thing`") << step;
  }
}

TEST_F(DefinitionTest, AThrowReplacesOrKeepsAPendingException) {
  struct Case {
    PendingException policy;
    bool pending;
    bool ours_thrown;
  };
  // Only kKeep with an exception already pending leaves the earlier exception in place; every
  // other case throws ours.
  const Case cases[] = {
      {PendingException::kReplace, false, true},
      {PendingException::kReplace, true, true},
      {PendingException::kKeep, false, true},
      {PendingException::kKeep, true, false},
  };
  for (const auto& c : cases) {
    FakeValue* earlier = fake.object();
    fake.pending_exception = c.pending ? earlier : nullptr;
    throw_error(env, CodedError("ERR_OURS", "ours"), c.policy);
    ASSERT_NE(fake.pending_exception, nullptr);
    if (c.ours_thrown) {
      EXPECT_EQ(text(fake.pending_exception->get("code")), "ERR_OURS");
      EXPECT_EQ(text(fake.pending_exception->get("message")), "ours");
    } else {
      EXPECT_EQ(fake.pending_exception, earlier);
    }
    fake.pending_exception = nullptr;
  }
}

// Holds what the callback's call_args returned, for the test to inspect after fake.call.
NapiResult<CallArgs<1>> g_fetched = status_error(napi_ok, "");
std::string_view g_failure_text;

napi_value fetch_with_text(napi_env env, napi_callback_info info) {
  // An empty text selects the overload with the default failure text.
  g_fetched = g_failure_text.empty() ? call_args<1>(env, info) : call_args<1>(env, info, g_failure_text);
  return nullptr;
}

TEST_F(DefinitionTest, AFailedArgumentFetchCarriesTheTextGiven) {
  FakeValue* fn = fake.make(napi_function);
  fn->callback = &fetch_with_text;
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "Failed to initialize the function call"},
      {"Failed to initialize napi function call.", "Failed to initialize napi function call."},
  };
  for (const auto& [given, expected] : cases) {
    g_failure_text = given;
    // Failing napi_get_cb_info makes call_args fail inside the call.
    fake.fail = {{"napi_get_cb_info", napi_generic_failure}};
    fake.call(fn, fake.object(), {});
    ASSERT_FALSE(g_fetched.ok());
    EXPECT_EQ(g_fetched.error().status, napi_generic_failure);
    EXPECT_EQ(g_fetched.error().message, expected);
  }
}

TEST_F(DefinitionTest, ConversionFailuresNameWhatTheyReceivedAndTheTarget) {
  struct Case {
    const char* what;
    NapiResult<void> result;
    napi_status status;
    const char* message;
  };
  // Keeps only the error, so conversions with different value types fit in one table.
  auto drop = [](auto r) -> NapiResult<void> {
    if (!r) return Err<StatusError>{std::move(r).error()};
    return ok_v;
  };
  // Messages name the JavaScript type received and the target; StringFailureText::kValue quotes
  // the value itself instead.
  Case cases[] = {
      {"i64", drop(to_i64(env, n(fake.string("7")))), napi_number_expected,
       "Failed to convert a JavaScript String value to a signed 64-bit integer"},
      {"f64 target", drop(read_f64(env, n(fake.null()), "a 64-bit float")), napi_number_expected,
       "Failed to convert a JavaScript Null value to a 64-bit float"},
      {"f64", drop(to_f64(env, n(fake.null()))), napi_number_expected,
       "Failed to convert a JavaScript Null value to a floating-point number"},
      {"string by type", drop(read_string(env, n(fake.number(5)), StringFailureText::kType)), napi_string_expected,
       "Failed to convert a JavaScript Number value to a UTF-8 string"},
      {"string by value", drop(read_string(env, n(fake.number(5)), StringFailureText::kValue)), napi_string_expected,
       "Failed to convert the JavaScript value `5` to a UTF-8 string"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.what;
    EXPECT_EQ(c.result.error().status, c.status) << c.what;
    EXPECT_EQ(c.result.error().message, c.message) << c.what;
  }
  auto read = to_i64(env, n(fake.number(-12)));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, -12);
}

TEST_F(DefinitionTest, OptionKeysAreAbsentWhenUndefinedAndConvertedOtherwise) {
  FakeValue* options = fake.object();
  options->properties.push_back({"unset", fake.undefined()});
  options->properties.push_back({"empty", fake.null()});
  options->properties.push_back({"size", fake.number(7)});
  // "Rec" names the record, so a conversion failure ends with Rec.key.
  auto read = [&](const char* key) { return read_optional_field<std::uint32_t>(env, n(options), "Rec", key, &to_u32); };

  // A missing key and an undefined value are both absent rather than errors.
  for (const char* key : {"missing", "unset"}) {
    auto absent = read(key);
    ASSERT_TRUE(absent.ok()) << key;
    EXPECT_FALSE(absent->has_value()) << key;
  }
  auto size = read("size");
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->value_or(0), 7u);
  // Null is not absent: it is converted and fails as a number.
  auto empty = read("empty");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().status, napi_number_expected);
  EXPECT_EQ(empty.error().message, "Failed to convert a JavaScript Null value to an unsigned 32-bit integer on Rec.empty");

  fake.fail = {{"napi_get_named_property", napi_generic_failure}};
  auto unreadable = read("size");
  ASSERT_FALSE(unreadable.ok());
  // A failed property read carries the plain message, without Rec.key.
  EXPECT_EQ(unreadable.error().message, "Failed to get property");
}

TEST_F(DefinitionTest, AnOptionalObjectIsAbsentForUndefinedAndNull) {
  // Undefined and null both mean no object.
  for (FakeValue* nothing : {fake.undefined(), fake.null()}) {
    auto absent = optional_object(env, n(nothing));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_value());
  }
  FakeValue* object = fake.object();
  auto present = optional_object(env, n(object));
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->value_or(nullptr), n(object));

  // A failed typeof is an error, not absence.
  fake.fail = {{"napi_typeof", napi_generic_failure}};
  auto unknown = optional_object(env, n(object));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Failed to read the type of an optional JavaScript value");
}

}  // namespace
}  // namespace ring::napi::testing
