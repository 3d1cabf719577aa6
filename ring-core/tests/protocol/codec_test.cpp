/*
 * Tests that codec::encode_command turns each command request and a FrameContext into exact frame
 * bytes, compared as uppercase space-separated hex against a golden table that must cover every
 * command variant. Further tables check how wide a value each field accepts, the length limits,
 * and the argument error texts, including the order in which a request's fields are checked.
 * encode_with_context is driven through ScriptedSource, a FrameContextSource with a fixed clock, a
 * scripted UTC offset or failure and a queue of sequence numbers. The source records offset
 * queries and sequence draws, so the tests can see when the offset is asked for, how it becomes a
 * whole-hours byte and how sequence numbers are redrawn. The payload helpers and
 * local_offset_hours are also called directly.
 */
#include "ring-core/src/protocol/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ring-core/src/util/hex.h"

namespace ring {
namespace {

// "00 FD 12 00": the form the expected frames are written in.
std::string to_hex(const std::vector<std::uint8_t>& bytes) { return ring::to_hex(bytes, HexCase::Upper, ' '); }

// Builds the exact text of CommandArgError::value_out_of_range, so expected messages stay in one
// place; range_text(256, 8) gives "value 256 does not fit in a 8-bit command field".
std::string range_text(std::int64_t value, int bits) {
  return "value " + std::to_string(value) + " does not fit in a " + std::to_string(bits) + "-bit command field";
}

// Gives exactly n bytes, 'A' by default, for data whose length is what the test checks, such as
// the 15- and 16-byte serials and the loopback data.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t byte = 0x41) { return std::vector<std::uint8_t>(n, byte); }

// The context of the golden table: sequence 7, local offset +2 hours, and a time whose
// little-endian bytes read 08 07 06 05 04 03 02 01.
constexpr FrameContext kContext{0x0102030405060708ull, 7, 2};
// kContext's time written least significant byte first, as every time-carrying frame stores it; it
// is spliced into the expected frames below so each row does not repeat it.
const std::string kTime = "08 07 06 05 04 03 02 01";

// One golden case: a request and the whole frame it must encode to under kContext.
struct GoldenRow {
  CommandRequest request;
  std::string hex;
};

// Some variants appear more than once to pin an edge case; coverage is counted per variant, so
// duplicates do not help reach kCommandVariantCount.
std::vector<GoldenRow> golden_rows() {
  using namespace cmd;
  // SetHid writes its name into a fixed 20-byte field: "Mac" takes 3 bytes and 17 zero bytes pad
  // it. The 20-letter name in the next row fills the field with no padding.
  std::string seventeen_zeros;
  for (int i = 0; i < 17; ++i) seventeen_zeros += " 00";
  // Most frames start 00, the sequence (07 here), a command byte and a sub-command byte; Hello,
  // StartExercise and StopExercise do not carry the sequence. Multi-byte numbers are
  // little-endian: ReadHistory's 1700000000 is 0x6553F100, so it reads "00 F1 53 65". Alarm
  // weekday flags pack into one byte, bit i for entry i: {1,0,1} gives 05 and seven ones give 7F.
  // Some fields are adjusted: BloodPressure3B's d of 60 or -1 comes out as 32 while 20 stays 14;
  // BloodPressure3A's 0 or -5 becomes 1E.
  return {
      {QueryBattery{1}, "00 07 12 01"},
      {QueryVersion{true}, "00 07 11 00"},
      {QueryVersion{false}, "00 07 11 01"},  // the hardware version
      {TimeSub01{}, "00 07 10 01"},
      {SyncTime{}, "00 07 10 00 " + kTime + " 02"},
      {QuerySerialNumber{}, "00 07 F2 46"},
      {QueryBtName{}, "00 07 37 04"},
      {AppConnect{0x11223344}, "00 07 A0 01 " + kTime + " 02 00 44 33 22 11"},
      {AppBind{}, "00 07 A0 00 " + kTime + " 02 00"},
      {AppRefresh{5}, "00 07 A0 02 " + kTime + " 02 00 05 00 00 00"},
      {RecordingSub02{0xAB}, "00 07 71 02 AB"},
      {RecordingSub01{-1}, "00 07 71 01 FF"},
      {RecordingSub01Byte{0}, "00 07 71 01 00"},
      {RecordingSub03{}, "00 07 71 03"},
      {ListFiles{}, "00 07 36 10"},
      {DownloadFile{"a.wav"}, "00 07 36 11 61 2E 77 61 76"},
      {DeleteFile{"ab"}, "00 07 36 12 61 62"},
      {FormatFs{}, "00 07 36 13"},
      {QueryFileMemory{}, "00 07 36 14"},
      {QueryFileState{}, "00 07 36 17"},
      {DownloadAllFiles{}, "00 07 36 1A 01"},
      {QueryHidMode{}, "00 07 85 02"},
      {QueryHidCode{255}, "00 07 85 03 FF"},
      {SetHid{.touch = 4, .gesture = 0, .system = 3, .name = "Mac", .height = 1080, .width = 1920},
       "00 07 85 01 04 00 03 4D 61 63" + seventeen_zeros + " 38 04 80 07"},
      {SetHid{.touch = -1, .gesture = 1, .system = 0, .name = "ABCDEFGHIJKLMNOPQRST", .height = -1, .width = 0},
       "00 07 85 01 FF 01 00 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 FF FF 00 00"},
      {MeasureHeartRate{.a = 0x10, .b = 0x20}, "00 07 31 00 20 19 10 01 01"},
      {HeartRateSub04{}, "00 07 31 04"},
      {MeasureSpo2{0x0F}, "00 07 32 00 1E 19 0F 01"},
      {Spo2Sub06{}, "00 07 32 06"},
      {MeasureTemperature{}, "00 07 34 00 00"},
      {TemperatureSub01{}, "00 07 34 01 00"},
      {BloodPressure3B{1, 2, 3, 60, 5, 6}, "00 07 3B 00 01 64 02 03 32 05 06"},
      {BloodPressure3B{1, 2, 3, 20, 5, 6}, "00 07 3B 00 01 64 02 03 14 05 06"},
      {BloodPressure3B{1, 2, 3, -1, 5, 6}, "00 07 3B 00 01 64 02 03 32 05 06"},  // low byte 0xFF, capped
      {BloodPressure3BSub03{}, "00 07 3B 03"},
      {BloodPressure3A{0, 2, 3}, "00 07 3A 00 1E 02 03"},
      {BloodPressure3A{-5, 2, 3}, "00 07 3A 00 1E 02 03"},
      {BloodPressure3A{1, 2, 3}, "00 07 3A 00 01 02 03"},
      {BloodPressure3A{255, -1, 3}, "00 07 3A 00 FF FF 03"},
      {BloodPressure3ASub02{}, "00 07 3A 02"},
      {Command33{1, 2, 3}, "00 07 33 00 01 02 03"},
      {Command33Sub05{}, "00 07 33 05"},
      {QuerySteps{}, "00 07 35 00"},
      {StepsSub01{}, "00 07 35 01"},
      {StartSport{}, "00 07 38 01 02"},
      {StopSport{}, "00 07 38 03"},
      {SportSub02{}, "00 07 38 02"},
      {SetBreathLight{-128}, "00 07 91 00 80"},
      {SetLed{1}, "00 07 F2 3D 01"},
      {DeviceSub19{}, "00 07 F2 19"},
      {DeviceSub05{}, "00 07 F2 05"},
      {ResetDevice{}, "00 07 37 02"},
      {SetUserInfo{30, 1, -32768, 0x1234}, "00 07 37 10 1E 01 00 80 34 12"},
      {SettingsSub11{}, "00 07 37 11"},
      {SetBtName{"Ring"}, "00 07 37 03 04 52 69 6E 67"},
      {SetBtName{""}, "00 07 37 03 00"},
      {SettingsSub1D{9}, "00 07 37 1D 09"},
      {SettingsSub17{1}, "00 07 37 17 01"},
      {SettingsSub19{2}, "00 07 37 19 02"},
      {SettingsSub1B{3}, "00 07 37 1B 03"},
      {SensorSub01{}, "00 07 40 01"},
      {SensorSub04{}, "00 07 40 04"},
      {SensorSub00{}, "00 07 40 00"},
      {SensorSub07{0x0102, -2}, "00 07 40 07 02 01 FE FF"},
      {ReadHistory{3, 1700000000}, "00 07 36 03 00 F1 53 65"},
      {FileSub03{}, "00 07 36 03 00"},
      {SetAlarms{{{480, 1, 2, 1, {1, 0, 1}}, {0, 0, 0, 0, {}}}},
       "00 07 87 03 E0 01 00 00 01 02 01 05 00 00 00 00 00 00 00 00"},
      {SetAlarms{{{-1, 255, 0, 1, {1, 1, 1, 1, 1, 1, 1}}}}, "00 07 87 03 FF FF FF FF FF 00 01 7F"},
      {SetAlarms{{{0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 1}}}}, "00 07 87 03 00 00 00 00 00 00 00 40"},
      {SetAlarms{}, "00 07 87 03"},
      {Command83{-1, 2}, "00 07 83 03 FF FF FF FF 02"},
      {QueryOpenPpg{}, "00 07 37 1E"},
      {QueryOpenGyroscope{}, "00 07 37 18"},
      {QueryOpenAcceleration{}, "00 07 37 1A"},
      {QueryOpenTemperature{}, "00 07 37 1C"},
      {QuerySensorFrequency{}, "00 07 40 08"},
      {SetPpgFrequency{100}, "00 07 37 15 19 00 19 00 64 00"},
      {QueryPpgFrequency{}, "00 07 37 16"},
      {SetScheduledStartup{1, 0x01020304, 4294967295}, "00 07 38 05 01 04 03 02 01 FF FF FF FF"},
      {QueryScheduledStartup{}, "00 07 38 06"},
      {SetOpenPpgRawData{-2147483648ll}, "00 07 37 1F 00 00 00 80"},
      {QueryPpgRawData{}, "00 07 37 20"},
      {SetOpenPpgAutomaticCollection{1}, "00 07 37 21 01"},
      {QueryPpgAutomaticCollection{}, "00 07 37 22"},
      {SetJmCollection{1, 2, 3}, "00 07 37 27 01 02 03"},
      {QueryJmCollection{}, "00 07 37 28"},
      {SetCollection{0x0F}, "00 07 37 00 0F 00 00 00"},
      {QueryCollection{}, "00 07 37 01"},
      {Hello{}, "01 00"},
      // The zone comes from the request, not from the context's local offset.
      {SyncTimeZone{-5}, "00 07 10 00 " + kTime + " FB"},
      {AppBindDevice{9}, "00 07 A0 00 " + kTime + " 02 09"},
      {AppConnectDevice{1, 0x11223344}, "00 07 A0 01 " + kTime + " 02 01 44 33 22 11"},
      {AppRefreshDevice{-1, -1}, "00 07 A0 02 " + kTime + " 02 FF FF FF FF FF"},
      {SetSerial{{0x53, 0x4E, 0x31}}, "00 07 37 09 53 4E 31"},
      {SystemControl{}, "00 07 37 A0 " + kTime + " 08 00"},
      {QueryAlarmClock{}, "00 07 87 01"},
      {SetHolidaySetting{2026, {10, 11}, {}}, "00 07 87 04 EA 07 02 0A 00 0B 00 00"},
      {SetHolidaySetting{2024, {}, {0x0102, 0xFFFF}}, "00 07 87 04 E8 07 00 02 02 01 FF FF"},
      {QueryHolidaySetting{2026}, "00 07 87 05 EA 07"},
      {SetMotorParam{1, 0x0203, 4, 0x0506}, "00 07 F2 31 01 03 02 04 06 05"},
      {OpenTouchTest{}, "00 07 F2 25"},
      {CloseTouchTest{}, "00 07 F2 26"},
      {SetLaohuaModel{}, "00 07 F2 41"},
      {QueryLaohuaModel{}, "00 07 F2 42"},
      {LoopbackRate{3, {0xAA, 0xBB, 0xCC}}, "00 07 F2 3A 03 AA BB CC"},
      {LoopbackRate{0, {}}, "00 07 F2 3A 00"},
      {UploadSpeed{1, 2}, "00 07 F2 3B 01 02"},
      {OpenWifi{}, "00 07 B1 01 01"},
      {CloseWifi{}, "00 07 B1 01 00"},
      {QueryHardLine{}, "00 07 71 06 00"},
      {ClearHardLine{}, "00 07 71 07 00"},
      {SetLocalRecording{1, 60, 0x0100}, "00 07 71 05 01 3C 00 00 00 00 01 00 00"},
      {FileSub1E{2, {0xDE, 0xAD}}, "00 07 36 1E 02 DE AD"},
      {FileSub20{{0x01}}, "00 07 36 20 00 01"},
      {StartExercise{1, 2}, "00 44 38 01 01 00 01 00 00 00 02 00 00 00"},
      {StopExercise{}, "00 44 38 03"},
      {FileContent{"a.wav"}, "00 07 36 11 61 2E 77 61 76"},
      {QueryGomoreSleep{}, "00 07 36 05"},
      {SetGomoreUser{30, 1, 175, 70, 190, 60, 45}, "00 07 37 23 1E 01 AF 46 00 BE 3C 2D"},
      {SetGomoreUser{30, 1, 60, 70, 190, 60, 45}, "00 07 37 23 1E 01 64 46 00 BE 3C 2D"},
      {SetGomoreUser{30, 1, -300, 70, 190, 60, 45}, "00 07 37 23 1E 01 64 46 00 BE 3C 2D"},
      {SetGomoreUser{30, 1, 101, 70, -2, 60, 45}, "00 07 37 23 1E 01 65 46 FF FE 3C 2D"},
      {QueryGomoreUserInfo{}, "00 07 37 24"},
      {SetMotorParamBigEndian{1, 0x0203, 4, 0x0506}, "00 07 F2 31 01 02 03 04 05 06"},
      {SetHidFenda{1, 2, 3, 4}, "00 07 85 04 01 02 03 04"},
      {QueryHidFenda{}, "00 07 85 05"},
      {QueryFdMcuId{}, "00 07 F2 16"},
      {Read6AxisShimi{}, "00 07 43 00"},
      {Read3AxisShimi{}, "00 07 43 01"},
      {StopPlayShimi{}, "00 07 43 02"},
      {AccelerationShimi{}, "00 07 43 03"},
  };
}

// Every golden row must encode without error to its hex, and together the rows must cover each
// CommandRequest alternative.
TEST(EncodeCommand, GoldenFrameForEveryVariant) {
  std::set<std::size_t> covered;
  for (const auto& row : golden_rows()) {
    // Labels any failure with the command and expected hex, since one loop runs every row.
    SCOPED_TRACE(std::string(command_name(row.request)) + " -> " + row.hex);
    auto frame = codec::encode_command(row.request, kContext);
    // An ASSERT inside the loop returns from the whole test, so the first row that fails to encode
    // stops the remaining rows.
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    EXPECT_EQ(to_hex(*frame), row.hex);
    // Stores the variant index, so the set's size counts distinct alternatives and equals
    // kCommandVariantCount only if none is left out.
    covered.insert(row.request.index());
  }
  EXPECT_EQ(covered.size(), kCommandVariantCount) << "every command has a golden row";
}

// Sequence 254 or 255 must be rejected for every golden request, even Hello and StopExercise,
// whose frames never contain the sequence; 0xfd in the message is 253.
TEST(EncodeCommand, SequenceAboveTwoFiftyThreeFailsForEveryRequest) {
  for (std::uint8_t sequence : {std::uint8_t{254}, std::uint8_t{255}}) {
    for (const auto& row : golden_rows()) {
      SCOPED_TRACE(std::string(command_name(row.request)) + " with sequence " + std::to_string(sequence));
      // Only the sequence changes, so any failure comes from it and not from the time or offset.
      FrameContext context = kContext;
      context.sequence = sequence;
      auto frame = codec::encode_command(row.request, context);
      ASSERT_FALSE(frame.ok());
      EXPECT_EQ(frame.error(), CommandArgError::sequence_out_of_range());
      EXPECT_EQ(frame.error().to_string(), "random byte must be in 0x00..=0xfd");
    }
  }
  // 253 is the last number a command may carry; fixed byte strings ignore it.
  FrameContext last = kContext;
  last.sequence = 253;
  // 253 is 0xFD and shows up as the second byte; the two fixed frames below are unchanged by it.
  EXPECT_EQ(to_hex(*codec::encode_command(cmd::QueryBattery{0}, last)), "00 FD 12 00");
  EXPECT_EQ(to_hex(*codec::encode_command(cmd::StopExercise{}, last)), "00 44 38 03");
  EXPECT_EQ(to_hex(*codec::encode_command(cmd::Hello{}, last)), "01 00");
}

// An n-bit field accepts values from -2^(n-1) to 2^n - 1 and writes their low n bits, so -1 and
// 255 both give FF, -128 gives 80, and 256 or -129 fail for an 8-bit field.
TEST(EncodeCommand, FieldWidthWindows) {
  struct Case {
    CommandRequest request;
    // The expected frame; a failing row leaves it null and gives the value and width the error
    // must carry.
    const char* hex;  // nullptr: the value does not fit
    // Only read by failing rows; passing rows set it and bits to placeholders.
    std::int64_t value;
    int bits;
  };
  // The int64 extremes check that values far beyond the window are rejected rather than wrapped to
  // something that fits.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {cmd::QueryBattery{-1}, "00 07 12 FF", 0, 8},
      {cmd::QueryBattery{255}, "00 07 12 FF", 0, 8},
      {cmd::QueryBattery{-128}, "00 07 12 80", 0, 8},
      {cmd::QueryBattery{256}, nullptr, 256, 8},
      {cmd::QueryBattery{-129}, nullptr, -129, 8},
      {cmd::QueryBattery{kMin}, nullptr, kMin, 8},
      {cmd::QueryBattery{kMax}, nullptr, kMax, 8},
      {cmd::QueryHolidaySetting{-1}, "00 07 87 05 FF FF", 0, 16},
      {cmd::QueryHolidaySetting{65535}, "00 07 87 05 FF FF", 0, 16},
      {cmd::QueryHolidaySetting{-32768}, "00 07 87 05 00 80", 0, 16},
      {cmd::QueryHolidaySetting{65536}, nullptr, 65536, 16},
      {cmd::QueryHolidaySetting{-32769}, nullptr, -32769, 16},
      {cmd::SetCollection{4294967295ll}, "00 07 37 00 FF FF FF FF", 0, 32},
      {cmd::SetCollection{-1}, "00 07 37 00 FF FF FF FF", 0, 32},
      {cmd::SetCollection{-2147483648ll}, "00 07 37 00 00 00 00 80", 0, 32},
      {cmd::SetCollection{-2147483649ll}, nullptr, -2147483649ll, 32},
      {cmd::SetCollection{4294967296ll}, nullptr, 4294967296ll, 32},
      {cmd::SetCollection{kMin}, nullptr, kMin, 32},
      {cmd::SetCollection{kMax}, nullptr, kMax, 32},
  };
  for (const auto& c : cases) {
    auto frame = codec::encode_command(c.request, kContext);
    if (c.hex != nullptr) {
      ASSERT_TRUE(frame.ok()) << frame.error().to_string();
      EXPECT_EQ(to_hex(*frame), c.hex);
    } else {
      // The message is printed only if the frame was unexpectedly built, so the dereference shows
      // the bytes that came out.
      ASSERT_FALSE(frame.ok()) << to_hex(*frame);
      // The error must hold both the rejected value and the field width, not just matching text.
      EXPECT_EQ(frame.error(), CommandArgError::value_out_of_range(c.value, static_cast<std::uint8_t>(c.bits)));
      EXPECT_EQ(frame.error().to_string(), range_text(c.value, c.bits));
    }
  }
}

