/*
 * Checks the option readers against fake JavaScript objects: each key is read in the reader's
 * fixed order, and undefined (whether the key is missing or the whole argument is undefined or
 * null) reads as absent. Reading stops at the first bad key, and the error carries the record and
 * key as " on Record.key", with one suffix added per nesting level. Values that are present keep
 * their host conversion: 0 stays 0 and -1 wraps for unsigned fields. The charger advertisement
 * reader adds required keys and 0–255 range checks.
 */
#include "ringlink/src/native_api/options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "napi/tests/fixture.h"

namespace ring {
namespace {

using napi::testing::FakeValue;

// Builds an object whose properties are in the order given, each with default attributes.
class OptionsTest : public napi::testing::FakeNapiTest {
 protected:
  // Used so the tests can set keys out of the reader's order and show that the reader's order, not
  // the object's, decides which failure is reported.
  FakeValue* object(std::vector<std::pair<std::string, FakeValue*>> keys) {
    FakeValue* o = fake.object();
    for (auto& [key, value] : keys) o->properties.push_back({key, value, nullptr, napi_default});
    return o;
  }
};

// An empty object gives the default record; maxRetries is signed, so -1 stays -1, a present 0
// stays 0, and an undefined maxBackoffMs reads as nullopt.
TEST_F(OptionsTest, ReconnectOptionsReadEachKeyUndefinedMeaningAbsent) {
  auto empty = read_reconnect_options(env, n(fake.object()));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, NativeReconnectOptions{});

  auto full = read_reconnect_options(
      env, n(object({{"maxRetries", fake.number(-1)}, {"backoffMs", fake.number(0)}, {"maxBackoffMs", fake.undefined()}})));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (NativeReconnectOptions{-1, 0u, std::nullopt}));
}

