/*
 * Table-driven tests of parser::parse_response, which turns one frame into a ParsedResponse of
 * some ResponseKind. Byte 2 of the frame is the command and byte 3 the sub-command. Each kind has
 * a minimum length or its own checks. A frame that fails them becomes Unknown, or an
 * acknowledgement kind of the same command, and keeps its bytes. Separate tests trace field
 * offsets of the larger replies, random frames of every command, deep copying of replies,
 * alloc_bytes and the kind names.
 */
#include "ring-core/src/protocol/parser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ring-core/src/protocol/response_json.h"
#include "ring-core/tests/protocol/reply_hex.h"

namespace ring {
namespace {

using test::hex;

ParsedResponse parse(const Bytes& frame) { return parser::parse_response(frame); }

// One frame and what it must become. `pad_to` fills the frame with zeros up to that length;
// `debug` (the debug text, which shows every field) is checked when given.
struct Case {
  // Frame bytes as space-separated hex; the empty string gives an empty frame.
  const char* hex;
  // Zero leaves the frame as written, since padding only fills up to the given length. Rows near a
  // minimum give the length on both sides, such as 63 and 64.
  std::size_t pad_to;
  ResponseKind kind;
  // Null skips the debug comparison and checks the kind only.
  const char* debug;
};

// Each row fixes one decision of the parser. A frame one byte below a kind's minimum shows that
// command's fall-back: Unknown for most commands, but SystemAck for 0x37, Audio for 0x71, Sensor
// for 0x40, CustomAck for 0xF2 and AppAck for 0xA0. Fields are little-endian. For example, 00 07
// 34 00 00 39 0E reads 0x0E39 = 3641 hundredths, shown as 36.41. PpgRawData's 01 02 03 04 reads
// 0x04030201 = 67305985.
const Case kCases[] = {
    // battery: percent, charging states, values out of range, subs, minimum length
    {"00 2A 12 00 64", 0, ResponseKind::Battery,
     "Battery { type_byte: 0, raw_value: 100, percent: Some(100), charging_state: None }"},
    {"00 2A 12 00 65", 0, ResponseKind::Battery,
     "Battery { type_byte: 0, raw_value: 101, percent: None, charging_state: Some(Charging) }"},
    {"00 2A 12 00 66", 0, ResponseKind::Battery,
     "Battery { type_byte: 0, raw_value: 102, percent: None, charging_state: Some(Full) }"},
    {"00 2A 12 00 67", 0, ResponseKind::Unknown, "Unknown { cmd: 18, raw: [0, 42, 18, 0, 103] }"},
    {"00 2A 12 01 00", 0, ResponseKind::Battery,
     "Battery { type_byte: 1, raw_value: 0, percent: None, charging_state: Some(NotCharging) }"},
    {"00 2A 12 01 02", 0, ResponseKind::Battery,
     "Battery { type_byte: 1, raw_value: 2, percent: None, charging_state: Some(Full) }"},
    {"00 2A 12 01 03", 0, ResponseKind::Unknown, nullptr},
    {"00 2A 12 02 32", 0, ResponseKind::Battery,
     "Battery { type_byte: 2, raw_value: 50, percent: Some(50), charging_state: None }"},
    {"00 2A 12 02 65", 0, ResponseKind::Unknown, nullptr},
    {"00 2A 12 03 10", 0, ResponseKind::Unknown, nullptr},
    {"00 2A 12 00", 0, ResponseKind::Unknown, "Unknown { cmd: 18, raw: [0, 42, 18, 0] }"},
    // version: text filtered and trimmed; sub 0 or 1 only
    {"00 01 11 00 20 56 31 2E 30 0A 20", 0, ResponseKind::Version,
     "Version { text: \"V1.0\", sub: 0, raw: [0, 1, 17, 0, 32, 86, 49, 46, 48, 10, 32] }"},
    {"00 01 11 01", 0, ResponseKind::Version, "Version { text: \"\", sub: 1, raw: [0, 1, 17, 1] }"},
    {"00 01 11 02 41", 0, ResponseKind::Unknown, nullptr},
    {"00 01 10 05 01 02", 0, ResponseKind::Time, "Time { payload: [5, 1, 2] }"},
    // serial number
    {"00 01 F2 46 20 41 42 43 00", 0, ResponseKind::Sn, "Sn { text: \"ABC\" }"},
    {"00 01 F2 46", 0, ResponseKind::Sn, "Sn { text: \"\" }"},
    // Bluetooth name: length byte, bounds, UTF-8
    {"00 01 37 04 03 52 69 6E FF", 0, ResponseKind::BtName, "BtName { text: \"Rin\" }"},
    {"00 01 37 04 02 C3 A9", 0, ResponseKind::BtName, "BtName { text: \"\xC3\xA9\" }"},
    {"00 01 37 04 00", 0, ResponseKind::BtName, "BtName { text: \"\" }"},
    {"00 01 37 04 02 C3 28", 0, ResponseKind::Unknown, nullptr},
    {"00 01 37 04 03 52 69", 0, ResponseKind::Unknown, nullptr},
    {"00 01 37 04", 0, ResponseKind::Unknown, nullptr},
    {"00 01 37 04 15", 30, ResponseKind::Unknown, nullptr},
    {"00 01 37 04 14 41", 25, ResponseKind::BtName, nullptr},
    // acknowledgements of 0x37 and their fall-back below the minimum
    {"00 01 37 03 01", 0, ResponseKind::BtNameAck, "BtNameAck { ok: true, raw: [0, 1, 55, 3, 1] }"},
    {"00 01 37 03 02", 0, ResponseKind::BtNameAck, "BtNameAck { ok: false, raw: [0, 1, 55, 3, 2] }"},
    {"00 01 37 03", 0, ResponseKind::SystemAck, "SystemAck { sub: 3, payload: [3] }"},
    {"00 01 37 18 01", 0, ResponseKind::CollectionSwitch,
     "CollectionSwitch { sub: 24, open: true, raw: [0, 1, 55, 24, 1] }"},
    {"00 01 37 1A 00", 0, ResponseKind::CollectionSwitch, nullptr},
    {"00 01 37 1C 01", 0, ResponseKind::CollectionSwitch, nullptr},
    {"00 01 37 1E 01", 0, ResponseKind::CollectionSwitch, nullptr},
    {"00 01 37 22 01", 0, ResponseKind::CollectionSwitch, nullptr},
    {"00 01 37 22", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 00 01", 0, ResponseKind::CollectionAck,
     "CollectionAck { cmd: 55, sub: 0, ok: true, raw: [0, 1, 55, 0, 1] }"},
    {"00 01 37 15 00", 0, ResponseKind::CollectionAck, nullptr},
    {"00 01 37 1F 01", 0, ResponseKind::CollectionAck, nullptr},
    {"00 01 37 21 01", 0, ResponseKind::CollectionAck, nullptr},
    {"00 01 37 21", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 16 00 00 00 00 19 00", 0, ResponseKind::PpgFrequency,
     "PpgFrequency { frequency: 25, raw: [0, 1, 55, 22, 0, 0, 0, 0, 25, 0] }"},
    {"00 01 37 16 00 00 00 00 19", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 20 01 02 03 04", 0, ResponseKind::PpgRawData,
     "PpgRawData { value: 67305985, raw: [0, 1, 55, 32, 1, 2, 3, 4] }"},
    {"00 01 37 20 01 02 03", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 27 01 02 03", 0, ResponseKind::JmCollection,
     "JmCollection { sub: 39, night: 1, morning: 2, afternoon: 3, raw: [0, 1, 55, 39, 1, 2, 3] }"},
    {"00 01 37 28 01 02 03", 0, ResponseKind::JmCollection, nullptr},
    {"00 01 37 28 01 02", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 01 0F 00 00 01", 0, ResponseKind::CollectionBitmap,
     "CollectionBitmap { bitmap: 16777231, bytes: [15, 0, 0, 1], raw: [0, 1, 55, 1, 15, 0, 0, 1] }"},
    {"00 01 37 01 0F 00 00", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 A0", 64, ResponseKind::SystemControl, nullptr},
    {"00 01 37 A0", 63, ResponseKind::SystemAck, nullptr},
    {"00 01 37 09 01", 0, ResponseKind::SerialAck, "SerialAck { ok: true, raw: [0, 1, 55, 9, 1] }"},
    {"00 01 37 09", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 23 00", 0, ResponseKind::GomoreUserAck, "GomoreUserAck { ok: true, raw: [0, 1, 55, 35, 0] }"},
    {"00 01 37 23 01", 0, ResponseKind::GomoreUserAck, "GomoreUserAck { ok: false, raw: [0, 1, 55, 35, 1] }"},
    {"00 01 37 23", 0, ResponseKind::GomoreUserAck, "GomoreUserAck { ok: true, raw: [0, 1, 55, 35] }"},  // no status byte
    {"00 01 37 24 1E 01 AF 46 9C 40 C8 32", 0, ResponseKind::GomoreUserInfo,
     "GomoreUserInfo { info: GomoreUserInfo { age: 30, sex: 1, height: 175, weight: 70, maximum_heart_rate: "
     "-25536, normal_heart_rate: -56, maximal_oxygen_uptake: 50 }, raw: [0, 1, 55, 36, 30, 1, 175, 70, 156, 64, "
     "200, 50] }"},
    {"00 01 37 24 1E 01 AF 46 9C 40 C8", 0, ResponseKind::SystemAck, nullptr},
    {"00 01 37 99 01", 0, ResponseKind::SystemAck, "SystemAck { sub: 153, payload: [153, 1] }"},
    // HID replies (fall-back: unknown)
    {"00 01 85 01 01", 0, ResponseKind::HidAck, "HidAck { ok: true, raw: [0, 1, 133, 1, 1] }"},
    {"00 01 85 01", 0, ResponseKind::Unknown, nullptr},
    {"00 01 85 02 01 02 03", 0, ResponseKind::HidMode,
     "HidMode { touch: 1, gesture: 2, system: 3, raw: [0, 1, 133, 2, 1, 2, 3] }"},
    {"00 01 85 02 01 02", 0, ResponseKind::Unknown, nullptr},
    {"00 01 85 03 00 15 00 00 00 00 00 00 00 0A", 21, ResponseKind::HidCode,
     "HidCode { raw: [0, 21, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0], touch_bits: Some(21), "
     "gesture_bits: Some(10), touch_photograph: Some(true), touch_short_video: Some(false), touch_music: "
     "Some(true), touch_ppt: Some(false), touch_audio: Some(true), gesture_photograph: Some(false), "
     "gesture_short_video: Some(true), gesture_music: Some(false), gesture_ppt: Some(true), "
     "gesture_snap_fingers: Some(false) }"},
    {"00 01 85 03", 20, ResponseKind::Unknown, nullptr},
    {"00 01 85 04 01", 0, ResponseKind::HidFendaAck, "HidFendaAck { ok: true, raw: [0, 1, 133, 4, 1] }"},
    {"00 01 85 04", 0, ResponseKind::Unknown, nullptr},
    {"00 01 85 05 01 02 03 04", 0, ResponseKind::HidFendaSetting,
     "HidFendaSetting { setting: HidFendaSetting { sh: 1, xh: 2, dxz: 3, nyn: 4 }, raw: [0, 1, 133, 5, 1, 2, 3, "
     "4] }"},
    {"00 01 85 05 01 02 03", 0, ResponseKind::Unknown, nullptr},
    {"00 01 85 06 01", 0, ResponseKind::Unknown, nullptr},
    // keys
    {"00 01 61 00 07", 0, ResponseKind::Key, "Key { key_code: 7, raw: [0, 1, 97, 0, 7] }"},
    {"00 01 61 00", 0, ResponseKind::Unknown, nullptr},
    {"00 01 61 01 07", 0, ResponseKind::Unknown, nullptr},
    // 0x36: file, file list, history, sleep
    {"00 01 36 11 AA", 0, ResponseKind::File, "File { sub: 17, payload: [17, 170] }"},
    {"00 01 36 10 00 00 00 00", 16, ResponseKind::FileList, "FileList { form: Empty }"},
    {"00 01 36 01 AA", 0, ResponseKind::HistoryRaw, "HistoryRaw { payload: [1, 170] }"},
    {"00 01 36 0F", 0, ResponseKind::HistoryRaw, "HistoryRaw { payload: [15] }"},
    {"00 01 36 05 02", 0, ResponseKind::GomoreSleep, "GomoreSleep { data: NoSleepData, raw: [0, 1, 54, 5, 2] }"},
    {"00 01 36 05 03", 0, ResponseKind::GomoreSleep,
     "GomoreSleep { data: DataUploadFinish, raw: [0, 1, 54, 5, 3] }"},
    {"00 01 36 05 04", 0, ResponseKind::Unknown, nullptr},
    {"00 01 36 05", 0, ResponseKind::Unknown, nullptr},
    {"00 01 36 05 00", 44, ResponseKind::Unknown, nullptr},
    {"00 01 36 05 00", 45, ResponseKind::GomoreSleep, nullptr},
    {"00 01 36 05 01", 15, ResponseKind::Unknown, nullptr},
    // 0x71: audio and its fall-back for short frames of subs 5, 6, 7
    {"00 01 71 01 02 00", 0, ResponseKind::Audio, "Audio { sub: 1, payload: [1, 2, 0] }"},
    {"00 01 71 06", 17, ResponseKind::HardLine, nullptr},
    {"00 01 71 06", 16, ResponseKind::Audio, nullptr},
    {"00 01 71 07 00", 0, ResponseKind::HardLineClear, "HardLineClear { ok: true, raw: [0, 1, 113, 7, 0] }"},
    {"00 01 71 07 01", 0, ResponseKind::HardLineClear, "HardLineClear { ok: false, raw: [0, 1, 113, 7, 1] }"},
    {"00 01 71 07", 0, ResponseKind::Audio, "Audio { sub: 7, payload: [7] }"},
    {"00 01 71 05 01", 0, ResponseKind::LocalRecording, "LocalRecording { ok: true, raw: [0, 1, 113, 5, 1] }"},
    {"00 01 71 05", 0, ResponseKind::Audio, nullptr},
    // health readings
    {"00 01 31 00 03 48", 0, ResponseKind::HeartRate, "HeartRate { bpm: 72, raw: [0, 1, 49, 0, 3, 72] }"},
    {"00 01 31 00 02 48", 0, ResponseKind::Unknown, nullptr},
    {"00 01 31 00 03", 0, ResponseKind::Unknown, nullptr},
    {"00 01 31 01 03 48", 0, ResponseKind::Unknown, nullptr},
    {"00 01 32 00 03 00 62", 0, ResponseKind::Spo2, "Spo2 { percent: 98, raw: [0, 1, 50, 0, 3, 0, 98] }"},
    {"00 01 32 00 03 00", 0, ResponseKind::Unknown, nullptr},
    {"00 07 34 00 00 39 0E", 0, ResponseKind::Temperature,
     "Temperature { celsius: 36.41, raw: [0, 7, 52, 0, 0, 57, 14] }"},
    {"00 07 34 05 01 00 0E", 0, ResponseKind::Temperature,
     "Temperature { celsius: 35.84, raw: [0, 7, 52, 5, 1, 0, 14] }"},
    {"00 07 34 00 02 39 0E", 0, ResponseKind::Unknown, nullptr},
    {"00 07 34 00 00 39", 0, ResponseKind::Unknown, nullptr},
    {"00 01 3A 00 03 00 78 50", 0, ResponseKind::BloodPressure,
     "BloodPressure { systolic: 120, diastolic: 80, raw: [0, 1, 58, 0, 3, 0, 120, 80] }"},
    {"00 01 3B 00 03 00 78 50", 0, ResponseKind::BloodPressure, nullptr},
    {"00 01 3E 00 03 00 78 50", 0, ResponseKind::BloodPressure, nullptr},
    {"00 01 3A 00 03 00 78", 0, ResponseKind::Unknown, nullptr},
    {"00 01 3A 01 03 00 78 50", 0, ResponseKind::Unknown, nullptr},
    {"00 01 3A 00 02 00 78 50", 0, ResponseKind::Unknown, nullptr},
    {"00 07 35 10 27 00 00", 0, ResponseKind::Step,
     "Step { steps: 10000, calories: 0, distance: 0, raw: [0, 7, 53, 16, 39, 0, 0] }"},
    {"00 07 35 10 27 00", 0, ResponseKind::Unknown, nullptr},
    // sensors
    {"00 01 40 01 02 FF FF 09", 0, ResponseKind::Sensor, "Sensor { samples: [513, -1], raw: [0, 1, 64, 1, 2, 255, 255, 9] }"},
    {"00 01 40 05", 0, ResponseKind::Sensor, "Sensor { samples: [], raw: [0, 1, 64, 5] }"},
    {"00 01 40 08 10 00 20 00", 0, ResponseKind::SensorFrequency,
     "SensorFrequency { acc: 16, gyro: 32, raw: [0, 1, 64, 8, 16, 0, 32, 0] }"},
    {"00 01 40 08 10 00 20", 0, ResponseKind::Sensor, nullptr},
    // 0x38 (fall-back: unknown)
    {"00 01 38 01 05", 0, ResponseKind::Sport, "Sport { sub: 1, raw: [0, 1, 56, 1, 5] }"},
    {"00 01 38 05 01", 0, ResponseKind::CollectionAck,
     "CollectionAck { cmd: 56, sub: 5, ok: true, raw: [0, 1, 56, 5, 1] }"},
    {"00 01 38 05", 0, ResponseKind::Unknown, nullptr},
    {"00 01 38 06 02 01 00 00 00 FF FF FF FF", 0, ResponseKind::ScheduledStartup,
     "ScheduledStartup { model: 2, start_time: 1, end_time: 4294967295, raw: [0, 1, 56, 6, 2, 1, 0, 0, 0, 255, "
     "255, 255, 255] }"},
    {"00 01 38 06 02 01 00 00 00 FF FF FF", 0, ResponseKind::Unknown, nullptr},
    // 0x87: alarms and holidays
    {"00 01 87 02 09", 0, ResponseKind::Alarm, "Alarm { raw: [0, 1, 135, 2, 9] }"},
    {"00 01 87 01 05", 0, ResponseKind::Alarm, nullptr},
    {"00 01 87 01", 0, ResponseKind::Alarm, nullptr},
    {"00 01 87 01 00", 0, ResponseKind::AlarmClock, "AlarmClock { alarms: None, raw: [0, 1, 135, 1, 0] }"},
    {"00 01 87 01 00", 44, ResponseKind::AlarmClock, nullptr},
    {"00 01 87 04", 0, ResponseKind::HolidayAck, "HolidayAck { ok: false, raw: [0, 1, 135, 4] }"},
    {"00 01 87 04 01", 0, ResponseKind::HolidayAck, "HolidayAck { ok: true, raw: [0, 1, 135, 4, 1] }"},
    {"00 01 87 05 00 00", 0, ResponseKind::HolidaySetting, "HolidaySetting { setting: None, raw: [0, 1, 135, 5, 0, 0] }"},
    {"00 01 87 05 E9 07 01 02 01 01 03 04", 0, ResponseKind::HolidaySetting,
     "HolidaySetting { setting: Some(HolidaySetting { year: 2025, non_weekend_holidays: [258], "
     "working_days_on_weekends: [1027] }), raw: [0, 1, 135, 5, 233, 7, 1, 2, 1, 1, 3, 4] }"},
    {"00 01 87 05 E9 07 00 00", 0, ResponseKind::HolidaySetting, nullptr},
    {"00 01 87 05 E9 07 01 02 01", 0, ResponseKind::Unknown, nullptr},       // second count missing
    {"00 01 87 05 E9 07 01 02 01 01 03", 0, ResponseKind::Unknown, nullptr},  // second list short
    {"00 01 87 05 E9 07 01 02", 0, ResponseKind::Unknown, nullptr},           // first list short
    {"00 01 87 05 E9 07 00", 0, ResponseKind::Unknown, nullptr},
    {"00 01 87 05 E9", 0, ResponseKind::Unknown, nullptr},
    // 0xF2 (fall-back: customAck)
    {"00 01 F2 42", 21, ResponseKind::LaohuaModel, nullptr},
    {"00 01 F2 42", 20, ResponseKind::CustomAck, nullptr},
    {"00 01 F2 3A 03 01 02 03", 0, ResponseKind::LoopbackRate,
     "LoopbackRate { length: 3, data: [1, 2, 3], raw: [0, 1, 242, 58, 3, 1, 2, 3] }"},
    {"00 01 F2 3A", 0, ResponseKind::CustomAck, "CustomAck { sub: 58, payload: [58] }"},
    {"00 01 F2 16 01 02 03 04 05 06 07 08", 0, ResponseKind::FdMcuId,
     "FdMcuId { mcu_id: [1, 2, 3, 4, 5, 6, 7, 8], raw: [0, 1, 242, 22, 1, 2, 3, 4, 5, 6, 7, 8] }"},
    {"00 01 F2 16 01 02 03 04 05 06 07", 0, ResponseKind::CustomAck, nullptr},
    {"00 01 F2 99 01", 0, ResponseKind::CustomAck, "CustomAck { sub: 153, payload: [153, 1] }"},
    // 0xB1, 0x43, 0xA0
    {"00 01 B1 02", 0, ResponseKind::WifiAck, "WifiAck { status: 2, raw: [0, 1, 177, 2] }"},
    {"00 01 43 00 FF 01 00 FF FF", 23, ResponseKind::ShimiSample,
     "ShimiSample { axes: Six, seq: -1, values: [1, -1, 0, 0, 0, 0, 0, 0, 0], raw: [0, 1, 67, 0, 255, 1, 0, 255, "
     "255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] }"},
    {"00 01 43 00", 22, ResponseKind::Unknown, nullptr},
    {"00 01 43 01 05 02 00 03 00 04 80", 0, ResponseKind::ShimiSample,
     "ShimiSample { axes: Three, seq: 5, values: [2, 3, -32764], raw: [0, 1, 67, 1, 5, 2, 0, 3, 0, 4, 128] }"},
    {"00 01 43 01 05 02 00 03 00 04", 0, ResponseKind::Unknown, nullptr},
    {"00 01 43 02 01", 0, ResponseKind::ShimiAck, "ShimiAck { sub: 2, ok: true, raw: [0, 1, 67, 2, 1] }"},
    {"00 01 43 03 00", 0, ResponseKind::ShimiAck, nullptr},
    {"00 01 43 03", 0, ResponseKind::Unknown, nullptr},
    {"00 01 43 04 01", 0, ResponseKind::Unknown, nullptr},
    {"00 01 A0 01", 64, ResponseKind::SystemControl, nullptr},
    {"00 01 A0 01", 63, ResponseKind::AppAck, nullptr},
    {"00 01 A0 03", 64, ResponseKind::AppAck, nullptr},
    {"00 01 A0 05 09", 0, ResponseKind::AppAck, "AppAck { payload: [5, 9] }"},
    // everything else
    {"", 0, ResponseKind::Unknown, "Unknown { cmd: 0, raw: [] }"},
    {"00", 0, ResponseKind::Unknown, "Unknown { cmd: 0, raw: [0] }"},
    {"00 05 12", 0, ResponseKind::Unknown, "Unknown { cmd: 18, raw: [0, 5, 18] }"},
    {"00 01 FF 00 01", 0, ResponseKind::Unknown, "Unknown { cmd: 255, raw: [0, 1, 255, 0, 1] }"},
};

// SCOPED_TRACE names the row's hex and padding, so a failure inside the loop shows which row it
// came from.
TEST(ReplyParser, FramesGiveTheirKindAndFields) {
  for (const Case& c : kCases) {
    const Bytes frame = hex(c.hex, c.pad_to);
    SCOPED_TRACE(std::string(c.hex) + " padded to " + std::to_string(c.pad_to));
    const ParsedResponse r = parse(frame);
    EXPECT_EQ(r.kind_name(), ParsedResponse::kind_name(c.kind));
    if (c.debug) {
      EXPECT_EQ(r.debug_string(), c.debug);
    }
  }
}

// The set holds one entry per distinct kind, so its size equals kResponseKindCount only when every
// kind has a row. Adding a kind without a row fails here.
TEST(ReplyParser, TableReachesEveryKind) {
  std::set<ResponseKind> seen;
  for (const Case& c : kCases) seen.insert(c.kind);
  EXPECT_EQ(seen.size(), kResponseKindCount);
}

// These minimums agree with the table. 0x37/0xA0 needs 64 bytes, and 63 falls back to SystemAck;
// 0x85/0x03 needs 21; 0x3E/0x00 needs 8, like the other blood pressure commands. nullopt means the
// kind checks length itself, as the Bluetooth name does through its length byte.
TEST(ReplyParser, MinimumLengthRows) {
  EXPECT_EQ(parser::response_min_length(0x37, 0xA0), 64u);
  EXPECT_EQ(parser::response_min_length(0x85, 0x03), 21u);
  EXPECT_EQ(parser::response_min_length(0x3E, 0x00), 8u);
  EXPECT_EQ(parser::response_min_length(0x37, 0x04), std::nullopt);  // bt name: own checks
  EXPECT_EQ(parser::response_min_length(0x87, 0x01), std::nullopt);
}

// One buffer is cut to 64, 73 and 77 bytes, and optional SystemControl fields appear only once the
// frame reaches their offsets.
TEST(ReplyParser, SystemControlOptionalFieldsFollowTheFrameLength) {
  // Bytes 4.. numbered so each field shows where it was read.
  Bytes frame = hex("00 01 A0 01");
  // The 10-byte firmware field at bytes 4..13 holds 0x01 between blanks, and the 10-byte hardware
  // field at 14..23 holds 0x7F. Both bytes are dropped and the blanks trimmed, giving FW1.2 and
  // HW-9.
  const std::string fw = "  FW1.2\x01  ";
  const std::string hw = "HW-9\x7F     ";
  frame.insert(frame.end(), fw.begin(), fw.end());
  frame.insert(frame.end(), hw.begin(), hw.end());
  // From byte 24 on, each byte holds its own index, so every value read names its offset: battery
  // 24 came from byte 24.
  for (std::size_t i = frame.size(); i < 77; ++i) frame.push_back(static_cast<std::uint8_t>(i));

  // at(n) copies the first n bytes, so the three lengths share identical content.
  const auto at = [&](std::size_t n) { return Bytes(frame.begin(), frame.begin() + static_cast<long>(n)); };

  const ParsedResponse r64 = parse(at(64));
  const auto* sc = r64.get<reply::SystemControl>();
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->cmd, 0xA0);
  EXPECT_EQ(sc->sub, 1);
  EXPECT_EQ(sc->info.firmware_version, "FW1.2");
  EXPECT_EQ(sc->info.hardware_version, "HW-9");
  EXPECT_EQ(sc->info.battery, 24);
  EXPECT_EQ(sc->info.charging, 25);
  // The four little-endian bytes 26..29 give 0x1D1C1B1A; step and key_self_test are two-byte
  // values at 30 and 32.
  EXPECT_EQ(sc->info.collect_interval, 0x1D1C1B1Au);
  EXPECT_EQ(sc->info.step, 0x1F1E);
  EXPECT_EQ(sc->info.key_self_test, 0x2120);
  // hid_code spans the 17 bytes 34..50. Then come hid_touch at 51, microphone at 62 and sport at
  // 63, the last byte of a 64-byte frame.
  EXPECT_EQ(sc->info.hid_code.size(), 17u);
  EXPECT_EQ(sc->info.hid_code.front(), 34);
  EXPECT_EQ(sc->info.hid_touch, 51);
  EXPECT_EQ(sc->info.microphone, 62);
  EXPECT_EQ(sc->info.sport, 63);
  // At 64 bytes nothing past byte 63 exists, so the optional fields are empty.
  EXPECT_FALSE(sc->info.blood_pressure);
  EXPECT_FALSE(sc->info.blood_pressure_support);
  EXPECT_EQ(sc->raw.size(), 64u);

  // At 73 bytes, blood_pressure comes from byte 64 and gomore_weight from byte 71. The max heart
  // rate needs bytes 72 and 73, one past the end, so it stays empty, as does the normal heart
  // rate.
  const ParsedResponse sc73_reply = parse(at(73));
  const auto* sc73 = sc73_reply.get<reply::SystemControl>();
  ASSERT_NE(sc73, nullptr);
  EXPECT_EQ(sc73->info.blood_pressure, 64);
  EXPECT_EQ(sc73->info.gomore_weight, 71);
  EXPECT_FALSE(sc73->info.gomore_max_heart_rate);
  EXPECT_FALSE(sc73->info.gomore_normal_heart_rate);

  // At 77 bytes, bytes 72..73 give 0x4948, and the normal heart rate and blood_pressure_support
  // come from bytes 74 and 76.
  const ParsedResponse sc77_reply = parse(at(77));
  const auto* sc77 = sc77_reply.get<reply::SystemControl>();
  ASSERT_NE(sc77, nullptr);
  EXPECT_EQ(sc77->info.gomore_max_heart_rate, 0x4948);
  EXPECT_EQ(sc77->info.gomore_normal_heart_rate, 74);
  EXPECT_EQ(sc77->info.blood_pressure_support, 76);

  // The 0x37 form carries its own command and sub-command.
  Bytes f37 = at(64);
  // Only bytes 2 and 3 change, so the same payload is read, and cmd and sub echo what the frame
  // carries.
  f37[2] = 0x37;
  f37[3] = 0xA0;
  const ParsedResponse s37_reply = parse(f37);
  const auto* s37 = s37_reply.get<reply::SystemControl>();
  ASSERT_NE(s37, nullptr);
  EXPECT_EQ(s37->cmd, 0x37);
  EXPECT_EQ(s37->sub, 0xA0);
}

// File list replies (0x36/0x10) carry total at bytes 4..7, index at 8..11 and size at 12..15,
// little-endian, then a name from byte 16; 00 04 00 00 gives 1024. A zero total gives Empty even
// in short frames. Invalid, holding the whole frame, comes from a nonzero total in a frame under
// 16 bytes, from nothing after the sub, or from a name that is not valid UTF-8.
TEST(ReplyParser, FileListForms) {
  struct FileCase {
    const char* hex;
    std::size_t pad_to;
    const char* debug;
  };
  const FileCase cases[] = {
      {"00 01 36 10 02 00 00 00 01 00 00 00 00 04 00 00 00 20 72 65 63 2E 61 64 70 20 00", 0,
       "FileList { form: FileListItem { index: 1, total: 2, size: 1024, name: \"rec.adp\", raw: [0, 32, 114, "
       "101, 99, 46, 97, 100, 112, 32, 0] } }"},
      // exactly 16 bytes with a total: an entry with an empty name
      {"00 01 36 10 01 00 00 00 00 00 00 00 05 00 00 00", 0,
       "FileList { form: FileListItem { index: 0, total: 1, size: 5, name: \"\", raw: [] } }"},
      // NULs, then Unicode blanks (U+3000) trimmed; an inner blank kept
      {"00 01 36 10 01 00 00 00 00 00 00 00 05 00 00 00 E3 80 80 61 20 62 00", 0,
       "FileList { form: FileListItem { index: 0, total: 1, size: 5, name: \"a b\", raw: [227, 128, 128, 97, 32, "
       "98, 0] } }"},
      {"00 01 36 10 01 00 00 00 00 00 00 00 05 00 00 00 FF", 0,
       "FileList { form: Invalid { raw: [0, 1, 54, 16, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 255] } }"},
      {"00 01 36 10 00 00 00 00 00 00 00 00 05 00 00 00 FF", 0, "FileList { form: Empty }"},
      {"00 01 36 10 00 00 00", 0, "FileList { form: Empty }"},
      {"00 01 36 10 00", 15, "FileList { form: Empty }"},
      {"00 01 36 10 00 00 01", 0, "FileList { form: Invalid { raw: [0, 1, 54, 16, 0, 0, 1] } }"},
      {"00 01 36 10", 0, "FileList { form: Invalid { raw: [0, 1, 54, 16] } }"},
  };
  // Only the debug text is compared, since it holds the form and every field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(parse(hex(c.hex, c.pad_to)).debug_string(), c.debug);
  }
}

// Alarm clock replies (0x87/0x01) hold five 8-byte entries at bytes 4..43. Each entry is a 4-byte
// little-endian time, where 10 0E 00 00 = 3600, followed by four single bytes.
TEST(ReplyParser, AlarmClockEntries) {
  Bytes frame = hex("00 01 87 01", 44);
  // Alarm 0 at bytes 4..12, alarm 4 at bytes 36..44.
  const Bytes a0 = hex("10 0E 00 00 01 02 01 7F");
  const Bytes a4 = hex("FF FF FF FF 03 04 00 41");
  std::copy(a0.begin(), a0.end(), frame.begin() + 4);
  std::copy(a4.begin(), a4.end(), frame.begin() + 36);
  frame.push_back(0xEE);  // bytes after the five entries are ignored
  const ParsedResponse r_reply = parse(frame);
  const auto* r = r_reply.get<reply::AlarmClock>();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->alarms);
  ASSERT_EQ(r->alarms->size(), 5u);
  EXPECT_EQ((*r->alarms)[0], (AlarmClockRecord{3600, 1, 2, 1, 0x7F}));
  // Entries left zero decode to default records, and alarms stays present because other entries
  // are set.
  EXPECT_EQ((*r->alarms)[1], AlarmClockRecord{});
  EXPECT_EQ((*r->alarms)[4], (AlarmClockRecord{0xFFFFFFFFu, 3, 4, 0, 0x41}));
  EXPECT_EQ(r->raw, frame);

