// The replies of the ring: one record per reply kind, and `ParsedResponse`, the tagged record that
// holds exactly one of them.
//
// Every notification the ring sends becomes one `ParsedResponse` (see parser.h). Each kind owns
// its byte strings and texts, so a `ParsedResponse` can be copied whole. The JSON form and the
// debug text of every kind and nested record are in response_json.cpp; they are declared here as
// members so that callers need only this header (nlohmann's forward header is light).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ring {

using Bytes = std::vector<std::uint8_t>;

// Charging state of a battery reply: 0 not charging, 1 charging, 2 full.
enum class ChargingState : std::uint8_t { NotCharging = 0, Charging = 1, Full = 2 };

// "notCharging", "charging", "full".
std::string_view charging_state_name(ChargingState state);

// Pieces of the debug text form, shared with the debug text of client events.
namespace debug_form {
// A text in double quotes with the usual escapes; control characters as \u{..}.
void string_literal(std::string& out, std::string_view s);
// Shortest round-trip form; a whole number keeps one decimal ("37.0"); NaN, inf, -inf.
void number(std::string& out, double d);
std::string_view charging_state(ChargingState s);
}  // namespace debug_form

// ---- Nested records -----------------------------------------------------------------------------

// One entry of the ring's file list.
struct FileListItem {
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  std::uint32_t size = 0;
  std::string name;  // NULs and then white space trimmed from both ends
  Bytes raw;         // the name bytes as received

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const FileListItem&) const = default;
};

// The device information record of a system-control reply. The fields from byte 64 on are
// present only when the frame reaches them.
struct SystemControlInfo {
  std::string firmware_version;
  std::string hardware_version;
  std::uint8_t battery = 0;
  std::uint8_t charging = 0;
  std::uint32_t collect_interval = 0;
  std::uint16_t step = 0;
  std::uint16_t key_self_test = 0;
  Bytes hid_code;  // 17 bytes
  std::uint8_t hid_touch = 0;
  std::uint8_t hid_gesture = 0;
  std::uint8_t hid_system = 0;
  std::uint8_t heart_rate = 0;
  std::uint8_t blood_oxygen = 0;
  std::uint8_t hrv = 0;
  std::uint8_t pressure = 0;
  std::uint8_t temperature = 0;
  std::uint8_t female_health = 0;
  std::uint8_t vibration = 0;
  std::uint8_t ecg = 0;
  std::uint8_t microphone = 0;
  std::uint8_t sport = 0;
  std::optional<std::uint8_t> blood_pressure;
  std::optional<std::uint8_t> blood_sugar;
  std::optional<std::uint8_t> file_system;
  std::optional<std::uint8_t> gomore_sleep;
  std::optional<std::uint8_t> age;
  std::optional<std::uint8_t> gender;
  std::optional<std::uint8_t> gomore_height;
  std::optional<std::uint8_t> gomore_weight;
  std::optional<std::uint16_t> gomore_max_heart_rate;
  std::optional<std::uint8_t> gomore_normal_heart_rate;
  std::optional<std::uint8_t> gomore_blood_oxygen;
  std::optional<std::uint8_t> blood_pressure_support;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const SystemControlInfo&) const = default;
};

// One alarm of an alarm-clock reply.
struct AlarmClockRecord {
  std::uint32_t time = 0;
  std::uint8_t repetitive_type = 0;
  std::uint8_t vibration_effect = 0;
  std::uint8_t on_or_off = 0;
  std::uint8_t week_bitmask = 0;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const AlarmClockRecord&) const = default;
};

struct HolidaySetting {
  std::uint16_t year = 0;
  std::vector<std::uint16_t> non_weekend_holidays;
  std::vector<std::uint16_t> working_days_on_weekends;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const HolidaySetting&) const = default;
};

// The burn-in test record.
struct LaohuaModelInfo {
  std::uint16_t total_minutes = 0;
  std::uint32_t start_time = 0;
  std::uint32_t end_time = 0;
  std::uint8_t status = 0;
  std::uint16_t temperature = 0;
  std::uint32_t temperature_time = 0;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const LaohuaModelInfo&) const = default;
};