// Frame sizes are 4 head bytes plus payload: SetBtName adds a length byte and the name, so 255
// bytes give 260 and byte 4 is FF, while 256 fails as an 8-bit length.
TEST(EncodeCommand, LengthLimitsAtTheirEdges) {
  // A 255-byte Bluetooth name fills a 260-byte frame; one more byte no longer fits the length byte.
  auto name255 = codec::encode_command(cmd::SetBtName{std::string(255, 'n')}, kContext);
  ASSERT_TRUE(name255.ok());
  ASSERT_EQ(name255->size(), 260u);
  EXPECT_EQ((*name255)[4], 0xFF);
  EXPECT_EQ(name255->back(), 'n');
  auto name256 = codec::encode_command(cmd::SetBtName{std::string(256, 'n')}, kContext);
  ASSERT_FALSE(name256.ok());
  EXPECT_EQ(name256.error().to_string(), range_text(256, 8));

  // The serial has no length byte: 15 bytes give a 19-byte frame and 16 bytes fail on their own
  // limit check.
  auto serial15 = codec::encode_command(cmd::SetSerial{filled(15)}, kContext);
  ASSERT_TRUE(serial15.ok());
  EXPECT_EQ(serial15->size(), 4u + 15u);
  auto serial16 = codec::encode_command(cmd::SetSerial{filled(16)}, kContext);
  ASSERT_FALSE(serial16.ok());
  EXPECT_EQ(serial16.error().to_string(), "serial number must be at most 15 bytes (actual 16)");

  // LoopbackRate carries a length byte plus the data, so 255 bytes give 5 + 255.
  auto loop255 = codec::encode_command(cmd::LoopbackRate{255, filled(255)}, kContext);
  ASSERT_TRUE(loop255.ok());
  EXPECT_EQ(loop255->size(), 5u + 255u);

  // Each holiday list is a count byte followed by 16-bit entries. The frame is 4 head bytes, the
  // 2-byte year and two lists of 1 + 2·255 bytes, and byte 6 is the first count.
  std::vector<std::uint16_t> days255(255, 1);
  auto holidays255 = codec::encode_command(cmd::SetHolidaySetting{2025, days255, days255}, kContext);
  ASSERT_TRUE(holidays255.ok());
  EXPECT_EQ(holidays255->size(), 3u + 1u + 2u + 2u * (1u + 2u * 255u));
  EXPECT_EQ((*holidays255)[6], 0xFF);
}

