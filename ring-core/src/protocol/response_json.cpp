// JSON forms and debug texts of replies and records, both written from one description of each
// record's fields.
//
// `describe(record, v)` lists the fields of a record in their order; the visitor `v` is either the
// JSON writer or the debug writer. The calls are:
//   v(name, key, value)       a field shown in both forms: `name` in the debug text, `key` in JSON
//   v.debug_only(name, value) a field of the debug text only
//   v.json_only(key, value)   a JSON key only (a value derived from the fields)
//   v.merge(name, value)      JSON: the value's keys join the object; debug: a field `name`
//   v.if_present(name, key, optional)  JSON: the key is left out when the value is absent
// JSON objects keep their keys sorted (nlohmann's std::map), whatever order they are written in.
#include "ring-core/src/protocol/response_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace ring {
namespace debug_form {

void string_literal(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast to unsigned char keeps bytes of 0x80 and up, which are negative where char is
        // signed, out of the control range. UTF-8 text therefore passes through byte for byte.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void number(std::string& out, double d) {
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
  char buf[64];
  // With no format given, to_chars writes the shortest text that reads back to the same double,
  // and 64 chars hold any such text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // A whole number such as 37 prints as "37" and gains ".0", giving "37.0". A text with an
  // exponent, such as "1e+20", is left as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string_view charging_state(ChargingState s) {
  switch (s) {
    case ChargingState::NotCharging: return "NotCharging";
    case ChargingState::Charging: return "Charging";
    case ChargingState::Full: return "Full";
  }
  // A value outside the enum, for example one cast from a byte of 3, lands here.
  return "Unknown";
}

}  // namespace debug_form