struct HardLineInfo {
  std::uint32_t total = 0;
  std::uint32_t current = 0;
  std::uint32_t time = 0;
  std::uint8_t status = 0;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const HardLineInfo&) const = default;
};

// The user profile. The ring's bytes are kept as the signed numbers the profile uses.
struct GomoreUserInfo {
  std::uint8_t age = 0;
  std::uint8_t sex = 0;
  std::uint8_t height = 0;
  std::uint8_t weight = 0;
  std::int16_t maximum_heart_rate = 0;  // big-endian in the frame
  std::int8_t normal_heart_rate = 0;
  std::int8_t maximal_oxygen_uptake = 0;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const GomoreUserInfo&) const = default;
};

struct HidFendaSetting {
  std::uint8_t sh = 0;
  std::uint8_t xh = 0;
  std::uint8_t dxz = 0;
  std::uint8_t nyn = 0;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const HidFendaSetting&) const = default;
};

// Collection times of the night, morning and afternoon.
struct JmCollection {
  std::uint8_t night = 0;
  std::uint8_t morning = 0;
  std::uint8_t afternoon = 0;

  nlohmann::json serialize() const;
  std::string debug_string() const;
  bool operator==(const JmCollection&) const = default;
};

// Sleep data of the ring: one of four forms.
struct GomoreSleepSummary {
  std::int32_t start_ts = 0;
  std::int32_t end_ts = 0;
  std::int16_t num_epochs = 0;
  std::int16_t latency = 0;
  std::int16_t wake_times = 0;
  std::int16_t total_sleep_time = 0;
  std::int16_t waso = 0;
  std::int16_t sleep_period = 0;
  std::int16_t efficiency = 0;
  std::int16_t wake_ratio = 0;
  std::int16_t rem_ratio = 0;
  std::int16_t light_ratio = 0;
  std::int16_t deep_ratio = 0;
  std::int16_t wake_num_minutes = 0;
  std::int16_t rem_num_minutes = 0;
  std::int16_t light_num_minutes = 0;
  std::int16_t deep_num_minutes = 0;
  std::uint8_t score = 0;
  std::uint8_t type = 0;
  bool operator==(const GomoreSleepSummary&) const = default;
};

struct GomoreSleepStage {
  std::int32_t start_ts = 0;
  std::int32_t end_ts = 0;
  std::uint8_t pack_num = 0;
  std::uint8_t pack_no = 0;
  std::uint8_t stage_num = 0;
  Bytes stages;
  bool operator==(const GomoreSleepStage&) const = default;
};

struct GomoreSleepNoData {
  bool operator==(const GomoreSleepNoData&) const = default;
};

struct GomoreSleepUploadFinish {
  bool operator==(const GomoreSleepUploadFinish&) const = default;
};

struct GomoreSleep {
  using Form = std::variant<GomoreSleepSummary, GomoreSleepStage, GomoreSleepNoData, GomoreSleepUploadFinish>;
  Form form;

  // "summary", "stage", "noSleepData", "dataUploadFinish".
  std::string_view form_name() const;
  // Result form: the form's name under "kind".
  nlohmann::json serialize() const;
  // Reply form: the form's name under "resType".
  nlohmann::json serialize_response() const;
  std::string debug_string() const;
  bool operator==(const GomoreSleep&) const = default;
};

// ---- Reply kinds --------------------------------------------------------------------------------

// The kinds in their fixed order; the value of each is its index in `ParsedResponse::Value`.
enum class ResponseKind : std::uint8_t {
  Battery, Version, Time, Sn, BtName, BtNameAck, HidAck, HidMode, HidCode, Key, File, FileList,
  Audio, HeartRate, Spo2, Temperature, BloodPressure, Step, Sensor, Sport, Alarm, HistoryRaw,
  CollectionSwitch, CollectionAck, PpgFrequency, PpgRawData, JmCollection, CollectionBitmap,
  SensorFrequency, ScheduledStartup, SystemControl, SerialAck, AlarmClock, HolidayAck,
  HolidaySetting, LaohuaModel, LoopbackRate, WifiAck, HardLine, HardLineClear, LocalRecording,
  GomoreSleep, GomoreUserAck, GomoreUserInfo, HidFendaAck, HidFendaSetting, FdMcuId, ShimiSample,
  ShimiAck, SystemAck, CustomAck, AppAck, Unknown,
};

