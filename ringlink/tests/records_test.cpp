// Option and record readers (keys in order, undefined absent and null converted, context
// suffixes, required keys, lists) and the writers of fileListItem and DecodedAudio.
#include <gtest/gtest.h>

#include <algorithm>

#include "napi/tests/fixture.h"
#include "ringlink/src/native_api/options.h"
#include "ringlink/src/native_api/records.h"

namespace ring {
namespace {

using napi::testing::FakeValue;

// Fixture helpers that build fake Node-API values and read back the fake host's log of property
// reads.
class RecordsTest : public napi::testing::FakeNapiTest {
 protected:
  // Each pair becomes a plain property with napi_default attributes, kept in the order given; the
  // third field is left null.
  FakeValue* object(std::vector<std::pair<std::string, FakeValue*>> keys) {
    FakeValue* o = fake.object();
    for (auto& [key, value] : keys) o->properties.push_back({key, value, nullptr, napi_default});
    return o;
  }
  FakeValue* boolean(bool b) {
    FakeValue* v = fake.make(napi_boolean);
    v->boolean = b;
    return v;
  }
  // std::exchange hands back the names read so far and leaves the log empty, so each check sees
  // only the reads made since the previous call.
  std::vector<std::string> reads() { return std::exchange(fake.property_reads, {}); }
  // Property names come back in definition order, which lets a test check that a writer defines
  // its keys in a fixed order.
  std::vector<std::string> own_keys(FakeValue* o) {
    std::vector<std::string> out;
    for (const auto& p : o->properties) out.push_back(p.name);
    return out;
  }
};

// Undefined and null both give the default record without reading a single key, while an empty
// object reads all 14 keys one after another.
TEST_F(RecordsTest, RingClientOptionsReadEveryKeyInOrder) {
  EXPECT_EQ(*read_ring_client_options(env, n(fake.undefined())), NativeRingClientOptions{});
  EXPECT_EQ(*read_ring_client_options(env, n(fake.null())), NativeRingClientOptions{});
  EXPECT_TRUE(reads().empty());

  auto empty = read_ring_client_options(env, n(fake.object()));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, NativeRingClientOptions{});
  // Comparing the whole list also checks the read order, so a reader that skips or reorders a key
  // fails here even when its values come out right.
  EXPECT_EQ(reads(), (std::vector<std::string>{"debug", "connectTimeoutMs", "discoverDelayMs", "poweredOnTimeoutMs",
                                               "connectMaxAttempts", "connectRetryBackoffMs", "commandTimeoutMs",
                                               "downloadIdleReleaseMs", "audioFirstSeq", "audioMaxBuffered",
                                               "reconnect", "hidDeviceName", "hidWidth", "hidHeight"}));

  // Worked conversions: -1 wraps to 2^32 - 1 = 4294967295, 4294967301 is 2^32 + 5 and reads as 5,
  // and 3.9 truncates to 3. An undefined connectMaxAttempts stays nullopt.
  auto full = read_ring_client_options(
      env, n(object({{"debug", boolean(true)},
                     {"connectTimeoutMs", fake.number(0)},
                     {"discoverDelayMs", fake.number(-1)},  // Node-API's unsigned conversion: 4294967295
                     {"poweredOnTimeoutMs", fake.number(4294967301.0)},  // 2^32 + 5 reads as 5
                     {"connectMaxAttempts", fake.undefined()},
                     {"commandTimeoutMs", fake.number(3.9)},
                     {"reconnect", object({{"maxRetries", fake.number(-1)}})},
                     {"hidDeviceName", fake.string("desk")},
                     {"hidWidth", fake.number(70000)}})));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->debug, true);
  EXPECT_EQ(full->connect_timeout_ms, 0u);
  EXPECT_EQ(full->discover_delay_ms, 4294967295u);
  EXPECT_EQ(full->powered_on_timeout_ms, 5u);
  EXPECT_EQ(full->connect_max_attempts, std::nullopt);
  EXPECT_EQ(full->command_timeout_ms, 3u);
  ASSERT_TRUE(full->reconnect.has_value());
  // maxRetries keeps -1 as a signed value, unlike the unsigned timeouts above, which wrap.
  EXPECT_EQ(full->reconnect->max_retries, -1);
  EXPECT_EQ(full->hid_device_name, "desk");
  EXPECT_EQ(full->hid_width, 70000u);  // accepted here, refused when used
  EXPECT_EQ(full->hid_height, std::nullopt);
}