namespace {

using json = nlohmann::json;

// These traits match only the exact templates. of() deduces T without const or reference, so they
// pick its branches for optional, vector and variant values.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// The sleep record inside a `gomoreSleep` reply: its form's name goes under "resType".
struct SleepResponseView {
  const GomoreSleep& sleep;
};

// Indexed by the ResponseKind value, so the order must match the enum. Too many names fail to
// compile. Too few still compile and leave empty names at the end.
constexpr std::array<std::string_view, kResponseKindCount> kKindNames{
    "battery", "version", "time", "sn", "btName", "btNameAck", "hidAck", "hidMode", "hidCode", "key",
    "file", "fileList", "audio", "heartRate", "spo2", "temperature", "bloodPressure", "step",
    "sensor", "sport", "alarm", "historyRaw", "collectionSwitch", "collectionAck", "ppgFrequency",
    "ppgRawData", "jmCollection", "collectionBitmap", "sensorFrequency", "scheduledStartup",
    "systemControl", "serialAck", "alarmClock", "holidayAck", "holidaySetting", "laohuaModel",
    "loopbackRate", "wifiAck", "hardLine", "hardLineClear", "localRecording", "gomoreSleep",
    "gomoreUserAck", "gomoreUserInfo", "hidFendaAck", "hidFendaSetting", "fdMcuId", "shimiSample",
    "shimiAck", "systemAck", "customAck", "appAck", "unknown"};

// Follows the same order rule as kKindNames. These names open each reply's debug text.
constexpr std::array<std::string_view, kResponseKindCount> kDebugNames{
    "Battery", "Version", "Time", "Sn", "BtName", "BtNameAck", "HidAck", "HidMode", "HidCode", "Key",
    "File", "FileList", "Audio", "HeartRate", "Spo2", "Temperature", "BloodPressure", "Step",
    "Sensor", "Sport", "Alarm", "HistoryRaw", "CollectionSwitch", "CollectionAck", "PpgFrequency",
    "PpgRawData", "JmCollection", "CollectionBitmap", "SensorFrequency", "ScheduledStartup",
    "SystemControl", "SerialAck", "AlarmClock", "HolidayAck", "HolidaySetting", "LaohuaModel",
    "LoopbackRate", "WifiAck", "HardLine", "HardLineClear", "LocalRecording", "GomoreSleep",
    "GomoreUserAck", "GomoreUserInfo", "HidFendaAck", "HidFendaSetting", "FdMcuId", "ShimiSample",
    "ShimiAck", "SystemAck", "CustomAck", "AppAck", "Unknown"};

// ---- Descriptions: nested records ---------------------------------------------------------------

template <class V>
void describe(const FileListItem& r, V& v) {
  // The JSON writer ignores name(). The debug writer prints it before the braces. Reply kinds
  // never call name(), because ParsedResponse::debug_string writes the kind's debug name itself.
  v.name("FileListItem");
  v("index", "index", r.index);
  v("total", "total", r.total);
  v("size", "size", r.size);
  v("name", "name", r.name);
  v("raw", "raw", r.raw);
}

template <class V>
void describe(const SystemControlInfo& r, V& v) {
  v.name("SystemControlInfo");
  v("firmware_version", "firmwareVersion", r.firmware_version);
  v("hardware_version", "hardwareVersion", r.hardware_version);
  v("battery", "battery", r.battery);
  v("charging", "charging", r.charging);
  v("collect_interval", "collectInterval", r.collect_interval);
  v("step", "step", r.step);
  v("key_self_test", "keySelfTest", r.key_self_test);
  v("hid_code", "hidCode", r.hid_code);
  v("hid_touch", "hidTouch", r.hid_touch);
  v("hid_gesture", "hidGesture", r.hid_gesture);
  v("hid_system", "hidSystem", r.hid_system);
  v("heart_rate", "heartRate", r.heart_rate);
  v("blood_oxygen", "bloodOxygen", r.blood_oxygen);
  v("hrv", "hrv", r.hrv);
  v("pressure", "pressure", r.pressure);
  v("temperature", "temperature", r.temperature);
  v("female_health", "femaleHealth", r.female_health);
  v("vibration", "vibration", r.vibration);
  v("ecg", "ecg", r.ecg);
  v("microphone", "microphone", r.microphone);
  v("sport", "sport", r.sport);
  // if_present leaves these keys out of the JSON when the optional is empty. The debug text still
  // shows them as None or Some(x).
  v.if_present("blood_pressure", "bloodPressure", r.blood_pressure);
  v.if_present("blood_sugar", "bloodSugar", r.blood_sugar);
  v.if_present("file_system", "fileSystem", r.file_system);
  v.if_present("gomore_sleep", "gomoreSleep", r.gomore_sleep);
  v.if_present("age", "age", r.age);
  v.if_present("gender", "gender", r.gender);
  v.if_present("gomore_height", "gomoreHeight", r.gomore_height);
  v.if_present("gomore_weight", "gomoreWeight", r.gomore_weight);
  v.if_present("gomore_max_heart_rate", "gomoreMaxHeartRate", r.gomore_max_heart_rate);
  v.if_present("gomore_normal_heart_rate", "gomoreNormalHeartRate", r.gomore_normal_heart_rate);
  v.if_present("gomore_blood_oxygen", "gomoreBloodOxygen", r.gomore_blood_oxygen);
  v.if_present("blood_pressure_support", "bloodPressureSupport", r.blood_pressure_support);
}

template <class V>
void describe(const AlarmClockRecord& r, V& v) {
  v.name("AlarmClockRecord");
  v("time", "time", r.time);
  v("repetitive_type", "repetitiveType", r.repetitive_type);
  v("vibration_effect", "vibrationEffect", r.vibration_effect);
  v("on_or_off", "onOrOff", r.on_or_off);
  v("week_bitmask", "weekBitmask", r.week_bitmask);
}

template <class V>
void describe(const HolidaySetting& r, V& v) {
  v.name("HolidaySetting");
  v("year", "year", r.year);
  v("non_weekend_holidays", "nonWeekendHolidays", r.non_weekend_holidays);
  v("working_days_on_weekends", "workingDaysOnWeekends", r.working_days_on_weekends);
}

template <class V>
void describe(const LaohuaModelInfo& r, V& v) {
  v.name("LaohuaModelInfo");
  v("total_minutes", "totalMinutes", r.total_minutes);
  v("start_time", "startTime", r.start_time);
  v("end_time", "endTime", r.end_time);
  v("status", "status", r.status);
  v("temperature", "temperature", r.temperature);
  v("temperature_time", "temperatureTime", r.temperature_time);
}

template <class V>
void describe(const HardLineInfo& r, V& v) {
  v.name("HardLineInfo");
  v("total", "total", r.total);
  v("current", "current", r.current);
  v("time", "time", r.time);
  v("status", "status", r.status);
}

template <class V>
void describe(const GomoreUserInfo& r, V& v) {
  v.name("GomoreUserInfo");
  v("age", "age", r.age);
  v("sex", "sex", r.sex);
  v("height", "height", r.height);
  v("weight", "weight", r.weight);
  v("maximum_heart_rate", "maximumHeartRate", r.maximum_heart_rate);
  v("normal_heart_rate", "normalHeartRate", r.normal_heart_rate);
  v("maximal_oxygen_uptake", "maximalOxygenUptake", r.maximal_oxygen_uptake);
}

template <class V>
void describe(const HidFendaSetting& r, V& v) {
  v.name("HidFendaSetting");
  v("sh", "sh", r.sh);
  v("xh", "xh", r.xh);
  v("dxz", "dxz", r.dxz);
  v("nyn", "nyn", r.nyn);
}

template <class V>
void describe(const JmCollection& r, V& v) {
  v.name("JmCollection");
  v("night", "night", r.night);
  v("morning", "morning", r.morning);
  v("afternoon", "afternoon", r.afternoon);
}

template <class V>
void describe(const GomoreSleepSummary& r, V& v) {
  // Named after the sleep form rather than the struct. The JSON object of the form gets the form's
  // name added under a tag by JsonWriter::sleep.
  v.name("Summary");
  v("start_ts", "startTs", r.start_ts);
  v("end_ts", "endTs", r.end_ts);
  v("num_epochs", "numEpochs", r.num_epochs);
  v("latency", "latency", r.latency);
  v("wake_times", "wakeTimes", r.wake_times);
  v("total_sleep_time", "totalSleepTime", r.total_sleep_time);
  v("waso", "waso", r.waso);
  v("sleep_period", "sleepPeriod", r.sleep_period);
  v("efficiency", "efficiency", r.efficiency);
  v("wake_ratio", "wakeRatio", r.wake_ratio);
  v("rem_ratio", "remRatio", r.rem_ratio);
  v("light_ratio", "lightRatio", r.light_ratio);
  v("deep_ratio", "deepRatio", r.deep_ratio);
  v("wake_num_minutes", "wakeNumMinutes", r.wake_num_minutes);
  v("rem_num_minutes", "remNumMinutes", r.rem_num_minutes);
  v("light_num_minutes", "lightNumMinutes", r.light_num_minutes);
  v("deep_num_minutes", "deepNumMinutes", r.deep_num_minutes);
  v("score", "score", r.score);
  v("type", "type", r.type);
}

template <class V>
void describe(const GomoreSleepStage& r, V& v) {
  v.name("Stage");
  v("start_ts", "startTs", r.start_ts);
  v("end_ts", "endTs", r.end_ts);
  v("pack_num", "packNum", r.pack_num);
  v("pack_no", "packNo", r.pack_no);
  v("stage_num", "stageNum", r.stage_num);
  v("stages", "stages", r.stages);
}

template <class V>
void describe(const GomoreSleepNoData&, V& v) { v.name("NoSleepData"); }
template <class V>
void describe(const GomoreSleepUploadFinish&, V& v) { v.name("DataUploadFinish"); }

template <class V>
void describe(const HistoryRecord& r, V& v) {
  v.name("HistoryRecord");
  v("time", "time", r.time);
  v("measure_type", "measureType", r.measure_type);
  // The member steps goes under the singular JSON key "step".
  v("steps", "step", r.steps);
  v("heart_rate", "heartRate", r.heart_rate);
  v("temperature", "temperature", r.temperature);
  v("blood_pressure_high", "bloodPressureHigh", r.blood_pressure_high);
  v("blood_pressure_low", "bloodPressureLow", r.blood_pressure_low);
  v("battery_level", "batteryLevel", r.battery_level);
  v("raw", "raw", r.raw);
}

// The three forms of a file-list reply; their JSON keys join the reply object.
template <class V>
void describe(const reply::FileList::Empty&, V& v) {
  // Through the reply's merge, an empty list serializes as {"empty": true, "kind": "fileList"}.
  v.name("Empty");
  v.json_only("empty", true);
}
template <class V>
void describe(const reply::FileList::Invalid& r, V& v) {
  v.name("Invalid");
  // An unreadable entry carries "invalid": true next to its raw bytes, so a JSON reader can tell
  // it from an item, which has neither "empty" nor "invalid".
  v.json_only("invalid", true);
  v("raw", "raw", r.raw);
}

// ---- Descriptions: reply kinds ------------------------------------------------------------------

template <class V>
void describe(const reply::Battery& r, V& v) {
  // type_byte goes under the JSON key "type". raw_value appears only in the debug text. An absent
  // percent or charging_state is written as null, because of() maps an empty optional to null.
  v("type_byte", "type", r.type_byte);
  v.debug_only("raw_value", r.raw_value);
  v("percent", "percent", r.percent);
  v("charging_state", "chargingState", r.charging_state);
}
template <class V>
void describe(const reply::Version& r, V& v) {
  v("text", "text", r.text);
  v.debug_only("sub", r.sub);
  // "soft" is true only when sub is 0. sub itself appears only in the debug text.
  v.json_only("soft", r.sub == 0);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::Time& r, V& v) { v("payload", "payload", r.payload); }
// The text goes under the JSON key "sn" but keeps the debug name "text".
template <class V>
void describe(const reply::Sn& r, V& v) { v("text", "sn", r.text); }
template <class V>
void describe(const reply::BtName& r, V& v) { v("text", "text", r.text); }

// Acknowledgements with `ok` and `raw`.
template <class R, class V>
void describe_ok_raw(const R& r, V& v) {
  // Shared by eight acknowledgement kinds that have the same two fields.
  v("ok", "ok", r.ok);
  v("raw", "raw", r.raw);
}
template <class V> void describe(const reply::BtNameAck& r, V& v) { describe_ok_raw(r, v); }
template <class V> void describe(const reply::HidAck& r, V& v) { describe_ok_raw(r, v); }
template <class V> void describe(const reply::SerialAck& r, V& v) { describe_ok_raw(r, v); }
template <class V> void describe(const reply::HolidayAck& r, V& v) { describe_ok_raw(r, v); }
template <class V> void describe(const reply::HardLineClear& r, V& v) { describe_ok_raw(r, v); }
template <class V> void describe(const reply::LocalRecording& r, V& v) { describe_ok_raw(r, v); }
template <class V> void describe(const reply::GomoreUserAck& r, V& v) { describe_ok_raw(r, v); }
template <class V> void describe(const reply::HidFendaAck& r, V& v) { describe_ok_raw(r, v); }

template <class V>
void describe(const reply::HidMode& r, V& v) {
  v("touch", "touch", r.touch);
  v("gesture", "gesture", r.gesture);
  v("system", "system", r.system);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::HidCode& r, V& v) {
  v("raw", "raw", r.raw);
  v("touch_bits", "touchBits", r.touch_bits);
  v("gesture_bits", "gestureBits", r.gesture_bits);
  v("touch_photograph", "touchPhotograph", r.touch_photograph);
  v("touch_short_video", "touchShortVideo", r.touch_short_video);
  v("touch_music", "touchMusic", r.touch_music);
  v("touch_ppt", "touchPpt", r.touch_ppt);
  v("touch_audio", "touchAudio", r.touch_audio);
  v("gesture_photograph", "gesturePhotograph", r.gesture_photograph);
  v("gesture_short_video", "gestureShortVideo", r.gesture_short_video);
  v("gesture_music", "gestureMusic", r.gesture_music);
  v("gesture_ppt", "gesturePpt", r.gesture_ppt);
  v("gesture_snap_fingers", "gestureSnapFingers", r.gesture_snap_fingers);
}
template <class V>
void describe(const reply::Key& r, V& v) {
  v("key_code", "keyCode", r.key_code);
  v("raw", "raw", r.raw);
}

// `sub` and `payload`.
template <class R, class V>
void describe_sub_payload(const R& r, V& v) {
  // Shared by four kinds: File, Audio, SystemAck and CustomAck.
  v("sub", "sub", r.sub);
  v("payload", "payload", r.payload);
}
template <class V> void describe(const reply::File& r, V& v) { describe_sub_payload(r, v); }
template <class V> void describe(const reply::Audio& r, V& v) { describe_sub_payload(r, v); }
template <class V> void describe(const reply::SystemAck& r, V& v) { describe_sub_payload(r, v); }
template <class V> void describe(const reply::CustomAck& r, V& v) { describe_sub_payload(r, v); }

template <class V>
void describe(const reply::FileList& r, V& v) { v.merge("form", r.form); }
template <class V>
void describe(const reply::HeartRate& r, V& v) {
  v("bpm", "bpm", r.bpm);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::Spo2& r, V& v) {
  v("percent", "percent", r.percent);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::Temperature& r, V& v) {
  // A NaN or infinite celsius becomes null in JSON. The debug text prints NaN, inf or -inf.
  v("celsius", "celsius", r.celsius);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::BloodPressure& r, V& v) {
  v("systolic", "systolic", r.systolic);
  v("diastolic", "diastolic", r.diastolic);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::Step& r, V& v) {
  v("steps", "steps", r.steps);
  v("calories", "calories", r.calories);
  v("distance", "distance", r.distance);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::Sensor& r, V& v) {
  v("samples", "samples", r.samples);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::Sport& r, V& v) {
  v("sub", "sub", r.sub);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::Alarm& r, V& v) { v("raw", "raw", r.raw); }
template <class V>
void describe(const reply::HistoryRaw& r, V& v) { v("payload", "payload", r.payload); }
template <class V>
void describe(const reply::CollectionSwitch& r, V& v) {
  v("sub", "sub", r.sub);
  v("open", "open", r.open);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::CollectionAck& r, V& v) {
  v("cmd", "cmd", r.cmd);
  v("sub", "sub", r.sub);
  v("ok", "ok", r.ok);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::PpgFrequency& r, V& v) {
  v("frequency", "frequency", r.frequency);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::PpgRawData& r, V& v) {
  v("value", "value", r.value);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::JmCollection& r, V& v) {
  v("sub", "sub", r.sub);
  v("night", "night", r.night);
  v("morning", "morning", r.morning);
  v("afternoon", "afternoon", r.afternoon);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::CollectionBitmap& r, V& v) {
  v("bitmap", "bitmap", r.bitmap);
  v("bytes", "bytes", r.bytes);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::SensorFrequency& r, V& v) {
  v("acc", "acc", r.acc);
  v("gyro", "gyro", r.gyro);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::ScheduledStartup& r, V& v) {
  v("model", "model", r.model);
  v("start_time", "startTime", r.start_time);
  v("end_time", "endTime", r.end_time);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::SystemControl& r, V& v) {
  v("cmd", "cmd", r.cmd);
  v("sub", "sub", r.sub);
  // The nested record becomes a nested JSON object under "info", and in the debug text it becomes
  // "SystemControlInfo { ... }".
  v("info", "info", r.info);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::AlarmClock& r, V& v) {
  // JSON gives null when the alarms are absent and an array of objects otherwise. The debug text
  // gives None or Some([AlarmClockRecord { ... }, ...]).
  v("alarms", "alarms", r.alarms);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::HolidaySetting& r, V& v) {
  v("setting", "setting", r.setting);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::LaohuaModel& r, V& v) {
  v("info", "info", r.info);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::LoopbackRate& r, V& v) {
  v("length", "length", r.length);
  v("data", "data", r.data);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::WifiAck& r, V& v) {
  v("status", "status", r.status);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::HardLine& r, V& v) {
  v("info", "info", r.info);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::GomoreSleep& r, V& v) {
  // The view makes the nested JSON object carry its form's name under "resType". The reply's own
  // "kind" is added at the top level. In the debug text the form prints directly, for example
  // "data: Summary { ... }".
  v("data", "data", SleepResponseView{r.data});
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::GomoreUserInfo& r, V& v) {
  v("info", "info", r.info);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::HidFendaSetting& r, V& v) {
  v("setting", "setting", r.setting);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::FdMcuId& r, V& v) {
  v("mcu_id", "mcuId", r.mcu_id);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::ShimiSample& r, V& v) {
  // JSON writes axes as the number 6 or 3. The debug text writes Six or Three.
  v("axes", "axes", r.axes);
  v("seq", "seq", r.seq);
  v("values", "values", r.values);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::ShimiAck& r, V& v) {
  v("sub", "sub", r.sub);
  v("ok", "ok", r.ok);
  v("raw", "raw", r.raw);
}
template <class V>
void describe(const reply::AppAck& r, V& v) { v("payload", "payload", r.payload); }
template <class V>
void describe(const reply::Unknown& r, V& v) {
  v("cmd", "cmd", r.cmd);
  v("raw", "raw", r.raw);
}

// ---- Enumerations -------------------------------------------------------------------------------


// ---- JSON writer --------------------------------------------------------------------------------

struct JsonWriter {
  // Starting from an object makes a record that writes no JSON field still serialize as {} rather
  // than null.
  json obj = json::object();