// One failing request and the full text its error must render to.
struct ErrorRow {
  CommandRequest request;
  std::string text;
};

// Each row makes the named field and every field after it fail, so the first failure reported is
// the named field's: the rows show both that each field is checked and in which order.
std::vector<ErrorRow> error_rows() {
  using namespace cmd;
  // Texts of errors that carry no number, shared by several rows.
  const std::string serial = "serial number must be at most 15 bytes (actual 16)";
  const std::string weekday = "weekday must contain at most 7 values in 0..=1";
  const std::string holidays = "holiday index lists must contain at most 255 items";
  // A valid alarm placed first, so a later alarm's error is the one reported and alarms are shown
  // to be checked in order.
  const AlarmEntry good{0, 0, 0, 0, {1}};
  // One entry more than the 255 a holiday list may hold.
  const std::vector<std::uint16_t> days256(256, 1);
  // One byte over SetHid's 20-byte name limit.
  const std::string name21(21, 'x');
  std::string utf8_name;
  // The limit counts UTF-8 bytes, not characters, so 11 two-byte characters fail as 22 bytes.
  for (int i = 0; i < 11; ++i) utf8_name += "\xC3\xA9";  // 11 characters, 22 bytes
  // The {2} weekday lists in the first SetAlarms rows are invalid but not reported, because an
  // earlier field fails first. In the LoopbackRate rows, a negative length is reported as an
  // unsigned 64-bit value: -1 shows as 18446744073709551615.
  return {
      {QueryBattery{256}, range_text(256, 8)},
      {AppConnect{4294967296ll}, range_text(4294967296ll, 32)},
      {AppRefresh{-2147483649ll}, range_text(-2147483649ll, 32)},
      {RecordingSub01{300}, range_text(300, 8)},
      {QueryHidCode{-200}, range_text(-200, 8)},
      // SetHid: the three bytes, then the name, then height before width.
      {SetHid{256, 257, 258, name21, 65536, 65537}, range_text(256, 8)},
      {SetHid{0, 257, 258, name21, 65536, 65537}, range_text(257, 8)},
      {SetHid{0, 0, 258, name21, 65536, 65537}, range_text(258, 8)},
      {SetHid{0, 0, 0, name21, 65536, 65537},
       "HID device name must be at most 20 bytes when UTF-8 encoded (actual 21)"},
      {SetHid{0, 0, 0, utf8_name, 0, 0}, "HID device name must be at most 20 bytes when UTF-8 encoded (actual 22)"},
      {SetHid{0, 0, 0, "x", 65536, 65537}, range_text(65536, 16)},
      {SetHid{0, 0, 0, "x", 0, 65537}, range_text(65537, 16)},
      // MeasureHeartRate writes and checks `b` before `a`.
      {MeasureHeartRate{.a = 300, .b = 400}, range_text(400, 8)},
      {MeasureHeartRate{.a = 300, .b = 0}, range_text(300, 8)},
      {MeasureSpo2{256}, range_text(256, 8)},
      // BloodPressure3B checks `d` first of all, then the others in byte order.
      {BloodPressure3B{256, 257, 258, 1000, 259, 260}, range_text(1000, 8)},
      {BloodPressure3B{256, 257, 258, 0, 259, 260}, range_text(256, 8)},
      {BloodPressure3B{0, 257, 258, 0, 259, 260}, range_text(257, 8)},
      {BloodPressure3B{0, 0, 258, 0, 259, 260}, range_text(258, 8)},
      {BloodPressure3B{0, 0, 0, 0, 259, 260}, range_text(259, 8)},
      {BloodPressure3B{0, 0, 0, 0, 0, 260}, range_text(260, 8)},
      {BloodPressure3A{256, 257, 258}, range_text(256, 8)},
      {BloodPressure3A{1, 257, 258}, range_text(257, 8)},
      {BloodPressure3A{1, 0, 258}, range_text(258, 8)},
      {Command33{256, 257, 258}, range_text(256, 8)},
      {Command33{0, 257, 258}, range_text(257, 8)},
      {Command33{0, 0, 258}, range_text(258, 8)},
      {SetBreathLight{256}, range_text(256, 8)},
      {SetUserInfo{256, 257, 65536, 65537}, range_text(256, 8)},
      {SetUserInfo{0, 257, 65536, 65537}, range_text(257, 8)},
      {SetUserInfo{0, 0, 65536, 65537}, range_text(65536, 16)},
      {SetUserInfo{0, 0, 0, 65537}, range_text(65537, 16)},
      {SetBtName{std::string(300, 'n')}, range_text(300, 8)},
      {SensorSub07{65536, 65537}, range_text(65536, 16)},
      {SensorSub07{0, 65537}, range_text(65537, 16)},
      {ReadHistory{256, 4294967296ll}, range_text(256, 8)},
      {ReadHistory{0, 4294967296ll}, range_text(4294967296ll, 32)},
      // SetAlarms: per alarm the time, the three bytes, then the weekday flags; alarms in order.
      {SetAlarms{{{4294967296ll, 256, 257, 258, {2}}}}, range_text(4294967296ll, 32)},
      {SetAlarms{{{0, 256, 257, 258, {2}}}}, range_text(256, 8)},
      {SetAlarms{{{0, 0, 257, 258, {2}}}}, range_text(257, 8)},
      {SetAlarms{{{0, 0, 0, 258, {2}}}}, range_text(258, 8)},
      {SetAlarms{{{0, 0, 0, 0, {1, 0, 2}}}}, weekday},
      {SetAlarms{{{0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}}}, weekday},
      {SetAlarms{{good, {0, 0, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}}}}, weekday},
      {SetAlarms{{good, {0, 0, 300, 0, {}}, {0, 0, 0, 0, {5}}}}, range_text(300, 8)},
      {Command83{4294967296ll, 256}, range_text(4294967296ll, 32)},
      {Command83{0, 256}, range_text(256, 8)},
      {SetPpgFrequency{65536}, range_text(65536, 16)},
      {SetPpgFrequency{-32769}, range_text(-32769, 16)},
      {SetScheduledStartup{256, 4294967296ll, 4294967297ll}, range_text(256, 8)},
      {SetScheduledStartup{0, 4294967296ll, 4294967297ll}, range_text(4294967296ll, 32)},
      {SetScheduledStartup{0, 0, 4294967297ll}, range_text(4294967297ll, 32)},
      {SetOpenPpgRawData{4294967296ll}, range_text(4294967296ll, 32)},
      {SetJmCollection{256, 257, 258}, range_text(256, 8)},
      {SetJmCollection{0, 257, 258}, range_text(257, 8)},
      {SetJmCollection{0, 0, 258}, range_text(258, 8)},
      {SetCollection{-2147483649ll}, range_text(-2147483649ll, 32)},
      {SyncTimeZone{256}, range_text(256, 8)},
      {AppBindDevice{256}, range_text(256, 8)},
      {AppConnectDevice{256, 4294967296ll}, range_text(256, 8)},
      {AppConnectDevice{0, 4294967296ll}, range_text(4294967296ll, 32)},
      {AppRefreshDevice{-129, 4294967296ll}, range_text(-129, 8)},
      {AppRefreshDevice{0, -2147483649ll}, range_text(-2147483649ll, 32)},
      {SetSerial{filled(16)}, serial},
      // SetHolidaySetting checks both counts before anything else.
      {SetHolidaySetting{2025, days256, {}}, holidays},
      {SetHolidaySetting{2025, {}, days256}, holidays},
      {QueryHolidaySetting{65536}, range_text(65536, 16)},
      {SetMotorParam{256, 65536, 257, 65537}, range_text(256, 8)},
      {SetMotorParam{0, 65536, 257, 65537}, range_text(65536, 16)},
      {SetMotorParam{0, 0, 257, 65537}, range_text(257, 8)},
      {SetMotorParam{0, 0, 0, 65537}, range_text(65537, 16)},
      // LoopbackRate: the length must match the data first, then fit its byte.
      {LoopbackRate{2, filled(3)}, "loopback length 2 does not match data length 3"},
      {LoopbackRate{-1, {}}, "loopback length 18446744073709551615 does not match data length 0"},
      {LoopbackRate{-5, filled(2)}, "loopback length 18446744073709551615 does not match data length 2"},
      {LoopbackRate{300, filled(3)}, "loopback length 300 does not match data length 3"},
      {LoopbackRate{256, filled(256)}, range_text(256, 8)},
      {UploadSpeed{256, 257}, range_text(256, 8)},
      {UploadSpeed{0, 257}, range_text(257, 8)},
      {SetLocalRecording{0, 4294967296ll, 4294967297ll}, range_text(4294967296ll, 32)},
      {SetLocalRecording{0, 0, 4294967297ll}, range_text(4294967297ll, 32)},
      {FileSub1E{256, {}}, range_text(256, 8)},
      {StartExercise{4294967296ll, 4294967297ll}, range_text(4294967296ll, 32)},
      {StartExercise{0, 4294967297ll}, range_text(4294967297ll, 32)},
      {SetGomoreUser{256, 257, 300, 258, 65536, 259, 260}, range_text(256, 8)},
      {SetGomoreUser{0, 257, 300, 258, 65536, 259, 260}, range_text(257, 8)},
      {SetGomoreUser{0, 0, 300, 258, 65536, 259, 260}, range_text(300, 8)},
      {SetGomoreUser{0, 0, 256, 0, 0, 0, 0}, range_text(256, 8)},
      {SetGomoreUser{0, 0, 100, 258, 65536, 259, 260}, range_text(258, 8)},
      {SetGomoreUser{0, 0, 100, 0, 65536, 259, 260}, range_text(65536, 16)},
      {SetGomoreUser{0, 0, 100, 0, 0, 259, 260}, range_text(259, 8)},
      {SetGomoreUser{0, 0, 100, 0, 0, 0, 260}, range_text(260, 8)},
      {SetMotorParamBigEndian{256, 65536, 257, 65537}, range_text(256, 8)},
      {SetMotorParamBigEndian{0, 65536, 257, 65537}, range_text(65536, 16)},
      {SetMotorParamBigEndian{0, 0, 257, 65537}, range_text(257, 8)},
      {SetMotorParamBigEndian{0, 0, 0, 65537}, range_text(65537, 16)},
      {SetHidFenda{256, 257, 258, 259}, range_text(256, 8)},
      {SetHidFenda{0, 257, 258, 259}, range_text(257, 8)},
      {SetHidFenda{0, 0, 258, 259}, range_text(258, 8)},
      {SetHidFenda{0, 0, 0, 259}, range_text(259, 8)},
  };
}