  // A long frame whose entries are all zero carries no alarms.
  const ParsedResponse zero_reply = parse(hex("00 01 87 01", 50));
  const auto* zero = zero_reply.get<reply::AlarmClock>();
  ASSERT_NE(zero, nullptr);
  EXPECT_FALSE(zero->alarms);
}

// In the summary form (byte 4 = 0), start_ts at bytes 5..8 is signed, so FF FF FF FF gives -1, and
// end_ts at 9..12 gives 16. Fifteen two-byte fields follow at 13..41 with low bytes set to 1..15.
// num_epochs therefore reads 1, and light_num_minutes, the fourteenth, reads 14.
TEST(ReplyParser, SleepSummaryAndStages) {
  Bytes summary = hex("00 01 36 05 00 FF FF FF FF 10 00 00 00", 45);
  for (std::size_t i = 0; i < 15; ++i) summary[13 + 2 * i] = static_cast<std::uint8_t>(i + 1);
  // The fifteenth field at bytes 41..42 is overwritten with 00 80, the smallest signed 16-bit
  // value.
  summary[41] = 0x00;
  summary[42] = 0x80;  // deep_num_minutes = -32768
  // score sits at byte 43 and type at byte 44, the last byte of the 45-byte minimum.
  summary[43] = 88;
  summary[44] = 2;
  const ParsedResponse s_reply = parse(summary);
  const auto* s = s_reply.get<reply::GomoreSleep>();
  ASSERT_NE(s, nullptr);
  const auto* sum = std::get_if<GomoreSleepSummary>(&s->data.form);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->start_ts, -1);
  EXPECT_EQ(sum->end_ts, 16);
  EXPECT_EQ(sum->num_epochs, 1);
  EXPECT_EQ(sum->light_num_minutes, 14);
  EXPECT_EQ(sum->deep_num_minutes, -32768);
  EXPECT_EQ(sum->score, 88);
  EXPECT_EQ(sum->type, 2);