// Each case pairs a reader with an input and the exact status and message expected. A failure
// inside a nested record gets one " on Record.key" suffix per level, innermost first.
TEST_F(RecordsTest, ReaderFailuresCarryTheirContext) {
  struct Case {
    const char* what;
    napi::NapiResult<int> (*read)(napi_env, napi_value);
    FakeValue* value;
    napi_status status;
    std::string message;
  };
  // The unary + turns each captureless lambda into a plain function pointer, so readers with
  // different result types all fit Case::read. RING_CHECK passes the reader's failure through
  // unchanged.
  auto client = +[](napi_env e, napi_value v) -> napi::NapiResult<int> {
    RING_CHECK(read_ring_client_options(e, v));
    return 0;
  };
  auto dfu = +[](napi_env e, napi_value v) -> napi::NapiResult<int> {
    RING_CHECK(read_nordic_dfu_backend_options(e, v));
    return 0;
  };
  auto holiday = +[](napi_env e, napi_value v) -> napi::NapiResult<int> {
    RING_CHECK(read_holiday_setting(e, v));
    return 0;
  };
  auto download = +[](napi_env e, napi_value v) -> napi::NapiResult<int> {
    RING_CHECK(read_download_result(e, v));
    return 0;
  };
  // This array is valid input, shared by the cases that need a correct first list so that a later
  // field can fail.
  FakeValue* days = fake.array({fake.number(1), fake.number(2)});
  // Null is converted and fails where undefined would count as absent. A missing required field
  // fails with napi_invalid_arg and no context suffix. A nullptr array element stands for an
  // element the host cannot hand out.
  const Case cases[] = {
      {"debug null is converted, not absent", client, object({{"debug", fake.null()}}), napi_boolean_expected,
       "Failed to convert a JavaScript value to a boolean on NativeRingClientOptions.debug"},
      {"a string timeout", client, object({{"connectTimeoutMs", fake.string("10")}}), napi_number_expected,
       "Failed to convert a JavaScript String value to an unsigned 32-bit integer on "
       "NativeRingClientOptions.connectTimeoutMs"},
      {"nested reconnect: both suffixes", client, object({{"reconnect", object({{"backoffMs", fake.string("1000")}})}}),
       napi_number_expected,
       "Failed to convert a JavaScript String value to an unsigned 32-bit integer on NativeReconnectOptions.backoffMs"
       " on NativeRingClientOptions.reconnect"},
      {"reconnect null", client, object({{"reconnect", fake.null()}}), napi_object_expected,
       "Failed to get property on NativeRingClientOptions.reconnect"},
      {"hidDeviceName a number", client, object({{"hidDeviceName", fake.number(7)}}), napi_string_expected,
       "Failed to convert the JavaScript value `7` to a UTF-8 string on NativeRingClientOptions.hidDeviceName"},
      {"dfu scan timeout a boolean", dfu, object({{"scanTimeoutMs", boolean(true)}}), napi_number_expected,
       "Failed to convert a JavaScript Boolean value to an unsigned 32-bit integer on "
       "NativeNordicDfuBackendOptions.scanTimeoutMs"},
      {"holiday without year", holiday, object({}), napi_invalid_arg, "Missing field `year`"},
      // An argument that is undefined or null has every key absent.
      {"holiday undefined", holiday, fake.undefined(), napi_invalid_arg, "Missing field `year`"},
      {"holiday null", holiday, fake.null(), napi_invalid_arg, "Missing field `year`"},
      {"download undefined", download, fake.undefined(), napi_invalid_arg, "Missing field `name`"},
      {"download null", download, fake.null(), napi_invalid_arg, "Missing field `name`"},
      {"holiday without workingDaysOnWeekends", holiday,
       object({{"year", fake.number(2026)}, {"nonWeekendHolidays", days}}), napi_invalid_arg,
       "Missing field `workingDaysOnWeekends`"},
      {"holiday list not an array", holiday,
       object({{"year", fake.number(2026)}, {"nonWeekendHolidays", fake.string("1,2")}}), napi_array_expected,
       "Failed to get Array length on NativeHolidaySetting.nonWeekendHolidays"},
      {"holiday element of another type", holiday,
       object({{"year", fake.number(2026)}, {"nonWeekendHolidays", fake.array({fake.number(1), fake.string("2")})}}),
       napi_number_expected,
       "Failed to convert a JavaScript String value to an unsigned 32-bit integer on "
       "NativeHolidaySetting.nonWeekendHolidays"},
      {"holiday element the host cannot hand out", holiday,
       object({{"year", fake.number(2026)}, {"nonWeekendHolidays", days},
               {"workingDaysOnWeekends", fake.array({fake.number(6), nullptr})}}),
       napi_invalid_arg,
       "Found an inconsistent element in the Array while reading unsigned 32-bit integers on "
       "NativeHolidaySetting.workingDaysOnWeekends"},
      {"download without name", download, object({{"data", fake.buffer({1})}}), napi_invalid_arg,
       "Missing field `name`"},
      {"download data not a Buffer", download, object({{"name", fake.string("a")}, {"data", fake.string("x")}}),
       napi_invalid_arg, "Failed to create reference from Buffer on NativeDownloadResult.data"},
      {"download suspicious missing", download,
       object({{"name", fake.string("a")}, {"data", fake.buffer({})}, {"codecKind", fake.string("opus")}}),
       napi_invalid_arg, "Missing field `suspicious`"},
  };
  // SCOPED_TRACE labels a failing assertion with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = c.read(env, n(c.value));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().message, c.message);
  }
  // No reference stays alive after any failure, including the case where the data is not a Buffer.
  EXPECT_EQ(fake.live_references, 0);
}