// Each error row must fail with exactly its text, and that error must convert to a RingError of
// kind InvalidArgument.
TEST(EncodeCommand, ArgumentErrorsWithTheirTexts) {
  for (const auto& row : error_rows()) {
    SCOPED_TRACE(std::string(command_name(row.request)) + ": " + row.text);
    auto frame = codec::encode_command(row.request, kContext);
    ASSERT_FALSE(frame.ok()) << to_hex(*frame);
    EXPECT_EQ(frame.error().to_string(), row.text);
    // Wrapping the codec's argument error in RingError must classify it as an invalid argument.
    EXPECT_EQ(RingError(frame.error()).kind(), RingErrorKind::InvalidArgument);
  }
}

// Checks the error values and their fields, not only their rendered texts.
TEST(EncodeCommand, ErrorVariantsCarryTheirFields) {
  auto loopback = codec::encode_command(cmd::LoopbackRate{-1, filled(4)}, kContext);
  ASSERT_FALSE(loopback.ok());
  EXPECT_EQ(loopback.error(),
            CommandArgError::loopback_length_mismatch(std::numeric_limits<std::uint64_t>::max(), 4));
  auto hid = codec::encode_command(cmd::SetHid{0, 0, 0, std::string(25, 'h'), 0, 0}, kContext);
  ASSERT_FALSE(hid.ok());
  EXPECT_EQ(hid.error(), CommandArgError::hid_name_too_long(25));
  // Field a of the HID error holds the 20-byte limit, while the constructor takes the actual
  // length 25.
  EXPECT_EQ(hid.error().a, 20u);
  auto serial = codec::encode_command(cmd::SetSerial{filled(40)}, kContext);
  ASSERT_FALSE(serial.ok());
  EXPECT_EQ(serial.error(), CommandArgError::serial_too_long(40));
}