inline constexpr std::size_t kResponseKindCount = static_cast<std::size_t>(ResponseKind::Unknown) + 1;

// "raw" means the whole frame and "payload" the frame from the sub-command on, unless a field
// says otherwise.
namespace reply {

#define RING_REPLY_KIND(Name) \
  static constexpr ResponseKind kKind = ResponseKind::Name; \
  bool operator==(const Name&) const = default

struct Battery {
  std::uint8_t type_byte = 0;
  std::uint8_t raw_value = 0;
  std::optional<std::uint8_t> percent;
  std::optional<ChargingState> charging_state;
  RING_REPLY_KIND(Battery);
};
struct Version {
  std::string text;
  std::uint8_t sub = 0;
  Bytes raw;
  RING_REPLY_KIND(Version);
};
struct Time {
  Bytes payload;
  RING_REPLY_KIND(Time);
};
struct Sn {
  std::string text;
  RING_REPLY_KIND(Sn);
};
struct BtName {
  std::string text;
  RING_REPLY_KIND(BtName);
};
struct BtNameAck {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(BtNameAck);
};
struct HidAck {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(HidAck);
};
struct HidMode {
  std::uint8_t touch = 0;
  std::uint8_t gesture = 0;
  std::uint8_t system = 0;
  Bytes raw;
  RING_REPLY_KIND(HidMode);
};
struct HidCode {
  Bytes raw;  // bytes 4 to the end, not the whole frame
  std::optional<std::uint8_t> touch_bits;
  std::optional<std::uint8_t> gesture_bits;
  std::optional<bool> touch_photograph;
  std::optional<bool> touch_short_video;
  std::optional<bool> touch_music;
  std::optional<bool> touch_ppt;
  std::optional<bool> touch_audio;
  std::optional<bool> gesture_photograph;
  std::optional<bool> gesture_short_video;
  std::optional<bool> gesture_music;
  std::optional<bool> gesture_ppt;
  std::optional<bool> gesture_snap_fingers;
  RING_REPLY_KIND(HidCode);
};
struct Key {
  std::uint8_t key_code = 0;
  Bytes raw;
  RING_REPLY_KIND(Key);
};
struct File {
  std::uint8_t sub = 0;
  Bytes payload;
  RING_REPLY_KIND(File);
};
// A file-list reply: an entry, the end of the list (total 0), or a frame that could not be read.
struct FileList {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Invalid {
    Bytes raw;
    bool operator==(const Invalid&) const = default;
  };
  std::variant<Empty, FileListItem, Invalid> form;

  bool is_empty() const { return form.index() == 0; }
  const FileListItem* item() const { return std::get_if<FileListItem>(&form); }
  const Invalid* invalid() const { return std::get_if<Invalid>(&form); }
  RING_REPLY_KIND(FileList);
};
struct Audio {
  std::uint8_t sub = 0;
  Bytes payload;
  RING_REPLY_KIND(Audio);
};
struct HeartRate {
  std::uint8_t bpm = 0;
  Bytes raw;
  RING_REPLY_KIND(HeartRate);
};
struct Spo2 {
  std::uint8_t percent = 0;
  Bytes raw;
  RING_REPLY_KIND(Spo2);
};
struct Temperature {
  double celsius = 0.0;
  Bytes raw;
  RING_REPLY_KIND(Temperature);
};
struct BloodPressure {
  std::uint8_t systolic = 0;
  std::uint8_t diastolic = 0;
  Bytes raw;
  RING_REPLY_KIND(BloodPressure);
};
struct Step {
  std::uint32_t steps = 0;
  std::uint32_t calories = 0;
  std::uint32_t distance = 0;
  Bytes raw;
  RING_REPLY_KIND(Step);
};
struct Sensor {
  std::vector<std::int16_t> samples;
  Bytes raw;
  RING_REPLY_KIND(Sensor);
};
struct Sport {
  std::uint8_t sub = 0;
  Bytes raw;
  RING_REPLY_KIND(Sport);
};
struct Alarm {
  Bytes raw;
  RING_REPLY_KIND(Alarm);
};
struct HistoryRaw {
  Bytes payload;
  RING_REPLY_KIND(HistoryRaw);
};
struct CollectionSwitch {
  std::uint8_t sub = 0;
  bool open = false;
  Bytes raw;
  RING_REPLY_KIND(CollectionSwitch);
};
struct CollectionAck {
  std::uint8_t cmd = 0;
  std::uint8_t sub = 0;
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(CollectionAck);
};
struct PpgFrequency {
  std::uint16_t frequency = 0;
  Bytes raw;
  RING_REPLY_KIND(PpgFrequency);
};
struct PpgRawData {
  std::uint32_t value = 0;
  Bytes raw;
  RING_REPLY_KIND(PpgRawData);
};
struct JmCollection {
  std::uint8_t sub = 0;
  std::uint8_t night = 0;
  std::uint8_t morning = 0;
  std::uint8_t afternoon = 0;
  Bytes raw;