  // In the stage form (byte 4 = 1), two 4-byte times are followed by pack_num, pack_no and
  // stage_num at bytes 13..15, then stage_num stage bytes. The trailing 0D is left unread.
  const Bytes stage = hex("00 01 36 05 01 01 00 00 00 02 00 00 00 03 01 03 0A 0B 0C 0D");
  const ParsedResponse st_reply = parse(stage);
  const auto* st = st_reply.get<reply::GomoreSleep>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->data.debug_string(),
            "Stage { start_ts: 1, end_ts: 2, pack_num: 3, pack_no: 1, stage_num: 3, stages: [10, 11, 12] }");
  // stage_num beyond the frame
  EXPECT_EQ(parse(hex("00 01 36 05 01 01 00 00 00 02 00 00 00 03 01 05 0A 0B 0C 0D")).kind(), ResponseKind::Unknown);
}

TEST(ReplyParser, HardLineAndBurnInRecords) {
  // HardLine (0x71/0x06) reads three 4-byte little-endian values at bytes 4..15 and one byte at
  // 16; the final FF is ignored.
  const ParsedResponse hl_reply = parse(hex("00 01 71 06 01 00 00 00 02 00 00 00 03 00 00 00 04 FF"));
  const auto* hl = hl_reply.get<reply::HardLine>();
  ASSERT_NE(hl, nullptr);
  EXPECT_EQ(hl->info, (HardLineInfo{1, 2, 3, 4}));

  // LaohuaModel (0xF2/0x42) fills exactly its 21-byte minimum: a 2-byte 60, 4-byte values 1 and 2,
  // the byte 7, a 2-byte 6E 0E = 3694 and a 4-byte 5.
  const ParsedResponse lm_reply = parse(hex("00 01 F2 42 3C 00 01 00 00 00 02 00 00 00 07 6E 0E 05 00 00 00"));
  const auto* lm = lm_reply.get<reply::LaohuaModel>();
  ASSERT_NE(lm, nullptr);
  EXPECT_EQ(lm->info, (LaohuaModelInfo{60, 1, 2, 7, 3694, 5}));
}