// time_payload is a 00 byte, the 8 time bytes little-endian and the zone as a signed byte (-5 is
// FB): 10 bytes. app_session_payload puts its first argument in place of that 00, adds one more
// byte after the zone, and then the optional value as 32 bits: 11 bytes without it, 15 with it.
TEST(CodecPayloads, TimeAndAppSession) {
  EXPECT_EQ(to_hex(codec::time_payload(0x0102030405060708ull, -5)), "00 " + kTime + " FB");
  EXPECT_EQ(to_hex(codec::time_payload(0, 0)), "00 00 00 00 00 00 00 00 00 00");

  auto without_value = codec::app_session_payload(0x00, 0x0102030405060708ull, 9, 0x42, std::nullopt);
  ASSERT_TRUE(without_value.ok());
  EXPECT_EQ(to_hex(*without_value), "00 " + kTime + " 09 42");
  EXPECT_EQ(without_value->size(), 11u);

  auto with_value = codec::app_session_payload(0x02, 0x0102030405060708ull, -1, 0x00, 4294967295ll);
  ASSERT_TRUE(with_value.ok());
  EXPECT_EQ(to_hex(*with_value), "02 " + kTime + " FF 00 FF FF FF FF");
  EXPECT_EQ(with_value->size(), 15u);

  // The optional value follows the same 32-bit window as command fields: -2147483649 is one below
  // it.
  auto too_wide = codec::app_session_payload(0x01, 0, 0, 0, -2147483649ll);
  ASSERT_FALSE(too_wide.ok());
  EXPECT_EQ(too_wide.error(), CommandArgError::value_out_of_range(-2147483649ll, 32));
}

