/*
 * Tests history::decode, which turns a history frame into a HistoryRecord. A 29-byte header
 * carries time, steps, heart rate, temperature and measure type; a zero steps, heart-rate or
 * temperature value leaves that field unset. After the header and its skipped entries comes a list
 * of items, each a length byte L followed by L bytes of type and payload, which can overwrite
 * header fields. The tests trace the list's stopping rules and the JSON and debug forms. They also
 * check that decoding ends on any input and keeps the frame as raw.
 */
#include "ring-core/src/protocol/history.h"

#include <gtest/gtest.h>

#include <string>

#include "ring-core/src/protocol/parser.h"
#include "ring-core/src/protocol/response_json.h"
#include "ring-core/tests/protocol/reply_hex.h"

namespace ring {
namespace {

using test::hex;

// A 29-byte history header: time at 12, steps at 16, heart rate at 18, temperature at 22, measure
// type at 26, skipped-entry count at 28; then `tail` (skipped entries and items).
Bytes history_frame(std::uint32_t time, std::uint16_t steps, std::uint8_t hr, std::uint16_t temp,
                    std::uint8_t measure, std::uint8_t skipped, const char* tail = "") {
  // hex pads the four given bytes with zeros up to 29, so every header field not written below is
  // zero.
  Bytes f = hex("00 07 36 01", 29);
  // Multi-byte fields are little-endian: byte 12+i takes bits 8i to 8i+7 of time.
  for (int i = 0; i < 4; ++i) f[12 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  f[16] = steps & 0xFF;
  f[17] = steps >> 8;
  f[18] = hr;
  f[22] = temp & 0xFF;
  f[23] = temp >> 8;
  f[26] = measure;
  f[28] = skipped;
  const Bytes rest = hex(tail);
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

struct Expect {
  std::uint8_t measure_type;
  std::optional<std::uint32_t> steps;
  std::optional<std::uint8_t> heart_rate;
  std::optional<double> temperature;
  std::optional<std::uint8_t> bp_high;
  std::optional<std::uint8_t> bp_low;
  std::optional<std::uint8_t> battery;
};

struct HistoryCase {
  const char* name;
  Bytes frame;
  Expect expect;
};

TEST(HistoryRecord, FramesGiveRecords) {
  const std::nullopt_t none = std::nullopt;
  // 21 items of type 4 (battery 1..21) and a 22nd that would set 99.
  std::string many;
  // Each item is 02 04 followed by i as two hex digits, giving battery items 1..21 and then 0x63 =
  // 99.
  for (int i = 1; i <= 21; ++i) many += "02 04 " + std::string(1, "0123456789ABCDEF"[i / 16]) + "0123456789ABCDEF"[i % 16] + " ";
  many += "02 04 63";

  // An item takes 1+L bytes. 03 02 10 27 is a steps item (type 2) with 0x2710 = 10000, and 03 0F
  // 50 78 sets blood pressure low to 80 from its first byte and high to 120 from its second.
  // Reading stops at L = 0, at an item whose 1+L bytes pass the end, or after 21 items. Two
  // skipped entries pass over the first four tail bytes. The temperature item's count of 2 leaves
  // room in L = 5 for one value, 6E 0E = 3694.
  const HistoryCase cases[] = {
      {"header only, nothing set", history_frame(7, 0, 0, 0, 5, 0), {5, none, none, none, none, none, none}},
      {"header values", history_frame(7, 1234, 70, 3650, 2, 0), {2, 1234, 70, 3650.0, none, none, none}},
      {"steps and blood pressure items", history_frame(7, 5, 0, 0, 1, 0, "03 02 10 27 03 0F 50 78"),
       {1, 10000, none, none, 120, 80, none}},
      {"skipped entries before the items", history_frame(7, 0, 0, 0, 1, 2, "03 02 10 27 02 04 55"),
       {1, none, none, none, none, none, 0x55}},
      {"L = 0 ends the list", history_frame(7, 0, 0, 0, 1, 0, "02 04 10 00 02 04 55 00"),
       {1, none, none, none, none, none, 0x10}},
      {"an item reaching past the end is not read", history_frame(7, 0, 0, 0, 1, 0, "02 04 10 05 04 55 56"),
       {1, none, none, none, none, none, 0x10}},
      {"L equal to the remaining bytes is not read", history_frame(7, 0, 0, 0, 1, 0, "03 04 55"),
       {1, none, none, none, none, none, none}},
      {"temperature item, count limited by L", history_frame(7, 0, 0, 100, 1, 0, "05 09 02 6E 0E 00 00"),
       {1, none, none, 3694.0, none, none, none}},
      {"temperature item with count 0 changes nothing", history_frame(7, 0, 0, 100, 1, 0, "05 09 00 6E 0E 00 00"),
       {1, none, none, 100.0, none, none, none}},
      {"measure type item, later item of a type wins", history_frame(7, 0, 0, 0, 1, 0, "02 01 09 02 01 0A 00"),
       {10, none, none, none, none, none, none}},
      {"one blood pressure value sets only the low value", history_frame(7, 0, 0, 0, 1, 0, "02 0F 50 00"),
       {1, none, none, none, none, 80, none}},
      {"a steps item without two payload bytes changes nothing", history_frame(7, 9, 0, 0, 1, 0, "02 02 10 00"),
       {1, 9, none, none, none, none, none}},
      {"other item types are read and skipped", history_frame(7, 0, 0, 0, 1, 0, "07 0D 01 00 02 00 03 00 03 0A 01 02 03 FF 01 02 02 04 07 00"),
       {1, none, none, none, none, none, 7}},
      {"only 21 items are read", history_frame(7, 0, 0, 0, 1, 0, many.c_str()),
       {1, none, none, none, none, none, 21}},
      {"skipped entries beyond the frame: no items", history_frame(7, 0, 0, 0, 1, 200, "02 04 55"),
       {1, none, none, none, none, none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every frame uses time 7, and raw must equal the whole frame including its tail.
    const HistoryRecord r = history::decode(c.frame);
    EXPECT_EQ(r.time, 7u);
    EXPECT_EQ(r.measure_type, c.expect.measure_type);
    EXPECT_EQ(r.steps, c.expect.steps);
    EXPECT_EQ(r.heart_rate, c.expect.heart_rate);
    EXPECT_EQ(r.temperature, c.expect.temperature);
    EXPECT_EQ(r.blood_pressure_high, c.expect.bp_high);
    EXPECT_EQ(r.blood_pressure_low, c.expect.bp_low);
    EXPECT_EQ(r.battery_level, c.expect.battery);
    EXPECT_EQ(r.raw, c.frame);
  }
}

// A frame one byte short of the 29-byte header gives no record from decode_if_record. The
// full-size frame keeps time 0xFFFFFFFF unchanged.
TEST(HistoryRecord, OnlyFramesOf29BytesOrMoreCarryARecord) {
  const Bytes frame = history_frame(0xFFFFFFFFu, 0, 0, 0, 3, 0);
  EXPECT_FALSE(history::decode_if_record(std::span(frame).first(28)));
  const auto r = history::decode_if_record(frame);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time, 0xFFFFFFFFu);
  // The parser gives such frames as historyRaw replies.
  EXPECT_EQ(parser::parse_response(frame).kind(), ResponseKind::HistoryRaw);
}

// JSON keys come out in alphabetical order, with unset fields as null, steps under the key step,
// and raw as a list of byte numbers.
TEST(HistoryRecord, JsonForm) {
  const Bytes frame = history_frame(1700000000, 0, 72, 0, 4, 0, "03 0F 50 78");
  EXPECT_EQ(history::decode(frame).serialize().dump(),
            R"({"batteryLevel":null,"bloodPressureHigh":120,"bloodPressureLow":80,"heartRate":72,"measureType":4,)"
            R"("raw":[0,7,54,1,0,0,0,0,0,0,0,0,0,241,83,101,0,0,72,0,0,0,0,0,0,0,4,0,0,3,15,80,120],"step":null,)"
            R"("temperature":null,"time":1700000000})");

  HistoryRecord hot;
  // A non-finite temperature serializes as null, while a finite whole number keeps its decimal
  // point.
  hot.temperature = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(hot.serialize().at("temperature").is_null());
  hot.temperature = 3694.0;
  EXPECT_EQ(hot.serialize().at("temperature").dump(), "3694.0");
  EXPECT_EQ(hot.debug_string(),
            "HistoryRecord { time: 0, measure_type: 0, steps: None, heart_rate: None, temperature: Some(3694.0), "
            "blood_pressure_high: None, blood_pressure_low: None, battery_level: None, raw: [] }");
}

// Whatever the bytes, decoding ends and keeps the frame.
TEST(HistoryRecord, AnyBytesDecode) {
  // A fixed-seed linear congruential step fills frames of 29 to 108 bytes with its top eight bits,
  // so the run is the same every time.
  std::uint32_t rng = 7;
  for (int n = 0; n < 20000; ++n) {
    Bytes f(29 + (n % 80));
    for (auto& b : f) {
      rng = rng * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(rng >> 24);
    }
    // Byte 28 is held to 0..4 so the skipped count stays small and the item lists are actually
    // walked.
    f[28] = static_cast<std::uint8_t>(n % 5);
    const HistoryRecord r = history::decode(f);
    ASSERT_EQ(r.raw, f);
  }
  // Short frames read their missing bytes as 0.
  EXPECT_EQ(history::decode({}).time, 0u);
}

}  // namespace
}  // namespace ring