  void name(std::string_view) {}
  template <class T>
  void operator()(std::string_view, std::string_view key, const T& value) { obj[std::string(key)] = of(value); }
  template <class T>
  void debug_only(std::string_view, const T&) {}
  template <class T>
  void json_only(std::string_view key, const T& value) { obj[std::string(key)] = of(value); }
  // update() overwrites keys that are already present. It needs an object, and each FileList form
  // is a record, so of() returns one.
  template <class T>
  void merge(std::string_view, const T& value) { obj.update(of(value)); }
  template <class T>
  void if_present(std::string_view, std::string_view key, const std::optional<T>& value) {
    // An empty optional leaves no key at all, whereas operator() writes null.
    if (value) obj[std::string(key)] = of(*value);
  }

  template <class T>
  static json record(const T& r) {
    // A fresh writer for each record gives nested records their own object instead of flattening
    // their keys into the outer one.
    JsonWriter w;
    describe(r, w);
    return std::move(w.obj);
  }

  static json sleep(const GomoreSleep& s, const char* tag) {
    // Serializes the active form's record and then adds the form's name. For example, a summary
    // with tag "kind" gives {..., "kind": "summary"}.
    json j = std::visit([](const auto& form) { return record(form); }, s.form);
    j[tag] = std::string(s.form_name());
    return j;
  }