// command_name returns the variant's kName, which is usable at compile time as the static_assert
// shows. Among the golden rows, only these seven commands take the local offset; SyncTimeZone and
// the others are not among them.
TEST(CommandRequestNames, NamesAndLocalOffsetCommands) {
  EXPECT_EQ(command_name(cmd::QueryBattery{}), "QueryBattery");
  EXPECT_EQ(command_name(cmd::AccelerationShimi{}), "AccelerationShimi");
  static_assert(cmd::SetHolidaySetting::kName == "SetHolidaySetting");

  std::set<std::string_view> with_offset;
  for (const auto& row : golden_rows()) {
    if (carries_local_offset(row.request)) with_offset.insert(command_name(row.request));
  }
  EXPECT_EQ(with_offset, (std::set<std::string_view>{"SyncTime", "AppConnect", "AppBind", "AppRefresh",
                                                     "AppBindDevice", "AppConnectDevice", "AppRefreshDevice"}));
}

// A scripted source: a fixed clock, a scripted offset (or failure) and a queue of sequence numbers.
class ScriptedSource final : public FrameContextSource {
 public:
  // Its little-endian bytes equal kTime, so frames stamped from this clock can reuse the golden
  // hex.
  std::uint64_t time = 0x0102030405060708ull;
  // Minutes east of UTC returned by each successful conversion.
  std::int32_t offset = 0;
  std::optional<std::string> offset_failure;  // when set, the conversion fails with this text
  // Consumed front first, one number per draw.
  std::deque<std::uint8_t> sequences;
  // Every time passed to utc_offset_minutes, kept even when the conversion fails, so tests can see
  // whether and for which time the offset was asked.
  std::vector<std::uint64_t> offset_queries;
  // Counts every draw, including those after the queue is empty.
  int sequence_draws = 0;