TEST_F(RecordsTest, DfuHolidayAndDownloadRecordsReadInOrder) {
  auto dfu = read_nordic_dfu_backend_options(
      env, n(object({{"deviceId", fake.string("ring-1")}, {"scanTimeoutMs", fake.number(0)},
                     {"gattOperationTimeoutMs", fake.number(2500)}})));
  ASSERT_TRUE(dfu.ok());
  EXPECT_EQ(dfu->device_id, "ring-1");
  // This reader accepts a zero scan timeout without a range check.
  EXPECT_EQ(dfu->scan_timeout_ms, 0u);  // accepted here
  EXPECT_EQ(dfu->gatt_operation_timeout_ms, 2500u);
  // All 8 DFU keys are read in this order, including the ones absent from the input.
  EXPECT_EQ(reads(), (std::vector<std::string>{"deviceId", "bootloaderDeviceId", "scanTimeoutMs",
                                               "scanStabilityWindowMs", "bootloaderName", "discoverDelayMs",
                                               "buttonlessTimeoutMs", "gattOperationTimeoutMs"}));

  auto holiday = read_holiday_setting(env, n(object({{"year", fake.number(2026)},
                                                     {"nonWeekendHolidays", fake.array({fake.number(101)})},
                                                     {"workingDaysOnWeekends", fake.array({})}})));
  ASSERT_TRUE(holiday.ok()) << holiday.error().message;
  // An empty array gives an empty list rather than a missing field.
  EXPECT_EQ(*holiday, (NativeHolidaySetting{2026, {101}, {}}));

  FakeValue* data = fake.buffer({1, 2, 3});
  auto download = read_download_result(env, n(object({{"name", fake.string("a.wav")},
                                                      {"data", data},
                                                      {"fileType", fake.undefined()},
                                                      {"codecKind", fake.string("adpcm-mono")},
                                                      {"suspicious", boolean(false)}})));
  ASSERT_TRUE(download.ok()) << download.error().message;
  // The log has been empty since the DFU check, so it now holds the holiday reads followed by the
  // download reads.
  EXPECT_EQ(reads(), (std::vector<std::string>{"year", "nonWeekendHolidays", "workingDaysOnWeekends", "name", "data",
                                               "fileType", "codecKind", "suspicious"}));
  data->bytes[0] = 99;  // JavaScript changes the Buffer afterwards: the record holds a copy
  // The record still holds 1, 2, 3 after the Buffer was changed, so it owns its own bytes.
  EXPECT_EQ(download->data, (std::vector<std::uint8_t>{1, 2, 3}));
  // An undefined optional field reads as absent.
  EXPECT_EQ(download->file_type, std::nullopt);
  EXPECT_EQ(download->codec_kind, "adpcm-mono");
  // The reference taken to read the Buffer has been released by the time the reader returns.
  EXPECT_EQ(fake.live_references, 0);
}

// battery at 255 passes and charging at 256 fails, even though ringBattery is also 256. The checks
// run in field order and stop at the first one out of range.
TEST_F(RecordsTest, ChargerRangeChecksComeInTheirOrder) {
  auto read = read_charger_adv_build(env, n(object({{"mac", fake.string("m")}, {"battery", fake.number(255)},
                                                    {"charging", fake.number(256)},
                                                    {"ringBattery", fake.number(256)}})));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "charger charging is outside the u8 range");
  EXPECT_EQ(read.error().status, napi_invalid_arg);
}