  template <class T>
  static json of(const T& v) {
    // Enumerations are not integral, so ChargingState and ShimiAxes fall through to their own
    // branches. Any type that no branch matches goes to record(), which needs a describe overload.
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
      return json(v);
    } else if constexpr (std::is_same_v<T, double>) {
      // JSON has no NaN or infinity, so a value that is not finite is stored as null.
      return std::isfinite(v) ? json(v) : json(nullptr);
    } else if constexpr (is_optional<T>::value) {
      return v ? of(*v) : json(nullptr);
    } else if constexpr (is_vector<T>::value) {
      // Byte strings become arrays of numbers, not text: raw {0x01, 0xFF} gives [1, 255].
      json a = json::array();
      for (const auto& e : v) a.push_back(of(e));
      return a;
    } else if constexpr (is_variant<T>::value) {
      // Only the active alternative's JSON is written, with no marker of which alternative it is.
      return std::visit([](const auto& x) { return of(x); }, v);
    } else if constexpr (std::is_same_v<T, ChargingState>) {
      return json(std::string(charging_state_name(v)));
    } else if constexpr (std::is_same_v<T, reply::ShimiAxes>) {
      return json(v == reply::ShimiAxes::Six ? 6 : 3);
    } else if constexpr (std::is_same_v<T, SleepResponseView>) {
      return sleep(v.sleep, "resType");
    } else if constexpr (std::is_same_v<T, GomoreSleep>) {
      return sleep(v, "kind");
    } else {
      return record(v);
    }
  }
};