  ring::JmCollection times() const { return {night, morning, afternoon}; }
  RING_REPLY_KIND(JmCollection);
};
struct CollectionBitmap {
  std::uint32_t bitmap = 0;
  Bytes bytes;
  Bytes raw;
  RING_REPLY_KIND(CollectionBitmap);
};
struct SensorFrequency {
  std::uint16_t acc = 0;
  std::uint16_t gyro = 0;
  Bytes raw;
  RING_REPLY_KIND(SensorFrequency);
};
struct ScheduledStartup {
  std::uint8_t model = 0;
  std::uint32_t start_time = 0;
  std::uint32_t end_time = 0;
  Bytes raw;
  RING_REPLY_KIND(ScheduledStartup);
};
struct SystemControl {
  std::uint8_t cmd = 0;
  std::uint8_t sub = 0;
  SystemControlInfo info;
  Bytes raw;
  RING_REPLY_KIND(SystemControl);
};
struct SerialAck {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(SerialAck);
};
struct AlarmClock {
  std::optional<std::vector<AlarmClockRecord>> alarms;  // five entries when present
  Bytes raw;
  RING_REPLY_KIND(AlarmClock);
};
struct HolidayAck {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(HolidayAck);
};
struct HolidaySetting {
  std::optional<ring::HolidaySetting> setting;
  Bytes raw;
  RING_REPLY_KIND(HolidaySetting);
};
struct LaohuaModel {
  LaohuaModelInfo info;
  Bytes raw;
  RING_REPLY_KIND(LaohuaModel);
};
struct LoopbackRate {
  std::uint8_t length = 0;
  Bytes data;
  Bytes raw;
  RING_REPLY_KIND(LoopbackRate);
};
struct WifiAck {
  std::uint8_t status = 0;
  Bytes raw;
  RING_REPLY_KIND(WifiAck);
};
struct HardLine {
  HardLineInfo info;
  Bytes raw;
  RING_REPLY_KIND(HardLine);
};
struct HardLineClear {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(HardLineClear);
};
struct LocalRecording {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(LocalRecording);
};
struct GomoreSleep {
  ring::GomoreSleep data;
  Bytes raw;
  RING_REPLY_KIND(GomoreSleep);
};
struct GomoreUserAck {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(GomoreUserAck);
};
struct GomoreUserInfo {
  ring::GomoreUserInfo info;
  Bytes raw;
  RING_REPLY_KIND(GomoreUserInfo);
};
struct HidFendaAck {
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(HidFendaAck);
};
struct HidFendaSetting {
  ring::HidFendaSetting setting;
  Bytes raw;
  RING_REPLY_KIND(HidFendaSetting);
};
struct FdMcuId {
  Bytes mcu_id;
  Bytes raw;
  RING_REPLY_KIND(FdMcuId);
};
// Axes of a motion sample: six (sub 0, nine values) or three (sub 1, three values).
enum class ShimiAxes : std::uint8_t { Six, Three };
struct ShimiSample {
  ShimiAxes axes = ShimiAxes::Six;
  std::int8_t seq = 0;
  std::vector<std::int16_t> values;
  Bytes raw;
  RING_REPLY_KIND(ShimiSample);
};
struct ShimiAck {
  std::uint8_t sub = 0;
  bool ok = false;
  Bytes raw;
  RING_REPLY_KIND(ShimiAck);
};
struct SystemAck {
  std::uint8_t sub = 0;
  Bytes payload;
  RING_REPLY_KIND(SystemAck);
};
struct CustomAck {
  std::uint8_t sub = 0;
  Bytes payload;
  RING_REPLY_KIND(CustomAck);
};
struct AppAck {
  Bytes payload;
  RING_REPLY_KIND(AppAck);
};
struct Unknown {
  std::uint8_t cmd = 0;
  Bytes raw;
  RING_REPLY_KIND(Unknown);
};

#undef RING_REPLY_KIND

}  // namespace reply