// Unlike undefined, null is not taken as absent: it fails with napi_number_expected, and the
// message names the JavaScript type and the target width.
TEST_F(OptionsTest, FailuresNameTheRecordAndKey) {
  struct Case {
    const char* key;
    FakeValue* value;
    napi_status status;
    std::string message;
  };
  const Case cases[] = {
      {"maxRetries", fake.null(), napi_number_expected,
       "Failed to convert a JavaScript Null value to a signed 32-bit integer on NativeReconnectOptions.maxRetries"},
      {"backoffMs", fake.string("1000"), napi_number_expected,
       "Failed to convert a JavaScript String value to an unsigned 32-bit integer on NativeReconnectOptions.backoffMs"},
      {"maxBackoffMs", fake.object(), napi_number_expected,
       "Failed to convert a JavaScript Object value to an unsigned 32-bit integer on NativeReconnectOptions.maxBackoffMs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto read = read_reconnect_options(env, n(object({{c.key, c.value}})));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().message, c.message);
  }
}

// A whole-argument undefined or null gives the defaults, whereas an object property that is null
// fails.
TEST_F(OptionsTest, TransportConstructorOptions) {
  // No options at all: every key absent, for both classes.
  for (FakeValue* none : {fake.undefined(), fake.null()}) {
    auto noble = read_noble_transport_options(env, n(none));
    ASSERT_TRUE(noble.ok());
    EXPECT_EQ(*noble, NativeNobleTransportOptions{});
    auto reconnect = read_reconnect_options_argument(env, n(none));
    ASSERT_TRUE(reconnect.ok());
    EXPECT_EQ(*reconnect, NativeReconnectOptions{});
  }
  // A present 0 stays 0; -1 reads as the host's unsigned conversion gives it.
  auto read = read_noble_transport_options(
      env, n(object({{"connectTimeoutMs", fake.number(0)}, {"poweredOnTimeoutMs", fake.number(-1)}})));
  ASSERT_TRUE(read.ok());
  // poweredOnTimeoutMs -1 wraps to 4294967295 (2^32 − 1), and connectTimeoutMs 0 stays 0 rather
  // than being read as absent.
  EXPECT_EQ(*read, (NativeNobleTransportOptions{std::nullopt, 4294967295u, 0u}));
  // Keys are read in order: the first bad one is named.
  auto bad = read_noble_transport_options(
      env, n(object({{"connectTimeoutMs", fake.string("x")}, {"discoverDelayMs", fake.null()}})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().status, napi_number_expected);
  // The error names discoverDelayMs even though the object lists the bad connectTimeoutMs first,
  // so the reader reads discoverDelayMs earlier.
  EXPECT_EQ(bad.error().message,
            "Failed to convert a JavaScript Null value to an unsigned 32-bit integer on "
            "NativeNobleTransportOptions.discoverDelayMs");
  auto bad_reconnect = read_reconnect_options_argument(env, n(object({{"backoffMs", fake.string("1000")}})));
  ASSERT_FALSE(bad_reconnect.ok());
  EXPECT_EQ(bad_reconnect.error().message,
            "Failed to convert a JavaScript String value to an unsigned 32-bit integer on NativeReconnectOptions.backoffMs");
}

// The outer optional reports whether the key is present, and the inner record holds the reconnect
// options.
TEST_F(OptionsTest, TheReconnectKeyOfClientOptionsCarriesBothSuffixes) {
  auto absent = read_reconnect_field(env, n(fake.object()));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto empty = read_reconnect_field(env, n(object({{"reconnect", fake.object()}})));
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  // A present but empty object still counts as given, with every inner key absent.
  EXPECT_EQ(**empty, NativeReconnectOptions{});

  auto bad = read_reconnect_field(env, n(object({{"reconnect", object({{"backoffMs", fake.string("1000")}})}})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().status, napi_number_expected);
  // The inner record's suffix comes first, then the outer field's suffix.
  EXPECT_EQ(bad.error().message,
            "Failed to convert a JavaScript String value to an unsigned 32-bit integer"
            " on NativeReconnectOptions.backoffMs on NativeRingClientOptions.reconnect");

  auto null_record = read_reconnect_field(env, n(object({{"reconnect", fake.null()}})));
  ASSERT_FALSE(null_record.ok());
  // A null record fails at the property read with napi_object_expected and carries only the outer
  // suffix.
  EXPECT_EQ(null_record.error().message, "Failed to get property on NativeRingClientOptions.reconnect");
  EXPECT_EQ(null_record.error().status, napi_object_expected);
}

TEST_F(OptionsTest, ReadingStopsAtTheFirstFailure) {
  FakeValue* options = object({{"maxRetries", fake.string("x")}, {"backoffMs", fake.string("y")}});
  fake.calls.clear();
  auto read = read_reconnect_options(env, n(options));
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message.find("maxRetries"), std::string::npos);
  // Exactly one property read: the bad maxRetries stops the reader before backoffMs is fetched.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "napi_get_named_property"), 1);
}

// A fake napi_boolean with no value set reads as false; charging 1 is accepted as a plain number.
TEST_F(OptionsTest, ChargerAdvBuildRequiredKeysAndRanges) {
  auto full = read_charger_adv_build(env, n(object({{"mac", fake.string("AA:BB:CC:DD:EE:FF")},
                                                    {"battery", fake.number(80)},
                                                    {"charging", fake.number(1)},
                                                    {"ringSeated", fake.make(napi_boolean)},
                                                    {"ringMac", fake.string("01:02:03:04:05:06")},
                                                    {"ringBattery", fake.number(20)}})));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->mac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(full->battery, 80u);
  EXPECT_EQ(full->charging, 1u);
  EXPECT_EQ(full->ring_seated, false);
  EXPECT_EQ(full->ring_mac, "01:02:03:04:05:06");
  EXPECT_EQ(full->ring_battery, 20u);

  struct Case {
    const char* what;
    FakeValue* value;
    napi_status status;
    const char* message;
  };
  // mac and battery are required ("Missing field"), while the other keys may be absent.
  const Case cases[] = {
      {"no mac", object({{"battery", fake.number(1)}}), napi_invalid_arg, "Missing field `mac`"},
      {"undefined: no keys to read", fake.undefined(), napi_object_expected, "Failed to get property"},
      {"null: no keys to read", fake.null(), napi_object_expected, "Failed to get property"},
      {"no battery", object({{"mac", fake.string("m")}}), napi_invalid_arg, "Missing field `battery`"},
      {"battery 256 wins over ringBattery", object({{"mac", fake.string("m")}, {"battery", fake.number(256)},
                                                    {"ringBattery", fake.number(999)}}),
       napi_invalid_arg, "charger battery is outside the u8 range"},
      {"charging 256", object({{"mac", fake.string("m")}, {"battery", fake.number(1)}, {"charging", fake.number(256)}}),
       napi_invalid_arg, "charger charging is outside the u8 range"},
      {"ringBattery 256", object({{"mac", fake.string("m")}, {"battery", fake.number(1)}, {"ringBattery", fake.number(256)}}),
       napi_invalid_arg, "ring battery is outside the u8 range"},
      {"ringSeated null", object({{"mac", fake.string("m")}, {"battery", fake.number(1)}, {"ringSeated", fake.null()}}),
       napi_boolean_expected, "Failed to convert a JavaScript value to a boolean on NativeChargerAdvBuild.ringSeated"},
      {"mac number", object({{"mac", fake.number(5)}}), napi_string_expected,
       "Failed to convert the JavaScript value `5` to a UTF-8 string on NativeChargerAdvBuild.mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_charger_adv_build(env, n(c.value));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace ring