// ---- Debug writer -------------------------------------------------------------------------------



struct DebugWriter {
  // Appends to the caller's string. any records whether a field has already opened the braces of
  // this record.
  std::string& out;
  bool any = false;

  void name(std::string_view n) { out += n; }
  void field_name(std::string_view n) {
    // The first field opens " { " and each later field adds ", ". For example: "HidMode { touch:
    // 1, gesture: 0, system: 0, raw: [4] }".
    out += any ? ", " : " { ";
    any = true;
    out += n;
    out += ": ";
  }
  void finish() {
    // With no field written, only the name stays, as in "Empty".
    if (any) out += " }";
  }

  template <class T>
  void operator()(std::string_view name, std::string_view, const T& value) {
    field_name(name);
    of(out, value);
  }
  template <class T>
  void debug_only(std::string_view name, const T& value) { (*this)(name, {}, value); }
  template <class T>
  void json_only(std::string_view, const T&) {}
  template <class T>
  void merge(std::string_view name, const T& value) { (*this)(name, {}, value); }
  template <class T>
  void if_present(std::string_view name, std::string_view, const T& value) { (*this)(name, {}, value); }

  template <class T>
  static void record(std::string& out, const T& r) {
    // Each nested record gets its own writer, so its any flag and braces do not mix with those of
    // the record around it.
    DebugWriter w{out};
    describe(r, w);
    w.finish();
  }