// Undefined and null become nullopt, a number passes through, and a string fails with
// napi_number_expected.
TEST_F(RecordsTest, OptionalNumberAndScreenSizeChecks) {
  EXPECT_EQ(*optional_f64_from_napi(env, n(fake.undefined())), std::nullopt);
  EXPECT_EQ(*optional_f64_from_napi(env, n(fake.null())), std::nullopt);
  EXPECT_EQ(*optional_f64_from_napi(env, n(fake.number(-2.5))), -2.5);
  auto text = optional_f64_from_napi(env, n(fake.string("1")));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().status, napi_number_expected);
  // When napi_typeof fails, the reader reports a fixed message without converting the value.
  fake.fail["napi_typeof"] = napi_generic_failure;
  auto untyped = optional_f64_from_napi(env, n(fake.number(1)));
  ASSERT_FALSE(untyped.ok());
  EXPECT_EQ(untyped.error().message, "Failed to read the type of an optional JavaScript value");
  // Clearing the injected failures lets the calls that follow succeed.
  fake.fail.clear();

  // nullopt passes through unchecked. 65535 is the largest value accepted and 65536 is refused
  // with the option's name and the value in the message.
  EXPECT_EQ(*checked_u16_option("hidWidth", std::nullopt), std::nullopt);
  EXPECT_EQ(*checked_u16_option("hidWidth", 65535u), std::optional<std::uint16_t>(65535));
  auto over = checked_u16_option("hidWidth", 65536u);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().status, napi_invalid_arg);
  EXPECT_EQ(over.error().message, "RingClientOptions.hidWidth must be a u16 screen pixel count; got 65536");
  EXPECT_EQ(checked_u16_option("hidHeight", 70000u).error().message,
            "RingClientOptions.hidHeight must be a u16 screen pixel count; got 70000");
}

// The order of the keys, the values and the attributes are checked for both writers, then the copy
// fallback, then a failure that stops a writer.
TEST_F(RecordsTest, WritersDefineTheirPropertiesInOrder) {
  FileListItem item{2, 9, 4096, "rec.wav", {0x72, 0x65, 0x63}};
  // The storage pointer is taken before the move so the test can show the Buffer reuses the
  // vector's memory.
  const void* raw_storage = item.raw.data();
  auto written = file_list_item_object(env, std::move(item));
  ASSERT_TRUE(written.ok()) << written.error().message;
  FakeValue* object = v(*written);
  EXPECT_EQ(own_keys(object), (std::vector<std::string>{"index", "total", "size", "name", "raw"}));
  EXPECT_EQ(object->get("index")->number, 2);
  EXPECT_EQ(object->get("total")->number, 9);
  EXPECT_EQ(object->get("size")->number, 4096);
  EXPECT_EQ(text(object->get("name")), "rec.wav");
  EXPECT_TRUE(object->get("raw")->is_buffer);
  EXPECT_EQ(object->get("raw")->data(), raw_storage);  // handed over, not copied
  // 7 is napi_writable | napi_enumerable | napi_configurable (1 | 2 | 4).
  for (const auto& p : object->properties) EXPECT_EQ(p.attributes, 7) << p.name;

  // Six samples over two channels, so the typed array's length counts samples, not frames: 6
  // rather than 3.
  audio_file::DecodedAudio audio{{1, -1, 2, -2, 3, -3}, 2, 16000};
  const void* samples = audio.pcm.data();
  auto decoded = decoded_audio_object(env, std::move(audio));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  FakeValue* out = v(*decoded);
  EXPECT_EQ(own_keys(out), (std::vector<std::string>{"pcm", "channels", "sampleRate"}));
  FakeValue* pcm = out->get("pcm");
  EXPECT_EQ(pcm->typedarray_type, napi_int16_array);
  EXPECT_EQ(pcm->typedarray_length, 6u);  // every sample of every channel
  // The ArrayBuffer wraps the moved vector's memory instead of a copy.
  EXPECT_EQ(pcm->arraybuffer->data(), samples);
  EXPECT_EQ(out->get("channels")->number, 2);
  EXPECT_EQ(out->get("sampleRate")->number, 16000);

  // A host without external buffers gets copies.
  fake.fail["napi_create_external_arraybuffer"] = napi_no_external_buffers_allowed;
  // Once external ArrayBuffers are refused, the writer still succeeds by copying, so the buffer
  // has no external data.
  auto copied = decoded_audio_object(env, audio_file::DecodedAudio{{7, 8}, 1, 8000});
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(v(*copied)->get("pcm")->typedarray_length, 2u);
  EXPECT_EQ(v(*copied)->get("pcm")->arraybuffer->external_data, nullptr);

  // The first failure ends the writer.
  fake.fail.clear();
  // When string creation fails for "name", the writer returns that error and defines nothing after
  // it.
  fake.fail["napi_create_string_utf8"] = napi_generic_failure;
  auto failed = file_list_item_object(env, FileListItem{1, 1, 1, "x", {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to create a JavaScript string");
  EXPECT_EQ(failed.error().status, napi_generic_failure);
}

}  // namespace
}  // namespace ring