  std::uint64_t now() override { return time; }
  // The query is recorded before the failure check, so failed conversions still show up in
  // offset_queries.
  Result<std::int32_t, std::string> utc_offset_minutes(std::uint64_t time_ms) override {
    offset_queries.push_back(time_ms);
    if (offset_failure) return Err{*offset_failure};
    return offset;
  }
  std::uint8_t next_sequence() override {
    ++sequence_draws;
    // An empty queue gives 0, so tests that script no sequences still get a valid number.
    if (sequences.empty()) return 0;
    const std::uint8_t n = sequences.front();
    sequences.pop_front();
    return n;
  }
};

// An offset of -300 minutes is -5 hours, written as FB; the drawn 9 is the second byte. The offset
// is asked once, for the same time the clock supplied to the frame.
TEST(EncodeWithContext, StampsTimeOffsetAndSequence) {
  ScriptedSource source;
  source.offset = -300;
  source.sequences = {9};
  auto frame = codec::encode_with_context(source, cmd::SyncTime{});
  ASSERT_TRUE(frame.ok()) << frame.error().to_string();
  EXPECT_EQ(to_hex(*frame), "00 09 10 00 " + kTime + " FB");
  EXPECT_EQ(source.offset_queries, std::vector<std::uint64_t>{source.time});
}

TEST(EncodeWithContext, EveryOffsetCommandCarriesTheLocalHours) {
  const CommandRequest requests[] = {cmd::SyncTime{},     cmd::AppConnect{0},          cmd::AppBind{},
                                     cmd::AppRefresh{0},  cmd::AppBindDevice{0},       cmd::AppConnectDevice{0, 0},
                                     cmd::AppRefreshDevice{0, 0}};
  for (const auto& request : requests) {
    SCOPED_TRACE(std::string(command_name(request)));
    ScriptedSource source;
    // 540 minutes is exactly 9 hours, so byte 12 must be 09 for each of the seven offset-carrying
    // commands.
    source.offset = 540;
    auto frame = codec::encode_with_context(source, request);
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    // Head (3), sub-command (1), time (8): the hours byte follows.
    ASSERT_GT(frame->size(), 12u);
    EXPECT_EQ((*frame)[12], 0x09);
  }
}