  template <class T>
  static void of(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      // Widening to long long or unsigned long long prints int8_t and uint8_t as numbers and keeps
      // the sign: an int8_t seq of -1 prints -1, and a uint32_t of 4000000000 prints unchanged.
      out += std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      debug_form::number(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      debug_form::string_literal(out, v);
    } else if constexpr (is_optional<T>::value) {
      if (!v) {
        out += "None";
      } else {
        out += "Some(";
        of(out, *v);
        out += ')';
      }
    } else if constexpr (is_vector<T>::value) {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        of(out, e);
      }
      out += ']';
    } else if constexpr (is_variant<T>::value) {
      // Prints only the active alternative, for example "Summary { ... }", with no variant tag.
      std::visit([&](const auto& x) { of(out, x); }, v);
    } else if constexpr (std::is_same_v<T, ChargingState>) {
      out += debug_form::charging_state(v);
    } else if constexpr (std::is_same_v<T, reply::ShimiAxes>) {
      out += v == reply::ShimiAxes::Six ? "Six" : "Three";
    } else if constexpr (std::is_same_v<T, SleepResponseView>) {
      // In the debug text a sleep record is just its form. The "kind" or "resType" tag matters
      // only in JSON.
      of(out, v.sleep.form);
    } else if constexpr (std::is_same_v<T, GomoreSleep>) {
      of(out, v.form);
    } else {
      record(out, v);
    }
  }
};