// The parser never fails and never loses the frame: every byte string becomes a reply, and the
// unknown kind and the acknowledgement fall-backs keep the bytes.
TEST(ReplyParser, EveryByteStringBecomesAReply) {
  std::uint32_t rng = 12345;
  // A fixed-seed linear congruential step supplies the bytes, so every run parses the same frames.
  auto next = [&] {
    rng = rng * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(rng >> 24);
  };
  std::size_t count = 0;
  for (int cmd = 0; cmd < 256; ++cmd) {
    // Seventeen fixed subs hit the table's rows and an eighteenth is random; next() is drawn once
    // per command when this list is built.
    for (int sub : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x16, 0x24, 0x3A, 0x42,
                    0x46, 0xA0, static_cast<int>(next())}) {
      // Lengths 0..80 run past the 77-byte SystemControl field set and include frames too short to
      // hold a command byte.
      for (std::size_t len = 0; len <= 80; ++len) {
        Bytes frame(len);
        for (auto& b : frame) b = next();
        // Command and sub are forced only where the frame has those bytes.
        if (len > 2) frame[2] = static_cast<std::uint8_t>(cmd);
        if (len > 3) frame[3] = static_cast<std::uint8_t>(sub);
        const ParsedResponse r = parser::parse_response(frame);
        ++count;
        // Fall-back kinds must keep the input. Unknown holds the whole frame, with cmd 0 when
        // there is no byte 2, and both acknowledgement fall-backs hold the bytes from 3 on.
        if (const auto* u = r.get<reply::Unknown>()) {
          ASSERT_EQ(u->raw, frame);
          ASSERT_EQ(u->cmd, len > 2 ? frame[2] : 0);
        } else if (const auto* s = r.get<reply::SystemAck>()) {
          ASSERT_EQ(s->payload, Bytes(frame.begin() + 3, frame.end()));
        } else if (const auto* c = r.get<reply::CustomAck>()) {
          ASSERT_EQ(c->payload, Bytes(frame.begin() + 3, frame.end()));
        }
        // Every reply, whatever its kind, has a non-empty name.
        ASSERT_FALSE(r.kind_name().empty());
      }
    }
  }
  // The count is 256 commands times 18 subs times 81 lengths, so no iteration was skipped.
  EXPECT_EQ(count, 256u * 18u * 81u);
}

