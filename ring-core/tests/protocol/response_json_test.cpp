/*
 * Checks that parsed reply frames serialize to exact JSON text and debug strings. Most tests turn
 * hex text into bytes, zero-padded to a given length, pass them through parser::parse_response,
 * then serialize() and dump() the result. They compare the whole compact string, so key order,
 * number form and absent keys all matter. Other tests build reply records directly to check their
 * own serializers, the resType form of sleep records, null for non-finite floats, and that every
 * response kind is tagged with its own name.
 */
#include "ring-core/src/protocol/response_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ring-core/src/protocol/parser.h"
#include "ring-core/tests/protocol/reply_hex.h"

namespace ring {
namespace {

using test::hex;

// Padding matters for layouts that read fixed offsets: pad_to appends zero bytes, so trailing
// fields decode as zero instead of being treated as missing.
std::string json_of(const char* frame_hex, std::size_t pad_to = 0) {
  return parser::parse_response(hex(frame_hex, pad_to)).serialize().dump();
}

// Pairs a frame with the exact JSON it must produce. For example, temperature bytes 39 0E are 3641
// little-endian, printed as 36.41, and 10 27 is 10000 steps. Battery value 0x65 (101) gives a null
// percent with a charging state, while 0x64 gives percent 100.
struct JsonCase {
  const char* hex;
  const char* json;
};

// Keys come out in ascending byte order whatever order they were written in.
const JsonCase kJsonCases[] = {
    {"00 2A 12 00 65", R"({"chargingState":"charging","kind":"battery","percent":null,"type":0})"},
    {"00 2A 12 00 64", R"({"chargingState":null,"kind":"battery","percent":100,"type":0})"},
    {"00 2A 12 01 00", R"({"chargingState":"notCharging","kind":"battery","percent":null,"type":1})"},
    {"00 2A 12 01 02", R"({"chargingState":"full","kind":"battery","percent":null,"type":1})"},
    {"00 01 11 00 56 31", R"({"kind":"version","raw":[0,1,17,0,86,49],"soft":true,"text":"V1"})"},
    {"00 01 11 01 56 31", R"({"kind":"version","raw":[0,1,17,1,86,49],"soft":false,"text":"V1"})"},
    {"00 01 10 05 01", R"({"kind":"time","payload":[5,1]})"},
    {"00 01 F2 46 41 22", R"({"kind":"sn","sn":"A\""})"},
    {"00 01 37 04 03 52 69 6E", R"({"kind":"btName","text":"Rin"})"},
    {"00 01 37 03 01", R"({"kind":"btNameAck","ok":true,"raw":[0,1,55,3,1]})"},
    {"00 01 87 04", R"({"kind":"holidayAck","ok":false,"raw":[0,1,135,4]})"},
    {"00 01 85 02 01 02 03", R"({"gesture":2,"kind":"hidMode","raw":[0,1,133,2,1,2,3],"system":3,"touch":1})"},
    {"00 01 61 00 07", R"({"keyCode":7,"kind":"key","raw":[0,1,97,0,7]})"},
    {"00 01 36 11 AA", R"({"kind":"file","payload":[17,170],"sub":17})"},
    {"00 01 71 01 02", R"({"kind":"audio","payload":[1,2],"sub":1})"},
    {"00 01 36 10 00 00 00 00 00 00 00 00 00 00 00 00", R"({"empty":true,"kind":"fileList"})"},
    {"00 01 36 10 02 00 00 00 01 00 00 00 05 00 00 00 00 61 20", R"({"index":1,"kind":"fileList","name":"a","raw":[0,97,32],"size":5,"total":2})"},
    {"00 01 36 10 01", R"({"invalid":true,"kind":"fileList","raw":[0,1,54,16,1]})"},
    {"00 01 31 00 03 48", R"({"bpm":72,"kind":"heartRate","raw":[0,1,49,0,3,72]})"},
    {"00 01 32 00 03 00 62", R"({"kind":"spo2","percent":98,"raw":[0,1,50,0,3,0,98]})"},
    {"00 07 34 00 00 39 0E", R"({"celsius":36.41,"kind":"temperature","raw":[0,7,52,0,0,57,14]})"},
    {"00 07 34 00 00 A0 0F", R"({"celsius":40.0,"kind":"temperature","raw":[0,7,52,0,0,160,15]})"},
    {"00 01 3A 00 03 00 78 50", R"({"diastolic":80,"kind":"bloodPressure","raw":[0,1,58,0,3,0,120,80],"systolic":120})"},
    {"00 07 35 10 27 00 00", R"({"calories":0,"distance":0,"kind":"step","raw":[0,7,53,16,39,0,0],"steps":10000})"},
    {"00 01 40 01 FF FF", R"({"kind":"sensor","raw":[0,1,64,1,255,255],"samples":[-255]})"},
    {"00 01 38 01", R"({"kind":"sport","raw":[0,1,56,1],"sub":1})"},
    {"00 01 87 02", R"({"kind":"alarm","raw":[0,1,135,2]})"},
    {"00 01 36 01 02", R"({"kind":"historyRaw","payload":[1,2]})"},
    {"00 01 37 18 01", R"({"kind":"collectionSwitch","open":true,"raw":[0,1,55,24,1],"sub":24})"},
    {"00 01 38 05 00", R"({"cmd":56,"kind":"collectionAck","ok":false,"raw":[0,1,56,5,0],"sub":5})"},
    {"00 01 37 16 00 00 00 00 19 00", R"({"frequency":25,"kind":"ppgFrequency","raw":[0,1,55,22,0,0,0,0,25,0]})"},
    {"00 01 37 20 01 00 00 00", R"({"kind":"ppgRawData","raw":[0,1,55,32,1,0,0,0],"value":1})"},
    {"00 01 37 27 01 02 03", R"({"afternoon":3,"kind":"jmCollection","morning":2,"night":1,"raw":[0,1,55,39,1,2,3],"sub":39})"},
    {"00 01 37 01 01 00 00 00", R"({"bitmap":1,"bytes":[1,0,0,0],"kind":"collectionBitmap","raw":[0,1,55,1,1,0,0,0]})"},
    {"00 01 40 08 10 00 20 00", R"({"acc":16,"gyro":32,"kind":"sensorFrequency","raw":[0,1,64,8,16,0,32,0]})"},
    {"00 01 38 06 02 01 00 00 00 02 00 00 00", R"({"endTime":2,"kind":"scheduledStartup","model":2,"raw":[0,1,56,6,2,1,0,0,0,2,0,0,0],"startTime":1})"},
    {"00 01 87 01 00", R"({"alarms":null,"kind":"alarmClock","raw":[0,1,135,1,0]})"},
    {"00 01 87 05 00 00", R"({"kind":"holidaySetting","raw":[0,1,135,5,0,0],"setting":null})"},
    {"00 01 87 05 E9 07 01 02 01 00", R"({"kind":"holidaySetting","raw":[0,1,135,5,233,7,1,2,1,0],"setting":{"nonWeekendHolidays":[258],"workingDaysOnWeekends":[],"year":2025}})"},
    {"00 01 F2 42 3C 00 01 00 00 00 02 00 00 00 07 6E 0E 05 00 00 00", R"({"info":{"endTime":2,"startTime":1,"status":7,"temperature":3694,"temperatureTime":5,"totalMinutes":60},"kind":"laohuaModel","raw":[0,1,242,66,60,0,1,0,0,0,2,0,0,0,7,110,14,5,0,0,0]})"},
    {"00 01 F2 3A 02 01 02", R"({"data":[1,2],"kind":"loopbackRate","length":2,"raw":[0,1,242,58,2,1,2]})"},
    {"00 01 B1 02", R"({"kind":"wifiAck","raw":[0,1,177,2],"status":2})"},
    {"00 01 71 06 01 00 00 00 02 00 00 00 03 00 00 00 04", R"({"info":{"current":2,"status":4,"time":3,"total":1},"kind":"hardLine","raw":[0,1,113,6,1,0,0,0,2,0,0,0,3,0,0,0,4]})"},
    {"00 01 71 07 00", R"({"kind":"hardLineClear","ok":true,"raw":[0,1,113,7,0]})"},
    {"00 01 71 05 01", R"({"kind":"localRecording","ok":true,"raw":[0,1,113,5,1]})"},
    {"00 01 36 05 02", R"({"data":{"resType":"noSleepData"},"kind":"gomoreSleep","raw":[0,1,54,5,2]})"},
    {"00 01 36 05 03", R"({"data":{"resType":"dataUploadFinish"},"kind":"gomoreSleep","raw":[0,1,54,5,3]})"},
    {"00 01 36 05 01 01 00 00 00 02 00 00 00 03 01 01 0A", R"({"data":{"endTs":2,"packNo":1,"packNum":3,"resType":"stage","stageNum":1,"stages":[10],"startTs":1},"kind":"gomoreSleep","raw":[0,1,54,5,1,1,0,0,0,2,0,0,0,3,1,1,10]})"},
    {"00 01 37 23 00", R"({"kind":"gomoreUserAck","ok":true,"raw":[0,1,55,35,0]})"},
    {"00 01 37 24 1E 01 AF 46 9C 40 C8 32", R"({"info":{"age":30,"height":175,"maximalOxygenUptake":50,"maximumHeartRate":-25536,"normalHeartRate":-56,"sex":1,"weight":70},"kind":"gomoreUserInfo","raw":[0,1,55,36,30,1,175,70,156,64,200,50]})"},
    {"00 01 85 04 01", R"({"kind":"hidFendaAck","ok":true,"raw":[0,1,133,4,1]})"},
    {"00 01 85 05 01 02 03 04", R"({"kind":"hidFendaSetting","raw":[0,1,133,5,1,2,3,4],"setting":{"dxz":3,"nyn":4,"sh":1,"xh":2}})"},
    {"00 01 F2 16 01 02 03 04 05 06 07 08", R"({"kind":"fdMcuId","mcuId":[1,2,3,4,5,6,7,8],"raw":[0,1,242,22,1,2,3,4,5,6,7,8]})"},
    {"00 01 43 01 FE 02 00 03 00 04 80", R"({"axes":3,"kind":"shimiSample","raw":[0,1,67,1,254,2,0,3,0,4,128],"seq":-2,"values":[2,3,-32764]})"},
    {"00 01 43 02 01", R"({"kind":"shimiAck","ok":true,"raw":[0,1,67,2,1],"sub":2})"},
    {"00 01 37 99 01", R"({"kind":"systemAck","payload":[153,1],"sub":153})"},
    {"00 01 F2 99", R"({"kind":"customAck","payload":[153],"sub":153})"},
    {"00 01 A0 05 09", R"({"kind":"appAck","payload":[5,9]})"},
    {"", R"({"cmd":0,"kind":"unknown","raw":[]})"},
    {"00 05 12", R"({"cmd":18,"kind":"unknown","raw":[0,5,18]})"},
};

TEST(ReplyJson, FramesGiveExactJsonText) {
  for (const auto& c : kJsonCases) {
    // Labels any failure with the frame's hex so the failing row can be found among the table
    // entries.
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(json_of(c.hex), c.json);
  }
}

TEST(ReplyJson, HidCodeRawStartsAtByteFour) {
  // Padding to 21 makes raw exactly the 17 bytes from index 4 on. touchBits comes from frame byte
  // 5 (0x11 = 17, two flags set) and gestureBits from byte 13 (0x01).
  const std::string text = json_of("00 01 85 03 00 11 00 00 00 00 00 00 00 01", 21);
  EXPECT_EQ(text,
            R"({"gestureBits":1,"gestureMusic":false,"gesturePhotograph":true,"gesturePpt":false,)"
            R"("gestureShortVideo":false,"gestureSnapFingers":false,"kind":"hidCode",)"
            R"("raw":[0,17,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0],"touchAudio":true,"touchBits":17,"touchMusic":false,)"
            R"("touchPhotograph":true,"touchPpt":false,"touchShortVideo":false})");
}

TEST(ReplyJson, SystemControlLeavesOutAbsentOptionalFields) {
  // The first 24 bytes are zeros after the "FW1" text. From byte 24 on, each byte holds its own
  // index, so a decoded value shows which offset it was read from.
  Bytes frame = hex("00 01 A0 00 46 57 31", 77);
  for (std::size_t i = 24; i < 77; ++i) frame[i] = static_cast<std::uint8_t>(i);

  const auto info_of = [&](std::size_t n) {
    // Cuts the frame to its first n bytes, so the same data shows which fields appear at each
    // length.
    return parser::parse_response(std::span(frame).first(n)).serialize().at("info");
  };
  const char* optional_keys[] = {"bloodPressure",     "bloodSugar",           "fileSystem",
                                 "gomoreSleep",       "age",                  "gender",
                                 "gomoreHeight",      "gomoreWeight",         "gomoreMaxHeartRate",
                                 "gomoreNormalHeartRate", "gomoreBloodOxygen", "bloodPressureSupport"};
  // At 64 bytes none of the twelve optional keys are present, leaving 21 fixed ones. sport is 63
  // because it reads byte 63, and hardwareVersion is empty because its bytes are all zero.
  const auto short_info = info_of(64);
  EXPECT_EQ(short_info.size(), 21u);
  for (const char* key : optional_keys) EXPECT_FALSE(short_info.contains(key)) << key;
  EXPECT_EQ(short_info.at("firmwareVersion"), "FW1");
  EXPECT_EQ(short_info.at("hardwareVersion"), "");
  EXPECT_EQ(short_info.at("hidCode").size(), 17u);
  EXPECT_EQ(short_info.at("sport"), 63);

  // At the full 77 bytes all twelve optional keys appear (21 + 12 = 33). gomoreMaxHeartRate is
  // 0x4948, which is byte 72 (0x48) and byte 73 (0x49) read little-endian.
  const auto full_info = info_of(77);
  EXPECT_EQ(full_info.size(), 33u);
  for (const char* key : optional_keys) EXPECT_TRUE(full_info.contains(key)) << key;
  EXPECT_EQ(full_info.at("gomoreMaxHeartRate"), 0x4948);

  // Cutting at 73 drops byte 73, so gomoreMaxHeartRate can't be read and is left out rather than
  // serialized as null.
  const auto info_73 = info_of(73);
  EXPECT_EQ(info_73.size(), 29u);
  EXPECT_FALSE(info_73.contains("gomoreMaxHeartRate"));

  // The top-level reply still carries cmd, sub and the whole 64-byte slice as raw, alongside info.
  const auto reply = parser::parse_response(std::span(frame).first(64)).serialize();
  EXPECT_EQ(reply.at("cmd"), 0xA0);
  EXPECT_EQ(reply.at("sub"), 0);
  EXPECT_EQ(reply.at("raw").size(), 64u);
}

TEST(ReplyJson, AlarmEntries) {
  // 44 bytes is a 4-byte header plus five 8-byte entries. The first entry's time 10 0E 00 00 is
  // 3600 little-endian and 0x7F gives weekBitmask 127. The zero padding makes the other four
  // entries all zeros.
  Bytes frame = hex("00 01 87 01 10 0E 00 00 01 02 01 7F", 44);
  const auto j = parser::parse_response(frame).serialize();
  ASSERT_EQ(j.at("alarms").size(), 5u);
  EXPECT_EQ(j.at("alarms")[0].dump(),
            R"({"onOrOff":1,"repetitiveType":1,"time":3600,"vibrationEffect":2,"weekBitmask":127})");
  EXPECT_EQ(j.at("alarms")[4].dump(),
            R"({"onOrOff":0,"repetitiveType":0,"time":0,"vibrationEffect":0,"weekBitmask":0})");
}

TEST(ReplyJson, SleepRecordResultAndReplyForms) {
  // Nearly every field gets a distinct value so a swapped field shows up in the sorted output. The
  // negative startTs and deepNumMinutes check signed output.
  GomoreSleep summary{GomoreSleepSummary{-5, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -15, 80, 1}};
  EXPECT_EQ(summary.serialize().dump(),
            R"({"deepNumMinutes":-15,"deepRatio":11,"efficiency":7,"endTs":7,"kind":"summary","latency":2,)"
            R"("lightNumMinutes":14,"lightRatio":10,"numEpochs":1,"remNumMinutes":13,"remRatio":9,"score":80,)"
            R"("sleepPeriod":6,"startTs":-5,"totalSleepTime":4,"type":1,"wakeNumMinutes":12,"wakeRatio":8,)"
            R"("wakeTimes":3,"waso":5})");
  // serialize_response swaps the kind tag for resType, which is the form nested under "data" in
  // the gomoreSleep reply rows.
  EXPECT_EQ(summary.serialize_response().at("resType"), "summary");
  EXPECT_FALSE(summary.serialize_response().contains("kind"));
  EXPECT_EQ(GomoreSleep{GomoreSleepUploadFinish{}}.serialize().dump(), R"({"kind":"dataUploadFinish"})");
  EXPECT_EQ(GomoreSleep{GomoreSleepNoData{}}.debug_string(), "NoSleepData");
}

TEST(ReplyJson, RecordSerializers) {
  EXPECT_EQ((JmCollection{1, 2, 3}).serialize().dump(), R"({"afternoon":3,"morning":2,"night":1})");
  EXPECT_EQ((HardLineInfo{1, 2, 3, 4}).serialize().dump(), R"({"current":2,"status":4,"time":3,"total":1})");
  EXPECT_EQ((HidFendaSetting{1, 2, 3, 4}).serialize().dump(), R"({"dxz":3,"nyn":4,"sh":1,"xh":2})");
  // -25536 and -56 are 40000 (9C 40) and 200 (C8) taken as signed 16- and 8-bit values. These are
  // the same numbers the gomoreUserInfo table frame yields.
  EXPECT_EQ((GomoreUserInfo{1, 2, 3, 4, -25536, -56, -1}).serialize().dump(),
            R"({"age":1,"height":3,"maximalOxygenUptake":-1,"maximumHeartRate":-25536,"normalHeartRate":-56,"sex":2,"weight":4})");
  EXPECT_EQ((FileListItem{3, 4, 5, "x.adp", {120}}).serialize().dump(),
            R"({"index":3,"name":"x.adp","raw":[120],"size":5,"total":4})");
  EXPECT_EQ((HolidaySetting{2024, {1, 2}, {}}).serialize().dump(),
            R"({"nonWeekendHolidays":[1,2],"workingDaysOnWeekends":[],"year":2024})");
}

TEST(ReplyJson, NonFiniteFloatsAreNull) {
  // An infinite or NaN temperature has no JSON number form, so celsius becomes null. The debug
  // text still prints NaN.
  ParsedResponse hot = reply::Temperature{std::numeric_limits<double>::infinity(), {}};
  EXPECT_EQ(hot.serialize().dump(), R"({"celsius":null,"kind":"temperature","raw":[]})");
  ParsedResponse nan = reply::Temperature{std::nan(""), {}};
  EXPECT_TRUE(nan.serialize().at("celsius").is_null());
  EXPECT_EQ(nan.debug_string(), "Temperature { celsius: NaN, raw: [] }");
}

// Every kind, even default-built, is tagged with its own name and starts its debug text with its
// upper-camel name.
template <std::size_t... I>
void check_every_kind(std::index_sequence<I...>) {
  (
      [] {
        // Default-builds the I-th variant alternative. This assumes ResponseKind numbers follow
        // the variant's alternative order, which the next line checks.
        ParsedResponse r{std::variant_alternative_t<I, ParsedResponse::Value>{}};
        const auto kind = static_cast<ResponseKind>(I);
        // ASSERT_EQ returns only from this lambda, so a mismatch stops checks for this kind while
        // the fold still runs the rest.
        ASSERT_EQ(r.kind(), kind);
        EXPECT_EQ(r.serialize().at("kind"), ParsedResponse::kind_name(kind));
        const std::string debug = r.debug_string();
        // rfind at position 0 returning 0 means the debug text starts with the upper-camel name
        // followed by " { ".
        EXPECT_EQ(debug.rfind(std::string(ParsedResponse::debug_name(kind)) + " { ", 0), 0u) << debug;
      }(),
      ...);
}

// If kResponseKindCount exceeded the variant's size, variant_alternative_t would fail to compile,
// so the count and the variant are tied together.
TEST(ReplyJson, EveryKindIsTagged) { check_every_kind(std::make_index_sequence<kResponseKindCount>{}); }

TEST(ReplyDebug, Texts) {
  EXPECT_EQ(parser::parse_response(hex("00 2A 12 00 65")).debug_string(),
            "Battery { type_byte: 0, raw_value: 101, percent: None, charging_state: Some(Charging) }");
  EXPECT_EQ((JmCollection{1, 2, 3}).debug_string(), "JmCollection { night: 1, morning: 2, afternoon: 3 }");
  EXPECT_EQ(ParsedResponse(reply::BtName{"a\"b\\c\n\x01"}).debug_string(),
            "BtName { text: \"a\\\"b\\\\c\\n\\u{1}\" }");
  // Absent optionals appear as None in debug text, even though JSON leaves those keys out.
  EXPECT_NE((SystemControlInfo{}).debug_string().find(", blood_pressure: None, "), std::string::npos);
}

}  // namespace
}  // namespace ring