template <class T>
std::string debug_of(const T& r) {
  // Starts empty, so for a nested record it yields just that record's text, for example
  // "JmCollection { night: 1, morning: 2, afternoon: 3 }".
  std::string out;
  DebugWriter::of(out, r);
  return out;
}

}  // namespace

// ---- Public members -----------------------------------------------------------------------------

std::string_view charging_state_name(ChargingState state) {
  switch (state) {
    case ChargingState::NotCharging: return "notCharging";
    case ChargingState::Charging: return "charging";
    case ChargingState::Full: return "full";
  }
  // A value outside the three states, for example one cast from a byte, gives "unknown".
  return "unknown";
}

std::string_view ParsedResponse::kind_name(ResponseKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // The bounds check turns a kind value outside the enum into "unknown" instead of reading past
  // the array.
  return i < kKindNames.size() ? kKindNames[i] : "unknown";
}

std::string_view ParsedResponse::debug_name(ResponseKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kDebugNames.size() ? kDebugNames[i] : "Unknown";
}

nlohmann::json ParsedResponse::serialize() const {
  json j = std::visit([](const auto& r) { return JsonWriter::record(r); }, value);
  // "kind" is written after the fields, so it overwrites any field with the same key. A battery
  // with type 0, no percent and state Charging gives {"chargingState": "charging", "kind":
  // "battery", "percent": null, "type": 0}.
  j["kind"] = std::string(kind_name());
  return j;
}

std::string ParsedResponse::debug_string() const {
  // The kind's debug name comes first, and record() then appends the braces, because no reply
  // describe calls name(). This gives, for example, "Battery { type_byte: 0, raw_value: 101,
  // percent: None, charging_state: Some(Charging) }".
  std::string out(debug_name(kind()));
  std::visit([&](const auto& r) { DebugWriter::record(out, r); }, value);
  return out;
}

std::string_view GomoreSleep::form_name() const {
  // The names follow the order of Form's four alternatives, which form.index() selects.
  static constexpr std::array<std::string_view, 4> kNames{"summary", "stage", "noSleepData", "dataUploadFinish"};
  return kNames[form.index()];
}

nlohmann::json GomoreSleep::serialize() const { return JsonWriter::sleep(*this, "kind"); }
nlohmann::json GomoreSleep::serialize_response() const { return JsonWriter::sleep(*this, "resType"); }
std::string GomoreSleep::debug_string() const { return debug_of(*this); }

// Defines both forms for a nested record. Each type listed below needs a describe overload above.
#define RING_RECORD_FORMS(Type)                                            \
  nlohmann::json Type::serialize() const { return JsonWriter::record(*this); } \
  std::string Type::debug_string() const { return debug_of(*this); }

RING_RECORD_FORMS(FileListItem)
RING_RECORD_FORMS(SystemControlInfo)
RING_RECORD_FORMS(AlarmClockRecord)
RING_RECORD_FORMS(HolidaySetting)
RING_RECORD_FORMS(LaohuaModelInfo)
RING_RECORD_FORMS(HardLineInfo)
RING_RECORD_FORMS(GomoreUserInfo)
RING_RECORD_FORMS(HidFendaSetting)
RING_RECORD_FORMS(JmCollection)
RING_RECORD_FORMS(HistoryRecord)

#undef RING_RECORD_FORMS

}  // namespace ring