// Offsets that are not whole hours, such as 330 minutes (5.5 hours) or -570, are InvalidArgument.
// Failures from the source pass through as Internal with their text unchanged. An offset too large
// for the signed hours byte is also Internal.
TEST(EncodeWithContext, OffsetFailures) {
  struct Case {
    std::int32_t offset;
    std::optional<std::string> failure;
    RingErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {330, std::nullopt, RingErrorKind::InvalidArgument,
       "the device timezone byte only encodes whole hours; local UTC offset 330 minutes cannot be sent without loss"},
      {-570, std::nullopt, RingErrorKind::InvalidArgument,
       "the device timezone byte only encodes whole hours; local UTC offset -570 minutes cannot be sent without "
       "loss"},
      {0, "cannot compute local UTC offset for the target time", RingErrorKind::Internal,
       "cannot compute local UTC offset for the target time"},
      {0, "zone database missing", RingErrorKind::Internal, "zone database missing"},
      // An offset of 200 hours cannot be held by the signed hours byte: never truncated.
      {200 * 60, std::nullopt, RingErrorKind::Internal, "cannot compute local UTC offset for the target time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Two commands from the offset-carrying set check that both take the same path.
    for (const CommandRequest& request : {CommandRequest{cmd::SyncTime{}}, CommandRequest{cmd::AppConnect{0}}}) {
      ScriptedSource source;
      source.offset = c.offset;
      source.offset_failure = c.failure;
      auto frame = codec::encode_with_context(source, request);
      ASSERT_FALSE(frame.ok());
      // Offset errors come back as failures even when their kind is InvalidArgument, unlike the
      // argument errors of the request checked further on.
      EXPECT_TRUE(frame.error().is_failure());
      EXPECT_EQ(frame.error().kind(), c.kind);
      EXPECT_EQ(frame.error().to_string(), c.text);
    }
    // Commands without the local offset never ask for it.
    ScriptedSource source;
    source.offset = c.offset;
    source.offset_failure = c.failure;
    // SyncTimeZone carries its own zone, so it succeeds even with an invalid or failing source and
    // never queries it.
    auto zone = codec::encode_with_context(source, cmd::SyncTimeZone{1});
    ASSERT_TRUE(zone.ok());
    EXPECT_TRUE(source.offset_queries.empty());
  }

  ScriptedSource hours;
  // 127 hours is the largest whole-hours offset the signed byte holds, written as 7F.
  hours.offset = 127 * 60;
  auto far_east = codec::encode_with_context(hours, cmd::SyncTime{});
  ASSERT_TRUE(far_east.ok());
  EXPECT_EQ(far_east->back(), 0x7F);
}

// For QueryBattery a drawn 42 is discarded and another drawn: 42, 42, 17 uses three draws and
// sends 17, which is 0x11.
TEST(EncodeWithContext, BatteryQueryNeverUsesFortyTwo) {
  ScriptedSource source;
  source.sequences = {42, 42, 17};
  auto battery = codec::encode_with_context(source, cmd::QueryBattery{0});
  ASSERT_TRUE(battery.ok());
  EXPECT_EQ(to_hex(*battery), "00 11 12 00");
  EXPECT_EQ(source.sequence_draws, 3);

  // Any other command may leave with 42.
  source.sequences = {42};
  // QueryVersion keeps the drawn 42, shown as 2A.
  auto version = codec::encode_with_context(source, cmd::QueryVersion{true});
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(to_hex(*version), "00 2A 11 00");
}

// A drawn 254 or 255 is not redrawn: it fails as an argument error with sequence_out_of_range,
// even for requests whose frame omits the sequence.
TEST(EncodeWithContext, ErrorsFromTheSourceAndTheRequest) {
  for (std::uint8_t sequence : {std::uint8_t{254}, std::uint8_t{255}}) {
    for (const CommandRequest& request :
         {CommandRequest{cmd::QueryBattery{0}}, CommandRequest{cmd::Hello{}}, CommandRequest{cmd::StopExercise{}}}) {
      ScriptedSource source;
      source.sequences = {sequence};
      auto frame = codec::encode_with_context(source, request);
      ASSERT_FALSE(frame.ok());
      ASSERT_TRUE(frame.error().is_argument());
      EXPECT_EQ(*frame.error().as_argument(), CommandArgError::sequence_out_of_range());
      EXPECT_EQ(frame.error().kind(), RingErrorKind::InvalidArgument);
    }
  }

  ScriptedSource source;
  source.sequences = {3};
  // A bad request argument is reported as an argument error through the same path as a bad
  // sequence.
  auto frame = codec::encode_with_context(source, cmd::LoopbackRate{2, filled(3)});
  ASSERT_FALSE(frame.ok());
  ASSERT_TRUE(frame.error().is_argument());
  EXPECT_EQ(frame.error().to_string(), "loopback length 2 does not match data length 3");
}

// local_offset_hours converts the source's minutes for the time it is given: -300 becomes -5, and
// the query records 1234, not the clock value.
TEST(LocalOffsetHours, WholeHoursOnly) {
  ScriptedSource source;
  source.offset = -300;
  auto west = codec::local_offset_hours(source, 1234);
  ASSERT_TRUE(west.ok());
  EXPECT_EQ(*west, -5);
  EXPECT_EQ(source.offset_queries, std::vector<std::uint64_t>{1234});

  // 45 minutes is not a whole hour and is refused as InvalidArgument rather than rounded.
  source.offset = 45;
  auto partial = codec::local_offset_hours(source, 0);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().kind(), RingErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace ring