// parse keeps its own copy of the frame, and copying a ParsedResponse copies the bytes. Writes to
// the caller's buffer or to the copy therefore leave the original as parsed.
TEST(ReplyParser, CopiesOwnTheirBytes) {
  Bytes frame = hex("00 01 61 00 07");
  ParsedResponse original = parse(frame);
  ParsedResponse copy = original;
  frame[4] = 9;  // the reply does not look at the caller's buffer
  copy.get<reply::Key>()->raw[4] = 1;
  EXPECT_EQ(original.get<reply::Key>()->raw, hex("00 01 61 00 07"));
  // Equality compares the held reply, so the changed byte makes the two differ.
  EXPECT_NE(original, copy);
}

// alloc_bytes gives a zero-filled buffer of the requested size, including size 0. When the size
// cannot be allocated, as for the largest size_t, it gives an empty result.
TEST(ReplyParser, AllocBytes) {
  auto empty = parser::alloc_bytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto some = parser::alloc_bytes(17);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, Bytes(17, 0));
  EXPECT_FALSE(parser::alloc_bytes(static_cast<std::size_t>(-1)));
}

// kind_name gives lower camel-case names, and debug_name gives the type name used in debug text. A
// default ParsedResponse is Unknown, and one built from a reply struct takes that struct's kind.
TEST(ReplyKinds, NamesInOrder) {
  EXPECT_EQ(ParsedResponse::kind_name(ResponseKind::Battery), "battery");
  EXPECT_EQ(ParsedResponse::kind_name(ResponseKind::BtNameAck), "btNameAck");
  EXPECT_EQ(ParsedResponse::kind_name(ResponseKind::Spo2), "spo2");
  EXPECT_EQ(ParsedResponse::kind_name(ResponseKind::FdMcuId), "fdMcuId");
  EXPECT_EQ(ParsedResponse::kind_name(ResponseKind::Unknown), "unknown");
  EXPECT_EQ(ParsedResponse::debug_name(ResponseKind::GomoreUserInfo), "GomoreUserInfo");
  EXPECT_EQ(ParsedResponse(reply::HidFendaAck{}).kind_name(), "hidFendaAck");
  EXPECT_EQ(ParsedResponse().kind(), ResponseKind::Unknown);
}

}  // namespace
}  // namespace ring