// One parsed notification of the ring. Its special members are compiled once, in response.cpp
// (a variant of this many kinds is costly to copy and move in every file; see util/wide_variant.h).
struct ParsedResponse {
  using Value = std::variant<
      reply::Battery, reply::Version, reply::Time, reply::Sn, reply::BtName, reply::BtNameAck,
      reply::HidAck, reply::HidMode, reply::HidCode, reply::Key, reply::File, reply::FileList,
      reply::Audio, reply::HeartRate, reply::Spo2, reply::Temperature, reply::BloodPressure,
      reply::Step, reply::Sensor, reply::Sport, reply::Alarm, reply::HistoryRaw,
      reply::CollectionSwitch, reply::CollectionAck, reply::PpgFrequency, reply::PpgRawData,
      reply::JmCollection, reply::CollectionBitmap, reply::SensorFrequency,
      reply::ScheduledStartup, reply::SystemControl, reply::SerialAck, reply::AlarmClock,
      reply::HolidayAck, reply::HolidaySetting, reply::LaohuaModel, reply::LoopbackRate,
      reply::WifiAck, reply::HardLine, reply::HardLineClear, reply::LocalRecording,
      reply::GomoreSleep, reply::GomoreUserAck, reply::GomoreUserInfo, reply::HidFendaAck,
      reply::HidFendaSetting, reply::FdMcuId, reply::ShimiSample, reply::ShimiAck,
      reply::SystemAck, reply::CustomAck, reply::AppAck, reply::Unknown>;

  Value value;

  // An `unknown` reply with no bytes.
  ParsedResponse();
  template <class T, class = decltype(T::kKind)>
  ParsedResponse(T reply) : ParsedResponse(T::kKind, &reply) {}  // NOLINT: every kind is a ParsedResponse

  ParsedResponse(const ParsedResponse& other);
  ParsedResponse(ParsedResponse&& other) noexcept;
  ParsedResponse& operator=(const ParsedResponse& other);
  ParsedResponse& operator=(ParsedResponse&& other) noexcept;
  ~ParsedResponse();

  ResponseKind kind() const { return static_cast<ResponseKind>(value.index()); }

  // The kind's name: "battery", "version", ..., "unknown" (the "kind" of the JSON form and the
  // names in "expected {} response, got {}").
  static std::string_view kind_name(ResponseKind kind);
  std::string_view kind_name() const { return kind_name(kind()); }
  // The kind's name in upper camel case: "Battery", ..., "Unknown".
  static std::string_view debug_name(ResponseKind kind);

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // The reply as kind T, or null. Not on a temporary, whose reply would be gone at once.
  template <class T>
  const T* get() const& { return std::get_if<T>(&value); }
  template <class T>
  T* get() & { return std::get_if<T>(&value); }
  template <class T>
  const T* get() const&& = delete;

  // The JSON object of the reply, tagged with "kind". Cannot fail.
  nlohmann::json serialize() const;
  // "Battery { type_byte: 0, raw_value: 101, percent: None, charging_state: Some(Charging) }".
  std::string debug_string() const;

  bool operator==(const ParsedResponse& other) const;

 private:
  // Moves the reply of kind `kind` out of `*reply`.
  ParsedResponse(ResponseKind kind, void* reply);
};

static_assert(std::variant_size_v<ParsedResponse::Value> == kResponseKindCount);

}  // namespace ring
