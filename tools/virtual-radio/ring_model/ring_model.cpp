/*
 * Simulates a ring peripheral for the virtual radio. It reads a JSON scenario into its state,
 * answers command frames written to its TX characteristic with notifications on RX, and streams
 * files and live audio through timer callbacks from ModelHost. on_write checks the 00 seq cmd sub
 * head, answer dispatches by command to handlers that read or change the state, and reply passes
 * each answer through the matching scripted faults before send and notify. Downloads and the audio
 * stream run as chains of scheduled ticks, and each tick carries a generation number, so stopping
 * bumps the counter and any tick already queued returns at once. control serves out-of-band
 * requests for events, faults, files, battery and state.
 */
#include "tools/virtual-radio/ring_model/ring_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ring-ble/src/dfu_uuids.h"
#include "ring-ble/src/ring_uuids.h"
#include "tools/virtual-radio/dfu_model/buttonless.h"
#include "tools/virtual-radio/ring_model/ima_adpcm.h"
#include "tools/virtual-radio/ring_model/wav.h"
#include "tools/virtual-radio/scenario_values.h"

namespace vradio::ring_model {
namespace {

using nlohmann::json;
using Span = std::span<const std::uint8_t>;

// The sequence byte kept for the ring's own battery reports. next_event_seq and the otherSeq fault
// both skip it, so no other frame carries it.
constexpr std::uint8_t kUnsolicitedBatterySeq = 42;
// The headless greeting a client writes first.
constexpr std::array<std::uint8_t, 2> kHello = {0x01, 0x00};

// ---- Byte writing -------------------------------------------------------------------------------

class W {
 public:
  // Appends the low byte of v. The wider writers build on it, so every multi-byte value is
  // little-endian except u16be.
  W& u8(std::uint64_t v) {
    b_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  W& u16(std::uint64_t v) { return u8(v).u8(v >> 8); }
  // Big-endian; used only for the maximum heart rate in the user record.
  W& u16be(std::uint64_t v) { return u8(v >> 8).u8(v); }
  W& u32(std::uint64_t v) { return u16(v).u16(v >> 16); }
  W& bytes(Span s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  W& text(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  // A text in a fixed-width field, cut or padded with 0x00.
  W& field(std::string_view s, std::size_t width) {
    // For example, field("1.0.0", 10) writes the five characters and then five zero bytes; a text
    // longer than width loses its tail.
    for (std::size_t i = 0; i < width; ++i) u8(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
    return *this;
  }
  // Moves the buffer out, which leaves the writer empty.
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
};

// The head of every ring frame: 0x00, sequence, command, sub-command.
W head(std::uint8_t seq, std::uint8_t cmd, std::uint8_t sub) {
  W w;
  w.u8(0).u8(seq).u8(cmd).u8(sub);
  return w;
}

// Little-endian reads at a byte offset. Each caller checks the span's length before calling.
std::uint32_t rd32(Span p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
         static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}
std::uint16_t rd16(Span p, std::size_t at) { return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8); }

// ---- The ring's command bytes -------------------------------------------------------------------
//
// Byte 2 of a frame (the command) and byte 3 (the sub-command) as the ring tells them apart. The
// model keeps its own table on purpose: it links none of the module's protocol code.

namespace cmd {
constexpr std::uint8_t kTimeSync = 0x10;
constexpr std::uint8_t kVersion = 0x11;
constexpr std::uint8_t kBattery = 0x12;
constexpr std::uint8_t kHeartRate = 0x31;
constexpr std::uint8_t kSpo2 = 0x32;
constexpr std::uint8_t kTemperature = 0x34;
constexpr std::uint8_t kSteps = 0x35;
constexpr std::uint8_t kStorage = 0x36;  // sleep record, history, files
constexpr std::uint8_t kSettings = 0x37;
constexpr std::uint8_t kExercise = 0x38;  // also the scheduled start-up
constexpr std::uint8_t kBloodPressure = 0x3A;
constexpr std::uint8_t kBloodPressureAlt = 0x3B;
constexpr std::uint8_t kSensorFrequency = 0x40;
constexpr std::uint8_t kShimi = 0x43;
constexpr std::uint8_t kExerciseLink = 0x44;  // the headless exercise writes: 00 44 38 ...
// Used only in event frames, for key presses that the ring reports on its own.
constexpr std::uint8_t kKey = 0x61;
constexpr std::uint8_t kAudio = 0x71;
constexpr std::uint8_t kHid = 0x85;
constexpr std::uint8_t kAlarms = 0x87;
constexpr std::uint8_t kDeviceInfo = 0xA0;
constexpr std::uint8_t kWifi = 0xB1;
constexpr std::uint8_t kFactory = 0xF2;
}  // namespace cmd

namespace storage {  // cmd::kStorage
constexpr std::uint8_t kSleep = 0x05;
constexpr std::uint8_t kFileList = 0x10;  // the sub-commands below it ask for history of that type
constexpr std::uint8_t kDownload = 0x11;
constexpr std::uint8_t kDelete = 0x12;
constexpr std::uint8_t kFormat = 0x13;
constexpr std::uint8_t kMemory = 0x14;
constexpr std::uint8_t kState = 0x17;
constexpr std::uint8_t kDownloadStatus = 0x1A;  // 36 1A 01 downloads every file; 36 1A status answers
constexpr std::uint8_t kDownloadEnd = 0x1D;
}  // namespace storage

namespace settings {  // cmd::kSettings
constexpr std::uint8_t kSetCollectionBitmap = 0x00;
constexpr std::uint8_t kCollectionBitmap = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kSetName = 0x03;
constexpr std::uint8_t kName = 0x04;
constexpr std::uint8_t kSetSerial = 0x09;
constexpr std::uint8_t kSetUserInfo = 0x10;
constexpr std::uint8_t kSetPpgFrequency = 0x15;
constexpr std::uint8_t kPpgFrequency = 0x16;
// Collection switches: each setter sits one below its query.
constexpr std::uint8_t kSetGyroscope = 0x17;
constexpr std::uint8_t kGyroscope = 0x18;
constexpr std::uint8_t kSetAcceleration = 0x19;
constexpr std::uint8_t kAcceleration = 0x1A;
constexpr std::uint8_t kSetTemperature = 0x1B;
constexpr std::uint8_t kTemperature = 0x1C;
constexpr std::uint8_t kSetPpg = 0x1D;
constexpr std::uint8_t kPpg = 0x1E;
constexpr std::uint8_t kSetPpgRaw = 0x1F;
constexpr std::uint8_t kPpgRaw = 0x20;
constexpr std::uint8_t kSetPpgAutomatic = 0x21;
constexpr std::uint8_t kPpgAutomatic = 0x22;
constexpr std::uint8_t kSetUser = 0x23;
constexpr std::uint8_t kUser = 0x24;
constexpr std::uint8_t kSetJm = 0x27;
constexpr std::uint8_t kJm = 0x28;
constexpr std::uint8_t kDeviceInfo = 0xA0;
}  // namespace settings

namespace exercise {  // cmd::kExercise
constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kStop = 0x03;
constexpr std::uint8_t kSetSchedule = 0x05;
constexpr std::uint8_t kSchedule = 0x06;
}  // namespace exercise

namespace audio {  // cmd::kAudio
constexpr std::uint8_t kStream = 0x01;  // 71 01 01: on; 71 01 00: off
constexpr std::uint8_t kNewRecording = 0x02;
constexpr std::uint8_t kSetLocalRecording = 0x05;
constexpr std::uint8_t kHardLine = 0x06;
constexpr std::uint8_t kClearHardLine = 0x07;
}  // namespace audio

namespace hid {  // cmd::kHid
constexpr std::uint8_t kSetHid = 0x01;
constexpr std::uint8_t kModes = 0x02;
constexpr std::uint8_t kCode = 0x03;
constexpr std::uint8_t kSetFenda = 0x04;
constexpr std::uint8_t kFenda = 0x05;
}  // namespace hid

namespace alarms {  // cmd::kAlarms
constexpr std::uint8_t kAlarms = 0x01;
constexpr std::uint8_t kSetAlarms = 0x03;
constexpr std::uint8_t kSetHolidays = 0x04;
constexpr std::uint8_t kHolidays = 0x05;
}  // namespace alarms

namespace factory {  // cmd::kFactory
constexpr std::uint8_t kMcuId = 0x16;
constexpr std::uint8_t kLoopback = 0x3A;
constexpr std::uint8_t kStartAgeing = 0x41;
constexpr std::uint8_t kAgeing = 0x42;
constexpr std::uint8_t kSerial = 0x46;
}  // namespace factory

// ---- Scenario reading ---------------------------------------------------------------------------

constexpr ScenarioValues scenario{"ring scenario"};

// Accepts the charging state as a name or as an integer 0 to 2 and returns the number; for
// example, "full" gives 2. A missing key or a non-object gives fallback, and an unknown name is
// passed to scenario.bad.
std::uint8_t charging_of(const json& obj, const char* key, std::uint8_t fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const json& v = obj.at(key);
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "notCharging") return 0;
    if (s == "charging") return 1;
    if (s == "full") return 2;
    scenario.bad(key, "must be \"notCharging\", \"charging\" or \"full\"");
  }
  return static_cast<std::uint8_t>(scenario.integer(obj, key, fallback, 0, 2));
}

// The audio of a file or stream entry: "wavHex" (the file's bytes) or "wavPath" (a file to read).
std::optional<WavAudio> wav_of(const json& obj) {
  if (!obj.is_object()) return std::nullopt;
  Bytes bytes;
  // When both keys are present, wavHex wins.
  if (obj.contains("wavHex")) {
    bytes = scenario.from_hex("wavHex", scenario.text_of(obj, "wavHex", ""));
  } else if (obj.contains("wavPath")) {
    const std::string path = scenario.text_of(obj, "wavPath", "");
    // Reads the whole file as raw bytes, and parse_wav then turns them into audio.
    std::ifstream in(path, std::ios::binary);
    if (!in) scenario.bad("wavPath", "cannot read " + path);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    return std::nullopt;
  }
  return parse_wav(bytes);
}

// The hex text must give exactly six bytes. They are reversed so that the last byte of the text
// comes first in the advertisement data.
Bytes mac_of(const json& obj) {
  const std::string text = scenario.text_of(obj, "mac", "C0:FF:EE:00:00:01");
  Bytes b = scenario.from_hex("mac", text);
  if (b.size() != 6) scenario.bad("mac", "must hold six bytes");
  std::reverse(b.begin(), b.end());  // stored last byte first
  return b;
}

// Uppercases ASCII letters only, so recording_channels matches suffixes in any case.
std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// ---- Model records ------------------------------------------------------------------------------

struct StoredFile {
  std::string name;
  // A WAV entry holds its IMA ADPCM bytes here, and any other entry holds the decoded hex.
  // Downloads, the file list and the memory answer all use its size.
  Bytes data;
  unsigned channels = 0;              // 0: plain bytes
  std::vector<std::int16_t> samples;  // the model's reconstruction of an encoded recording
};

// One history record from the scenario or from an event; history_frame lays it out.
struct HistoryEntry {
  std::uint32_t time = 0;
  std::uint8_t measure_type = 0;
  std::uint16_t steps = 0;
  std::uint8_t heart_rate = 0;
  std::uint16_t temperature = 0;
  // Both optional fields become trailing items only when they are present.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> blood_pressure;  // low, high
  std::optional<std::uint8_t> battery;
};

// Missing keys read as zero. Blood pressure appears when either bound is given, and the missing
// bound is then 0.
HistoryEntry history_of(const json& e) {
  HistoryEntry h;
  h.time = scenario.u32_of(e, "time", 0);
  h.measure_type = scenario.u8_of(e, "measureType", 0);
  h.steps = scenario.u16_of(e, "steps", 0);
  h.heart_rate = scenario.u8_of(e, "heartRate", 0);
  h.temperature = scenario.u16_of(e, "temperature", 0);
  if (e.contains("bloodPressureLow") || e.contains("bloodPressureHigh")) {
    h.blood_pressure = std::make_pair(scenario.u8_of(e, "bloodPressureLow", 0), scenario.u8_of(e, "bloodPressureHigh", 0));
  }
  if (e.contains("battery")) h.battery = scenario.u8_of(e, "battery", 0);
  return h;
}

// The history frame: a fixed header, then items (length, type, payload).
Bytes history_frame(std::uint8_t seq, std::uint8_t type, const HistoryEntry& h) {
  // A 29-byte fixed header, zero wherever the model has no value. Time sits at 12..15, steps at
  // 16..17, heart rate at 18, temperature at 22..23 and measure type at 26, all little-endian.
  Bytes f(29, 0);
  f[1] = seq;
  f[2] = cmd::kStorage;
  f[3] = type;
  for (int i = 0; i < 4; ++i) f[12 + i] = static_cast<std::uint8_t>(h.time >> (8 * i));
  f[16] = static_cast<std::uint8_t>(h.steps);
  f[17] = static_cast<std::uint8_t>(h.steps >> 8);
  f[18] = h.heart_rate;
  f[22] = static_cast<std::uint8_t>(h.temperature);
  f[23] = static_cast<std::uint8_t>(h.temperature >> 8);
  f[26] = h.measure_type;
  f[28] = 0;  // no skipped entries
  W items;
  // Each item is length, type and payload, where the length counts the type byte plus the payload:
  // 3 for the two blood pressure bytes and 2 for the one battery byte.
  if (h.blood_pressure) items.u8(3).u8(15).u8(h.blood_pressure->first).u8(h.blood_pressure->second);
  if (h.battery) items.u8(2).u8(4).u8(*h.battery);
  const Bytes tail = items.take();
  f.reserve(f.size() + tail.size());
  for (std::uint8_t b : tail) f.push_back(b);
  return f;
}

// A scripted fault. Its kind decides where it applies, params holds its filters and values, and
// remaining counts the firings left.
struct Fault {
  json params;
  std::string kind;
  std::int64_t remaining = 1;  // -1: every time
};

// These three kind sets send a fault to replies, to the audio stream or to downloads; take_fault
// and reply filter by them.
const std::set<std::string>& reply_fault_kinds() {
  static const std::set<std::string> k = {"delay", "withhold", "truncate", "otherKind", "otherSeq"};
  return k;
}
const std::set<std::string>& audio_fault_kinds() {
  static const std::set<std::string> k = {"audioDrop", "audioReorder", "audioRepeat", "audioPause", "audioChannel"};
  return k;
}
const std::set<std::string>& download_fault_kinds() {
  static const std::set<std::string> k = {"downloadStall", "downloadEarlyEnd", "downloadFail", "downloadDrop"};
  return k;
}

// Parses one fault object and rejects unknown kinds. "times" may be -1 for a fault that never runs
// out; 0 gives a fault that never fires and is dropped at the next drop_spent_faults.
Fault fault_of(const json& params) {
  if (!params.is_object()) scenario.bad("fault", "must be an object");
  Fault f;
  f.params = params;
  f.kind = scenario.text_of(params, "kind", "");
  if (!reply_fault_kinds().count(f.kind) && !audio_fault_kinds().count(f.kind) && !download_fault_kinds().count(f.kind)) {
    scenario.bad("fault.kind", "unknown fault \"" + f.kind + "\"");
  }
  f.remaining = scenario.integer(params, "times", 1, -1, INT64_MAX);
  // Check the fields now, so that a bad fault fails when it is added, not when it fires.
  scenario.integer(params, "cmd", 0, 0, 255);
  scenario.integer(params, "sub", 0, 0, 255);
  scenario.integer(params, "at", 0, 0, 0xFFFFFFFFll);
  scenario.integer(params, "ms", 0, 0, 3'600'000);
  scenario.integer(params, "count", 1, 1, 1'000'000);
  scenario.integer(params, "lag", 0, 0, 1'000'000);
  scenario.integer(params, "bytes", 0, 0, 1'000'000);
  scenario.integer(params, "seq", 0, 0, 255);
  scenario.integer(params, "status", 0, 0, 255);
  // audioChannel may switch only to the stream types that next_audio_frame encodes: 1 and 8 as
  // mono, 9 as dual.
  if (f.kind == "audioChannel") {
    const std::int64_t type = scenario.integer(params, "type", 9, 0, 255);
    if (type != 1 && type != 8 && type != 9) scenario.bad("fault.type", "audio type must be 1, 8 or 9");
  }
  // The hex is decoded here only to check it; reply decodes it again when an otherKind fault
  // fires.
  if (params.contains("hex")) scenario.from_hex("fault.hex", scenario.text_of(params, "hex", ""));
  return f;
}

// ---- The ring -----------------------------------------------------------------------------------

class RingModel final : public PeripheralModel {
 public:
  explicit RingModel(const json& cfg);

  // Hooks the buttonless service to the host first. When buttonless DFU is on and the ring is set
  // to start in the bootloader, the ring neither sets its advertisement nor advertises;
  // returnFromBootloader in control does that later.
  void attach(ModelHost& host) override {
    host_ = &host;
    buttonless_.attach(host);
    if (buttonless_on_ && buttonless_.starts_in_bootloader()) {
      buttonless_.start_in_bootloader();
      return;
    }
    advertise();
    host_->set_advertising(true);
  }
  std::optional<std::string> on_write(const std::string& char_uuid, Span value, bool with_response) override;
  void on_links_changed(std::size_t linked_clients) override;
  json control(const json& request) override;

 private:
  // Replies and notifications.
  std::optional<Bytes> answer(std::uint8_t seq, std::uint8_t command, Span p);
  // The answers by command group (p from the sub-command on).
  std::optional<Bytes> measurement_answer(std::uint8_t seq, std::uint8_t command, std::uint8_t sub);
  std::optional<Bytes> storage_answer(std::uint8_t seq, Span p);
  Bytes sleep_record(std::uint8_t seq) const;
  std::optional<Bytes> file_list(std::uint8_t seq);
  std::optional<Bytes> history(std::uint8_t seq, std::uint8_t type, std::uint32_t since);
  std::optional<Bytes> settings_answer(std::uint8_t seq, Span p);
  std::optional<Bytes> collection_answer(std::uint8_t seq, Span p);
  std::optional<Bytes> schedule_answer(std::uint8_t seq, Span p);
  std::optional<Bytes> audio_answer(std::uint8_t seq, Span p);
  std::optional<Bytes> hid_answer(std::uint8_t seq, Span p);
  std::optional<Bytes> alarms_answer(std::uint8_t seq, Span p);
  bool set_holidays(Span p);
  std::optional<Bytes> factory_answer(std::uint8_t seq, Span p);
  void reply(std::uint8_t cmd, std::uint8_t sub, Bytes frame);
  void send(Bytes frame, std::int64_t delay_ms);
  void notify(Bytes frame);
  // Does nothing before attach, while host_ is still null.
  void log(json entry) {
    if (host_) host_->log(std::move(entry));
  }
  // Cycles from 0 to 253, since % 254 never yields 254 or 255, and skips 42. For example, after 41
  // it returns 43, and after 253 it returns 0.
  std::uint8_t next_event_seq() {
    event_seq_ = static_cast<std::uint8_t>((event_seq_ + 1) % 254);
    if (event_seq_ == kUnsolicitedBatterySeq) event_seq_ = kUnsolicitedBatterySeq + 1;
    return event_seq_;
  }
  void advertise();
  void reset_device();

  // Reading the scenario, section by section (the constructor).
  void read_identity(const json& cfg);
  void read_hid_and_sensors(const json& cfg);
  void read_calendar(const json& cfg);
  void read_health(const json& cfg);
  void read_storage_and_audio(const json& cfg);
  void read_timing_and_events(const json& cfg);

  // Frames from the state.
  Bytes device_info(std::uint8_t seq, std::uint8_t cmd, std::uint8_t sub) const;
  // Battery query 0 answers 101 while charging and 102 when full, and the percent otherwise; for
  // example, 80 percent with charging 1 gives 101.
  std::uint8_t battery_type0_value() const { return charging_ == 1 ? 101 : charging_ == 2 ? 102 : battery_; }
  // The frame of one event; `apply` false only checks it (a scripted event changes the state
  // when it fires, not when the scenario is read).
  Bytes event_frame(const json& event, bool apply = true);

  // Files and downloads.
  void add_file(const json& entry);
  StoredFile* find_file(std::string_view name);
  void start_download(std::uint8_t seq, std::vector<std::size_t> files);
  void download_tick(std::uint64_t generation);
  // Bumping the generation makes any tick already scheduled return without sending.
  void stop_download() {
    download_.active = false;
    ++download_.generation;
  }

  // Live audio.
  void stream_on();
  void stream_off();
  void new_recording();
  void stream_tick(std::uint64_t generation);
  std::optional<Bytes> next_audio_frame();
  std::int64_t delay_before(std::uint64_t index);
  Fault* audio_fault(const char* kind, std::uint64_t index);

  Fault* take_fault(const std::set<std::string>& kinds, const std::function<bool(const Fault&)>& fits);
  // A remaining of -1 never counts down, so such a fault is never spent.
  void consume(Fault& f) {
    if (f.remaining > 0) --f.remaining;
  }
  // Erasing moves the vector's elements, so callers copy what they need from a Fault before
  // calling this.
  void drop_spent_faults() {
    std::erase_if(faults_, [](const Fault& f) { return f.remaining == 0; });
  }

  json state_json() const;

  // Set by attach. The reply, schedule and notify paths run only after that.
  ModelHost* host_ = nullptr;
  // Commands arrive by writes to TX, and every answer, event and stream frame leaves as a
  // notification on RX.
  std::string rx_uuid_{ring::ble::ring_gatt::kRxUuid};
  std::string tx_uuid_{ring::ble::ring_gatt::kTxUuid};

  // Identity.
  std::string name_;
  Bytes mac_;
  std::uint8_t binding_ = 0;
  std::string serial_, firmware_, hardware_;
  Bytes mcu_id_;
  std::uint8_t battery_ = 0;
  std::uint8_t charging_ = 0;

  // HID.
  std::uint8_t hid_touch_ = 0, hid_gesture_ = 0, hid_system_ = 0;
  Bytes hid_code_;
  std::string hid_name_;
  std::uint16_t hid_width_ = 0, hid_height_ = 0;
  std::array<std::uint8_t, 4> fenda_{};

  // Sensors and collection.
  std::map<std::uint8_t, bool> switches_;  // by query sub-command (settings::kGyroscope ...)
  std::uint32_t collection_bitmap_ = 0, ppg_raw_ = 0;
  std::uint16_t ppg_frequency_ = 0, acc_frequency_ = 0, gyro_frequency_ = 0;
  std::array<std::uint8_t, 3> jm_{};  // night, morning, afternoon
  std::uint8_t schedule_model_ = 0;
  std::uint32_t schedule_start_ = 0, schedule_end_ = 0;
  std::uint8_t wifi_status_ = 1;
  bool wifi_on_ = false;
  std::int16_t shimi_base_ = 0;
  // Counts shimi sample answers and wraps at 256.
  std::uint8_t shimi_seq_ = 0;

  // Time, alarms, holidays, ageing test.
  std::array<Bytes, 5> alarms_;
  // By year: the non-weekend holidays first, then the working days on weekends, each a list of
  // 16-bit day values as given.
  std::map<std::uint16_t, std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>>> holidays_;
  std::uint16_t laohua_minutes_ = 0, laohua_temperature_ = 0;
  std::uint32_t laohua_start_ = 0, laohua_end_ = 0, laohua_temperature_time_ = 0;
  std::uint8_t laohua_status_ = 0;
  // Set by the time-sync command from two little-endian 32-bit halves, low half first.
  std::optional<std::uint64_t> synced_time_;

  // Health and user.
  std::uint8_t heart_rate_ = 0, spo2_ = 0, systolic_ = 0, diastolic_ = 0;
  std::uint16_t temperature_centi_ = 0;
  std::uint32_t steps_ = 0;
  std::uint8_t age_ = 0, sex_ = 0, height_ = 0, weight_ = 0, normal_hr_ = 0, vo2_ = 0;
  std::uint16_t max_hr_ = 0;
  std::array<std::uint32_t, 4> user_info_{};
  // The scenario's sleep object, read field by field each time the record is asked for.
  json sleep_;
  std::uint32_t hardline_total_ = 0, hardline_current_ = 0, hardline_time_ = 0;
  std::uint8_t hardline_status_ = 0;
  bool local_recording_on_ = false;
  std::uint32_t local_recording_a_ = 0, local_recording_b_ = 0;
  std::vector<HistoryEntry> history_;

  // Storage.
  std::vector<StoredFile> files_;
  std::uint32_t capacity_ = 4 * 1024 * 1024;
  std::uint32_t packet_size_ = 128;
  std::int64_t packet_interval_ms_ = 5;
  struct Download {
    bool active = false;
    // Bumped by stop_download; each tick carries the value it was scheduled with and runs only
    // while they match.
    std::uint64_t generation = 0;
    std::uint8_t seq = 0;
    std::vector<std::size_t> files;  // indexes into files_ still to send, the current one first
    std::uint32_t packet = 1;        // the next packet of the current file, from 1
  } download_;

  // Live audio.
  std::optional<WavAudio> audio_;
  // The stream type, sent as the audio frame's sub-command: 9 means dual, and 1 and 8 mean mono.
  std::uint8_t audio_type_ = 1;
  // Payload bytes per audio frame. A mono frame carries twice as many samples as bytes, and a dual
  // frame carries as many left and right sample pairs as bytes.
  std::uint32_t frame_bytes_ = 80;
  std::int64_t audio_interval_ms_ = 20;
  std::uint32_t first_seq_ = 0;
  bool audio_loop_ = false;
  struct Stream {
    bool on = false;
    bool started = false;  // a recording has begun (position and encoder state are live)
    std::uint64_t generation = 0;
    std::uint8_t type = 1;
    // The 32-bit sequence written into each audio frame. It starts at firstSeq and also advances
    // for dropped frames.
    std::uint32_t seq = 0;
    std::uint64_t index = 0;  // frames produced since the recording began
    std::size_t position = 0;  // next source frame
    ImaState left, right;
    std::vector<std::int16_t> samples;  // the model's reconstruction, interleaved for dual
    std::optional<Bytes> held;          // a frame held back to be sent after the next one
    std::vector<std::pair<std::uint64_t, Bytes>> repeats;  // (index after which to send, frame)
    // The sequence byte of the frame head. It wraps at 256 and is never reset, not even by a new
    // recording.
    std::uint8_t frame_seq = 0;
  } stream_;

  // Timing, events, faults.
  std::int64_t reply_delay_ms_ = 0;
  std::int64_t reset_ms_ = 200;
  // Each entry is a delay in ms and an event, scheduled once, at the first link.
  std::vector<std::pair<std::int64_t, json>> scripted_;
  bool scripted_started_ = false;

  // Buttonless entry into the bootloader (the DFU service of the GATT table).
  bool buttonless_on_ = true;
  dfu_model::Buttonless buttonless_;
  std::string buttonless_uuid_{ring::ble::dfu_gatt::kButtonlessUuid};
  std::vector<Fault> faults_;
  std::uint8_t event_seq_ = 0;
};

// buttonless_ is built in the initializer list from the dfu section, or from null.
// read_timing_and_events runs last because checking events reads defaults such as battery_ and
// heart_rate_, which the earlier readers set.
RingModel::RingModel(const json& cfg) : buttonless_(cfg.is_object() && cfg.contains("dfu") ? cfg.at("dfu") : json()) {
  read_identity(cfg);
  read_hid_and_sensors(cfg);
  read_calendar(cfg);
  read_health(cfg);
  read_storage_and_audio(cfg);
  read_timing_and_events(cfg);
}

// Identity, battery and the buttonless entry.
void RingModel::read_identity(const json& cfg) {
  // A null scenario is allowed and gives every default.
  if (!cfg.is_object() && !cfg.is_null()) scenario.bad("scenario", "must be an object");
  buttonless_on_ = scenario.flag_of(scenario.section(cfg, "dfu"), "buttonless", true);
  const json& id = scenario.section(cfg, "identity");
  name_ = scenario.text_of(id, "name", "Ring");
  mac_ = mac_of(id);
  binding_ = static_cast<std::uint8_t>(scenario.integer(id, "binding", 0, 0, 2));
  serial_ = scenario.text_of(id, "serial", "SN0000000001");
  // 15 bytes is also the most that the set-serial command accepts.
  if (serial_.size() > 15) scenario.bad("identity.serial", "at most 15 bytes");
  firmware_ = scenario.text_of(id, "firmware", "1.0.0");
  hardware_ = scenario.text_of(id, "hardware", "HW1.0");
  mcu_id_ = scenario.from_hex("identity.mcuId", scenario.text_of(id, "mcuId", "0102030405060708"));
  if (mcu_id_.size() != 8) scenario.bad("identity.mcuId", "must hold eight bytes");

  const json& bat = scenario.section(cfg, "battery");
  battery_ = static_cast<std::uint8_t>(scenario.integer(bat, "percent", 80, 0, 100));
  charging_ = charging_of(bat, "charging", 0);
}

// HID modes and code, collection settings.
void RingModel::read_hid_and_sensors(const json& cfg) {
  const json& hid = scenario.section(cfg, "hid");
  hid_touch_ = scenario.u8_of(hid, "touch", 4);
  hid_gesture_ = scenario.u8_of(hid, "gesture", 0);
  hid_system_ = scenario.u8_of(hid, "system", 0);
  // The HID code answers its own query and is part of device_info, so it must hold exactly 17
  // bytes.
  hid_code_ = scenario.from_hex("hid.code", scenario.text_of(hid, "code", "001f0000000000000003000000000000 00"));
  if (hid_code_.size() != 17) scenario.bad("hid.code", "must hold 17 bytes");
  const json& fenda = scenario.section(hid, "fenda");
  fenda_ = {scenario.u8_of(fenda, "sh", 1), scenario.u8_of(fenda, "xh", 2), scenario.u8_of(fenda, "dxz", 3), scenario.u8_of(fenda, "nyn", 4)};

  const json& sensors = scenario.section(cfg, "sensors");
  // switches_ is keyed by the query sub-commands. The setters in collection_answer write one key
  // above their own sub-command, and state_json reads all five keys with at(), so all five are set
  // here.
  switches_[settings::kGyroscope] = scenario.flag_of(sensors, "gyroscope", false);
  switches_[settings::kAcceleration] = scenario.flag_of(sensors, "acceleration", true);
  switches_[settings::kTemperature] = scenario.flag_of(sensors, "temperature", true);
  switches_[settings::kPpg] = scenario.flag_of(sensors, "ppg", true);
  switches_[settings::kPpgAutomatic] = scenario.flag_of(sensors, "ppgAutomatic", false);
  collection_bitmap_ = scenario.u32_of(sensors, "collectionBitmap", 0x0000000F);
  ppg_raw_ = scenario.u32_of(sensors, "ppgRawData", 0);
  ppg_frequency_ = scenario.u16_of(sensors, "ppgFrequency", 25);
  acc_frequency_ = scenario.u16_of(sensors, "accFrequency", 50);
  gyro_frequency_ = scenario.u16_of(sensors, "gyroFrequency", 100);
  const json& jm = scenario.section(sensors, "jm");
  jm_ = {scenario.u8_of(jm, "night", 1), scenario.u8_of(jm, "morning", 0), scenario.u8_of(jm, "afternoon", 1)};
  wifi_status_ = scenario.u8_of(sensors, "wifiStatus", 1);
  shimi_base_ = static_cast<std::int16_t>(scenario.integer(sensors, "shimiBase", 100, -32768, 32767));
}

// Scheduled start-up, alarms, holidays, ageing test.
void RingModel::read_calendar(const json& cfg) {
  const json& sched = scenario.section(cfg, "schedule");
  schedule_model_ = scenario.u8_of(sched, "model", 0);
  schedule_start_ = scenario.u32_of(sched, "startTime", 0);
  schedule_end_ = scenario.u32_of(sched, "endTime", 0);

  // Slots the scenario leaves out stay as eight zero bytes.
  for (auto& slot : alarms_) slot.assign(8, 0);
  if (cfg.contains("alarms")) {
    // At most five entries are allowed, so alarms_[i++] stays inside the array.
    if (!cfg.at("alarms").is_array() || cfg.at("alarms").size() > 5) scenario.bad("alarms", "must be a list of at most five");
    std::size_t i = 0;
    for (const json& a : cfg.at("alarms")) {
      W w;
      // Each slot is a 32-bit time, repetition, vibration, on/off and weekday mask, eight bytes in
      // all.
      w.u32(scenario.u32_of(a, "time", 0)).u8(scenario.u8_of(a, "repetitiveType", 0)).u8(scenario.u8_of(a, "vibrationEffect", 0));
      w.u8(scenario.u8_of(a, "onOrOff", 1)).u8(scenario.u8_of(a, "weekBitmask", 0));
      alarms_[i++] = w.take();
    }
  }
  if (cfg.contains("holidays")) {
    if (!cfg.at("holidays").is_array()) scenario.bad("holidays", "must be a list");
    for (const json& h : cfg.at("holidays")) {
      // Up to 255 unsigned 16-bit values per list, because the holiday answer sends each count as
      // a single byte.
      auto list = [&](const char* key) {
        std::vector<std::uint16_t> out;
        if (h.contains(key)) {
          if (!h.at(key).is_array() || h.at(key).size() > 255) scenario.bad(key, "must be a list of at most 255");
          for (const json& v : h.at(key)) {
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 65535) scenario.bad(key, "values must be 0..65535");
            out.push_back(v.get<std::uint16_t>());
          }
        }
        return out;
      };
      // When a year repeats, the last entry wins.
      holidays_[scenario.u16_of(h, "year", 0)] = {list("nonWeekendHolidays"), list("workingDaysOnWeekends")};
    }
  }
  const json& laohua = scenario.section(cfg, "laohua");
  laohua_minutes_ = scenario.u16_of(laohua, "totalMinutes", 30);
  laohua_start_ = scenario.u32_of(laohua, "startTime", 0);
  laohua_end_ = scenario.u32_of(laohua, "endTime", 0);
  laohua_status_ = scenario.u8_of(laohua, "status", 0);
  laohua_temperature_ = scenario.u16_of(laohua, "temperature", 3650);
  laohua_temperature_time_ = scenario.u32_of(laohua, "temperatureTime", 0);
}

// Measurements, sleep, the user record, history.
void RingModel::read_health(const json& cfg) {
  const json& health = scenario.section(cfg, "health");
  heart_rate_ = scenario.u8_of(health, "heartRate", 72);
  spo2_ = scenario.u8_of(health, "spo2", 98);
  // A missing or non-numeric temperature falls back to 36.5.
  const double celsius = health.contains("temperature") && health.at("temperature").is_number()
                             ? health.at("temperature").get<double>()
                             : 36.5;
  if (!(celsius >= 0 && celsius <= 655.35)) scenario.bad("health.temperature", "must be within 0..655.35");
  // Stored in hundredths, so 36.5 becomes 3650; 655.35 is the most the 16-bit field can hold.
  temperature_centi_ = static_cast<std::uint16_t>(std::lround(celsius * 100));
  systolic_ = scenario.u8_of(health, "systolic", 120);
  diastolic_ = scenario.u8_of(health, "diastolic", 80);
  steps_ = scenario.u32_of(health, "steps", 1234);
  hardline_total_ = scenario.u32_of(health, "hardLineTotal", 10);
  hardline_current_ = scenario.u32_of(health, "hardLineCurrent", 3);
  hardline_time_ = scenario.u32_of(health, "hardLineTime", 600);
  hardline_status_ = scenario.u8_of(health, "hardLineStatus", 1);
  sleep_ = health.contains("sleep") ? health.at("sleep") : json::object();
  if (!sleep_.is_object()) scenario.bad("health.sleep", "must be an object");
  // Only the form is checked here; the other sleep fields are read when the record is built.
  const std::string form = scenario.text_of(sleep_, "form", "summary");
  if (form != "summary" && form != "noData" && form != "uploadFinish") scenario.bad("health.sleep.form", "unknown form");

  const json& user = scenario.section(cfg, "user");
  age_ = scenario.u8_of(user, "age", 30);
  sex_ = scenario.u8_of(user, "sex", 1);
  height_ = scenario.u8_of(user, "height", 175);
  weight_ = scenario.u8_of(user, "weight", 70);
  max_hr_ = scenario.u16_of(user, "maximumHeartRate", 190);
  normal_hr_ = scenario.u8_of(user, "normalHeartRate", 60);
  vo2_ = scenario.u8_of(user, "maximalOxygenUptake", 45);

  if (cfg.contains("history")) {
    if (!cfg.at("history").is_array()) scenario.bad("history", "must be a list");
    for (const json& e : cfg.at("history")) history_.push_back(history_of(e));
  }
}

// Files and downloads, the live stream's sound.
void RingModel::read_storage_and_audio(const json& cfg) {
  const json& storage = scenario.section(cfg, "storage");
  // At least 1, so the packet count division in download_tick never divides by zero.
  packet_size_ = static_cast<std::uint32_t>(scenario.integer(storage, "packetSize", 128, 1, 65536));
  packet_interval_ms_ = scenario.integer(storage, "packetIntervalMs", 5, 0, 60'000);
  capacity_ = scenario.u32_of(storage, "capacity", capacity_);
  if (cfg.contains("files")) {
    if (!cfg.at("files").is_array()) scenario.bad("files", "must be a list");
    for (const json& f : cfg.at("files")) add_file(f);
  }

  const json& audio = scenario.section(cfg, "audio");
  audio_ = wav_of(audio);
  // The default type follows the audio: 9 for a two-channel WAV, 1 otherwise.
  audio_type_ = static_cast<std::uint8_t>(scenario.integer(audio, "type", audio_ && audio_->channels == 2 ? 9 : 1, 0, 255));
  if (audio_type_ != 1 && audio_type_ != 8 && audio_type_ != 9) scenario.bad("audio.type", "must be 1, 8 or 9");
  frame_bytes_ = static_cast<std::uint32_t>(scenario.integer(audio, "frameBytes", 80, 2, 4096));
  // Must be even, so that in a dual frame each channel's frame_bytes samples fill whole bytes.
  if (frame_bytes_ % 2) scenario.bad("audio.frameBytes", "must be even");
  audio_interval_ms_ = scenario.integer(audio, "intervalMs", 20, 0, 60'000);
  first_seq_ = scenario.u32_of(audio, "firstSeq", 0);
  audio_loop_ = scenario.flag_of(audio, "loop", false);
}

// Reply timing, scripted events, faults from the start.
void RingModel::read_timing_and_events(const json& cfg) {
  const json& timing = scenario.section(cfg, "timing");
  reply_delay_ms_ = scenario.integer(timing, "replyDelayMs", 0, 0, 3'600'000);
  reset_ms_ = scenario.integer(timing, "resetMs", 200, 0, 3'600'000);

  if (cfg.contains("events")) {
    if (!cfg.at("events").is_array()) scenario.bad("events", "must be a list");
    for (const json& e : cfg.at("events")) {
      if (!e.is_object() || !e.contains("event")) scenario.bad("events", "each entry needs an \"event\"");
      scripted_.emplace_back(scenario.integer(e, "afterMs", 0, 0, 86'400'000), e.at("event"));
      event_frame(e.at("event"), false);  // checked now
    }
  }
  if (cfg.contains("faults")) {
    if (!cfg.at("faults").is_array()) scenario.bad("faults", "must be a list");
    for (const json& f : cfg.at("faults")) faults_.push_back(fault_of(f));
  }
}


// Builds a stored file from hex or from a WAV. A WAV is IMA-encoded with the channel count its
// name's suffix gives, and the model's reconstruction is kept for fileReconstruction.
void RingModel::add_file(const json& entry) {
  StoredFile f;
  f.name = scenario.text_of(entry, "name", "");
  if (f.name.empty()) scenario.bad("files.name", "a file needs a name");
  if (auto wav = wav_of(entry)) {
    const auto channels = recording_channels(f.name);
    if (!channels) scenario.bad("files." + f.name, "a WAV file needs a recording suffix (_8, _B, _C mono, _D dual)");
    f.channels = *channels;
    ImaState left, right;
    // Mono reads mono_at for each frame. Dual encodes left and right separately, each from a fresh
    // state.
    if (f.channels == 1) {
      std::vector<std::int16_t> mono(wav->frames());
      for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = wav->mono_at(i);
      f.data = ima_encode(left, mono, &f.samples);
    } else {
      std::vector<std::int16_t> l(wav->frames()), r(wav->frames());
      for (std::size_t i = 0; i < l.size(); ++i) {
        l[i] = wav->at(i, 0);
        r[i] = wav->at(i, 1);
      }
      std::vector<std::int16_t> rl, rr;
      const Bytes lb = ima_encode(left, l, &rl);
      const Bytes rb = ima_encode(right, r, &rr);
      // The per-channel bytes alternate left and right, the layout ima_decode_dual reads, and the
      // samples are interleaved the same way.
      f.data = interleave_bytes(lb, rb);
      for (std::size_t i = 0; i < rl.size(); ++i) f.samples.insert(f.samples.end(), {rl[i], rr[i]});
    }
  } else {
    f.data = scenario.from_hex("files.hex", scenario.text_of(entry, "hex", ""));
  }
  // Removing and then appending moves a replaced file to the end of the list, which changes its
  // index in the file list and in "download all".
  std::erase_if(files_, [&](const StoredFile& old) { return old.name == f.name; });
  files_.push_back(std::move(f));
}

// Returns the first file with that name. The pointer stays valid only until files_ changes.
StoredFile* RingModel::find_file(std::string_view name) {
  for (StoredFile& f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The 16-bit advertisement value is 0xFF00 plus a status byte. The byte is 0x10, plus 0x01 when
// charging and 0x02 otherwise (full included), plus 0x04 or 0x08 for binding 1 or 2. For example,
// charging 1 with binding 2 gives 0xFF19.
void RingModel::advertise() {
  if (!host_) return;
  std::uint8_t status = 0x10;  // kind 1: a ring
  status |= charging_ == 1 ? 0x01 : 0x02;
  status |= binding_ == 1 ? 0x04 : binding_ == 2 ? 0x08 : 0x00;
  W data;
  // The data is the reversed MAC followed by the battery percent.
  data.bytes(mac_).u8(battery_);
  host_->set_advertisement(name_.empty() ? std::nullopt : std::optional<std::string>(name_),
                           static_cast<std::uint16_t>(0xFF00 | status), data.take());
}

// Stops streaming and any download, forgets the recording in progress, drops the links, and
// advertises again after resetMs.
void RingModel::reset_device() {
  stream_off();
  // Cleared so that the next stream_on starts a new recording instead of resuming.
  stream_.started = false;
  stop_download();
  log({{"event", "reset"}});
  host_->set_advertising(false);
  host_->drop_links();
  host_->schedule(std::chrono::milliseconds(reset_ms_), [this] {
    advertise();
    host_->set_advertising(true);
  });
}

void RingModel::on_links_changed(std::size_t linked_clients) {
  // Losing the last link stops streaming and any download but keeps the recording's place, so
  // turning the stream on again resumes it.
  if (linked_clients == 0) {
    stream_off();
    stop_download();
    return;
  }
  // Scripted events start once, at the first link; later links do not schedule them again.
  if (scripted_started_) return;
  scripted_started_ = true;
  for (const auto& [after, event] : scripted_) {
    // Each event is copied into its callback, and its frame is built when it fires, so a battery
    // event changes the state at that moment.
    host_->schedule(std::chrono::milliseconds(after), [this, event = event] { notify(event_frame(event)); });
  }
}

// ---- Writes -------------------------------------------------------------------------------------

std::optional<std::string> RingModel::on_write(const std::string& char_uuid, Span value, bool with_response) {
  // Writes to the buttonless characteristic go to the DFU model, and its answer is returned.
  if (buttonless_on_ && char_uuid == buttonless_uuid_) return buttonless_.on_write(value, with_response);
  if (char_uuid != tx_uuid_) {
    log({{"dir", "rx"}, {"char", char_uuid}, {"hex", ring::to_hex(value)}, {"note", "write to a characteristic without commands"}});
    return std::nullopt;
  }
  // The two-byte greeting is only logged and gets no answer.
  if (value.size() == 2 && value[0] == kHello[0] && value[1] == kHello[1]) {
    log({{"dir", "rx"}, {"hex", ring::to_hex(value)}, {"command", "hello"}});
    return std::nullopt;
  }
  // Exercise start (14 bytes with 01 01 00 at bytes 3 to 5) and stop (4 bytes) are matched on
  // bytes 1 to 3 whatever byte 0 holds. They are only logged, before the command-frame check
  // below.
  const bool exercise_link = value.size() >= 4 && value[1] == cmd::kExerciseLink && value[2] == cmd::kExercise;
  if (exercise_link && ((value.size() == 14 && value[3] == exercise::kStart && value[4] == 0x01 && value[5] == 0x00) ||
                        (value.size() == 4 && value[3] == exercise::kStop))) {
    log({{"dir", "rx"}, {"hex", ring::to_hex(value)}, {"command", value[3] == exercise::kStart ? "startExercise" : "stopExercise"}});
    return std::nullopt;
  }
  // A command frame is 00, seq, cmd, sub and an optional payload; anything shorter, or not
  // starting with 0x00, is ignored.
  if (value.size() < 4 || value[0] != 0x00) {
    log({{"dir", "rx"}, {"hex", ring::to_hex(value)}, {"note", "not a command frame; ignored"}});
    return std::nullopt;
  }
  const std::uint8_t seq = value[1];
  const std::uint8_t command = value[2];
  const Span payload = value.subspan(3);
  log({{"dir", "rx"}, {"hex", ring::to_hex(value)}});
  std::optional<Bytes> answered = answer(seq, command, payload);
  if (answered) {
    // payload[0] is the sub-command. It always exists because the frame has at least four bytes.
    reply(command, payload[0], std::move(*answered));
  } else {
    log({{"unanswered", ring::to_hex(value.first(4))}});
  }
  // Writes to the ring's own characteristics never fail; answers leave as notifications.
  return std::nullopt;
}

// The reply to one command frame (p is the payload from the sub-command on, at least one byte),
// or nullopt for a command the ring does not answer.
std::optional<Bytes> RingModel::answer(std::uint8_t seq, std::uint8_t command, Span p) {
  const std::uint8_t sub = p[0];
  switch (command) {
    case cmd::kTimeSync:
      // Time sync stores a 64-bit time made of two little-endian halves, low half first, and sends
      // no reply.
      if (sub == 0x00 && p.size() >= 10) synced_time_ = static_cast<std::uint64_t>(rd32(p, 1)) | static_cast<std::uint64_t>(rd32(p, 5)) << 32;
      return std::nullopt;
    case cmd::kStorage:
      return storage_answer(seq, p);
    case cmd::kSettings:
      return settings_answer(seq, p);
    case cmd::kExercise:
      return schedule_answer(seq, p);
    case cmd::kAudio:
      return audio_answer(seq, p);
    case cmd::kHid:
      return hid_answer(seq, p);
    case cmd::kAlarms:
      return alarms_answer(seq, p);
    case cmd::kFactory:
      return factory_answer(seq, p);
    case cmd::kDeviceInfo:
      // Sub-commands 0 to 2 each get the same device record.
      if (sub <= 0x02) return device_info(seq, cmd::kDeviceInfo, sub);
      return std::nullopt;
    case cmd::kWifi:
      // The second byte turns wifi_on_ on or off, and the answer carries the configured status in
      // the sub-command position.
      if (p.size() >= 2) wifi_on_ = p[1] != 0;
      return head(seq, cmd::kWifi, wifi_status_).take();
    default:
      // Every other command, unknown ones included, goes to measurement_answer, which returns
      // nullopt for anything it does not know.
      return measurement_answer(seq, command, sub);
  }
}

// Versions, battery, measurements, sensor frequencies and samples.
std::optional<Bytes> RingModel::measurement_answer(std::uint8_t seq, std::uint8_t command, std::uint8_t sub) {
  switch (command) {
    case cmd::kVersion:
      if (sub == 0x00) return head(seq, command, sub).text(firmware_).take();
      if (sub == 0x01) return head(seq, command, sub).text(hardware_).take();
      return std::nullopt;
    case cmd::kBattery:
      if (sub == 0x00) return head(seq, command, sub).u8(battery_type0_value()).take();
      if (sub == 0x01) return head(seq, command, sub).u8(charging_).take();
      if (sub == 0x02) return head(seq, command, sub).u8(battery_).take();
      return std::nullopt;
    case cmd::kHeartRate:
      if (sub == 0x00) return head(seq, command, sub).u8(0x03).u8(heart_rate_).take();
      return std::nullopt;
    case cmd::kSpo2:
      if (sub == 0x00) return head(seq, command, sub).u8(0x03).u8(0x00).u8(spo2_).take();
      return std::nullopt;
    case cmd::kTemperature:
      // Temperature in hundredths after a zero byte: 36.5 C sends 00, then 3650 as 42 0E.
      if (sub == 0x00 || sub == 0x01) return head(seq, command, sub).u8(0x00).u16(temperature_centi_).take();
      return std::nullopt;
    case cmd::kSteps: {
      if (sub != 0x00) return std::nullopt;
      W w;  // the step count fills bytes 3 to 7: its lowest byte takes the sub-command's place
      // For example, 1234 steps (0x000004D2) give 00 seq 35 D2 04 00 00.
      w.u8(0).u8(seq).u8(cmd::kSteps).u32(steps_);
      return w.take();
    }
    case cmd::kBloodPressure:
    case cmd::kBloodPressureAlt:
      if (sub == 0x00) return head(seq, command, sub).u8(0x03).u8(0x00).u8(systolic_).u8(diastolic_).take();
      return std::nullopt;
    case cmd::kSensorFrequency:
      if (sub == 0x08) return head(seq, command, sub).u16(acc_frequency_).u16(gyro_frequency_).take();
      return std::nullopt;
    case cmd::kShimi:
      if (sub == 0x00 || sub == 0x01) {  // a counter byte and 9 (or 3) samples, each 4 below the last
        W w = head(seq, command, sub);
        // The counter goes up on every sample answer and wraps at 256.
        w.u8(shimi_seq_++);
        const int count = sub == 0x00 ? 9 : 3;
        // With shimiBase 100, sub 0 sends 100, 96, 92 and so on down to 68, each as a 16-bit two's
        // complement value.
        for (int i = 0; i < count; ++i) w.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(shimi_base_ - 4 * i)));
        return w.take();
      }
      if (sub == 0x02 || sub == 0x03) return head(seq, command, sub).u8(1).take();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The sleep record, the file store and history.
std::optional<Bytes> RingModel::storage_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  switch (sub) {
    case storage::kSleep:
      return sleep_record(seq);
    case storage::kFileList:
      return file_list(seq);
    case storage::kDownload: {
      // The rest of the payload is the file name, byte for byte, with no length or terminator.
      const std::string name(p.begin() + 1, p.end());
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].name == name) {
          // For a found file the download packets are the answer; a missing name gets a status
          // frame with 0 instead.
          start_download(seq, {i});
          return std::nullopt;
        }
      }
      return head(seq, cmd::kStorage, storage::kDownloadStatus).u8(0).take();
    }
    case storage::kDelete: {
      const std::string name(p.begin() + 1, p.end());
      const std::size_t before = files_.size();
      std::erase_if(files_, [&](const StoredFile& f) { return f.name == name; });
      // Answers 1 when at least one file with that name was removed, otherwise 0. A download in
      // progress keeps running.
      return head(seq, cmd::kStorage, sub).u8(files_.size() < before ? 1 : 0).take();
    }
    case storage::kFormat:
      // Stops any download first, so no pending tick looks up an index into the cleared list.
      stop_download();
      files_.clear();
      return std::nullopt;
    case storage::kMemory: {  // used bytes, capacity
      std::uint64_t used = 0;
      for (const StoredFile& f : files_) used += f.data.size();
      // "Used" is the sum of the file sizes, capped to 32 bits.
      return head(seq, cmd::kStorage, sub).u32(std::min<std::uint64_t>(used, 0xFFFFFFFF)).u32(capacity_).take();
    }
    case storage::kState:  // busy flag, file count
      return head(seq, cmd::kStorage, sub).u8(download_.active ? 1 : 0).u32(files_.size()).take();
    case storage::kDownloadStatus:
      // Only 1A 01 starts a download of every file, in list order; other 1A writes get no answer.
      if (p.size() >= 2 && p[1] == 0x01) {
        std::vector<std::size_t> all(files_.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        start_download(seq, std::move(all));
      }
      return std::nullopt;
    default:
      // Sub-commands below 0x10, other than sleep's 5 handled above, ask for history of that type
      // from a 32-bit time at bytes 1 to 4.
      if (sub < storage::kFileList && p.size() >= 5) return history(seq, sub, rd32(p, 1));
      return std::nullopt;
  }
}

// noData and uploadFinish answer with one status byte, 2 or 3. A summary has status 0, start and
// end times, fifteen 16-bit fields in the listed order, then score and type.
Bytes RingModel::sleep_record(std::uint8_t seq) const {
  const std::string form = scenario.text_of(sleep_, "form", "summary");
  if (form == "noData") return head(seq, cmd::kStorage, storage::kSleep).u8(2).take();
  if (form == "uploadFinish") return head(seq, cmd::kStorage, storage::kSleep).u8(3).take();
  W w = head(seq, cmd::kStorage, storage::kSleep);
  w.u8(0).u32(scenario.u32_of(sleep_, "startTs", 1'700'000'000)).u32(scenario.u32_of(sleep_, "endTs", 1'700'028'800));
  static const char* kFields[] = {"numEpochs", "latency", "wakeTimes", "totalSleepTime", "waso",
                                  "sleepPeriod", "efficiency", "wakeRatio", "remRatio", "lightRatio",
                                  "deepRatio", "wakeNumMinutes", "remNumMinutes", "lightNumMinutes",
                                  "deepNumMinutes"};
  for (const char* k : kFields) w.u16(scenario.u16_of(sleep_, k, 0));
  w.u8(scenario.u8_of(sleep_, "score", 80)).u8(scenario.u8_of(sleep_, "type", 0));
  return w.take();
}

// One frame per file (all but the last sent here, the last as the answer), or the end frame.
std::optional<Bytes> RingModel::file_list(std::uint8_t seq) {
  // With no files, the answer is a single frame with a zero count.
  if (files_.empty()) return head(seq, cmd::kStorage, storage::kFileList).u32(0).take();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    W w = head(seq, cmd::kStorage, storage::kFileList);
    // Each frame holds the file count, the index, the size and the name, and the name takes the
    // rest of the frame.
    w.u32(files_.size()).u32(i).u32(files_[i].data.size()).text(files_[i].name);
    if (i + 1 == files_.size()) return w.take();
    // Earlier frames also go through reply, so reply faults that match 36 10 apply to each of
    // them, not only to the answer.
    reply(cmd::kStorage, storage::kFileList, w.take());
  }
  return std::nullopt;
}

// The history records from `since` on, the type in the sub-command's place (all but the last
// sent here, the last as the answer).
std::optional<Bytes> RingModel::history(std::uint8_t seq, std::uint8_t type, std::uint32_t since) {
  // Entries keep scenario order. When none are due, no answer is sent and on_write logs the
  // command as unanswered.
  std::vector<const HistoryEntry*> due;
  for (const HistoryEntry& h : history_) {
    if (h.time >= since) due.push_back(&h);
  }
  for (std::size_t i = 0; i < due.size(); ++i) {
    Bytes f = history_frame(seq, type, *due[i]);
    if (i + 1 == due.size()) return f;
    reply(cmd::kStorage, type, std::move(f));
  }
  return std::nullopt;
}

// Settings: the collection, the name, the serial, the user, a reset.
std::optional<Bytes> RingModel::settings_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  switch (sub) {
    case settings::kReset:
      // Reset sends no answer, and the links drop at once.
      reset_device();
      return std::nullopt;
    case settings::kSetName: {
      // The payload is a length byte and then that many name bytes, 1 to 20. For example, 03 04
      // 'A' 'B' 'C' 'D' sets the name to ABCD and answers 1.
      const std::size_t n = p.size() >= 2 ? p[1] : 0;
      if (n == 0 || n > 20 || p.size() < 2 + n) return head(seq, cmd::kSettings, sub).u8(0).take();
      name_.assign(p.begin() + 2, p.begin() + 2 + static_cast<std::ptrdiff_t>(n));
      // The new name goes into the advertisement at once.
      advertise();
      return head(seq, cmd::kSettings, sub).u8(1).take();
    }
    case settings::kName:
      return head(seq, cmd::kSettings, sub).u8(std::min<std::size_t>(name_.size(), 20)).text(name_.substr(0, 20)).take();
    case settings::kSetSerial: {
      // Trailing zero bytes are stripped first, so a zero-padded field is accepted when at most 15
      // bytes remain.
      std::string serial(p.begin() + 1, p.end());
      while (!serial.empty() && serial.back() == '\0') serial.pop_back();
      if (serial.size() > 15) return head(seq, cmd::kSettings, sub).u8(0).take();
      serial_ = serial;
      return head(seq, cmd::kSettings, sub).u8(1).take();
    }
    case settings::kSetUserInfo:
      // Two single bytes, then two little-endian 16-bit values. A short payload changes nothing,
      // and this command is never answered.
      if (p.size() >= 7) user_info_ = {p[1], p[2], rd16(p, 3), rd16(p, 5)};
      return std::nullopt;
    case settings::kSetUser:
      if (p.size() < 9) return head(seq, cmd::kSettings, sub).u8(1).take();  // 0 is the positive answer here
      age_ = p[1];
      sex_ = p[2];
      height_ = p[3];
      weight_ = p[4];
      // The maximum heart rate arrives big-endian, the same order the user query sends it back in.
      max_hr_ = static_cast<std::uint16_t>(p[5] << 8 | p[6]);
      normal_hr_ = p[7];
      vo2_ = p[8];
      return head(seq, cmd::kSettings, sub).u8(0).take();
    case settings::kUser:
      return head(seq, cmd::kSettings, sub).u8(age_).u8(sex_).u8(height_).u8(weight_).u16be(max_hr_).u8(normal_hr_).u8(vo2_).take();
    case settings::kDeviceInfo:
      return device_info(seq, cmd::kSettings, sub);
    default:
      return collection_answer(seq, p);
  }
}

// The collection settings: bitmap, switches, PPG frequency and raw data, JM collection. A setter
// answers 1 once the value is stored, 0 for a payload too short.
std::optional<Bytes> RingModel::collection_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  const auto ack = [&](bool stored) { return head(seq, cmd::kSettings, sub).u8(stored ? 1 : 0).take(); };
  switch (sub) {
    case settings::kSetCollectionBitmap:
      if (p.size() < 5) return ack(false);
      collection_bitmap_ = rd32(p, 1);
      return ack(true);
    case settings::kCollectionBitmap:
      return head(seq, cmd::kSettings, sub).u32(collection_bitmap_).take();
    case settings::kSetPpgFrequency:
      if (p.size() < 7) return ack(false);
      // The frequency is the 16-bit value at bytes 5 and 6; bytes 1 to 4 are not read.
      ppg_frequency_ = rd16(p, 5);
      return ack(true);
    case settings::kPpgFrequency:
      // Two fixed 25s come before the stored frequency.
      return head(seq, cmd::kSettings, sub).u16(25).u16(25).u16(ppg_frequency_).take();
    case settings::kGyroscope:
    case settings::kAcceleration:
    case settings::kTemperature:
    case settings::kPpg:
    case settings::kPpgAutomatic:
      // All five keys were set in read_hid_and_sensors, so operator[] never adds an entry here.
      return head(seq, cmd::kSettings, sub).u8(switches_[sub] ? 1 : 0).take();
    case settings::kSetGyroscope:
    case settings::kSetAcceleration:
    case settings::kSetTemperature:
    case settings::kSetPpg:
      if (p.size() < 2) return ack(false);
      switches_[static_cast<std::uint8_t>(sub + 1)] = p[1] != 0;  // the query sits one above
      return ack(true);
    case settings::kSetPpgRaw:
      if (p.size() < 5) return ack(false);
      ppg_raw_ = rd32(p, 1);
      return ack(true);
    case settings::kPpgRaw:
      return head(seq, cmd::kSettings, sub).u32(ppg_raw_).take();
    case settings::kSetPpgAutomatic:
      if (p.size() < 2) return ack(false);
      switches_[settings::kPpgAutomatic] = p[1] != 0;
      return ack(true);
    case settings::kSetJm:
      // Answers with the values now stored, whether or not the payload was long enough to change
      // them.
      if (p.size() >= 4) jm_ = {p[1], p[2], p[3]};
      return head(seq, cmd::kSettings, sub).u8(jm_[0]).u8(jm_[1]).u8(jm_[2]).take();
    case settings::kJm:
      return head(seq, cmd::kSettings, sub).u8(jm_[0]).u8(jm_[1]).u8(jm_[2]).take();
    default:
      return std::nullopt;
  }
}

// The scheduled start-up (the exercise command's own sub-commands are headless writes).
std::optional<Bytes> RingModel::schedule_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  if (sub == exercise::kSetSchedule) {
    // The payload is a model byte and then start and end as little-endian 32-bit times.
    if (p.size() < 10) return head(seq, cmd::kExercise, sub).u8(0).take();
    schedule_model_ = p[1];
    schedule_start_ = rd32(p, 2);
    schedule_end_ = rd32(p, 6);
    return head(seq, cmd::kExercise, sub).u8(1).take();
  }
  if (sub == exercise::kSchedule) {
    return head(seq, cmd::kExercise, sub).u8(schedule_model_).u32(schedule_start_).u32(schedule_end_).take();
  }
  return std::nullopt;
}

// The live stream switches, local recording and the hard-line record.
std::optional<Bytes> RingModel::audio_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  switch (sub) {
    case audio::kStream:
      // Anything other than 71 01 01, including a bare 71 01, turns the stream off.
      if (p.size() >= 2 && p[1] == 0x01) {
        stream_on();
      } else {
        stream_off();
      }
      return std::nullopt;
    case audio::kNewRecording:
      // Ends the recording, so the next stream_on starts from the beginning of the audio with
      // fresh coder state.
      new_recording();
      return std::nullopt;
    case audio::kSetLocalRecording:
      if (p.size() < 10) return head(seq, cmd::kAudio, sub).u8(0).take();
      local_recording_on_ = p[1] != 0;
      // The two 32-bit values are stored as they are, for state_json to show.
      local_recording_a_ = rd32(p, 2);
      local_recording_b_ = rd32(p, 6);
      return head(seq, cmd::kAudio, sub).u8(1).take();
    case audio::kHardLine:
      return head(seq, cmd::kAudio, sub).u32(hardline_total_).u32(hardline_current_).u32(hardline_time_).u8(hardline_status_).take();
    case audio::kClearHardLine:
      hardline_current_ = 0;
      hardline_time_ = 0;
      return head(seq, cmd::kAudio, sub).u8(0).take();  // 0: cleared
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> RingModel::hid_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  switch (sub) {
    case hid::kSetHid:
      // 28 bytes: three mode bytes, a 20-byte name cut at its first zero, then height and width as
      // 16-bit values.
      if (p.size() < 28) return head(seq, cmd::kHid, sub).u8(0).take();
      hid_touch_ = p[1];
      hid_gesture_ = p[2];
      hid_system_ = p[3];
      hid_name_.assign(p.begin() + 4, p.begin() + 24);
      hid_name_.erase(std::find(hid_name_.begin(), hid_name_.end(), '\0'), hid_name_.end());
      hid_height_ = rd16(p, 24);
      hid_width_ = rd16(p, 26);
      return head(seq, cmd::kHid, sub).u8(1).take();
    case hid::kModes:
      return head(seq, cmd::kHid, sub).u8(hid_touch_).u8(hid_gesture_).u8(hid_system_).take();
    case hid::kCode:
      return head(seq, cmd::kHid, sub).bytes(hid_code_).take();
    case hid::kSetFenda:
      if (p.size() < 5) return head(seq, cmd::kHid, sub).u8(0).take();
      fenda_ = {p[1], p[2], p[3], p[4]};
      return head(seq, cmd::kHid, sub).u8(1).take();
    case hid::kFenda:
      return head(seq, cmd::kHid, sub).u8(fenda_[0]).u8(fenda_[1]).u8(fenda_[2]).u8(fenda_[3]).take();
    default:
      return std::nullopt;
  }
}

// The five alarm slots and the holidays by year.
std::optional<Bytes> RingModel::alarms_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  switch (sub) {
    case alarms::kAlarms: {
      W w = head(seq, cmd::kAlarms, sub);
      // The answer is all five 8-byte slots back to back, 40 bytes after the head.
      for (const Bytes& a : alarms_) w.bytes(a);
      return w.take();
    }
    case alarms::kSetAlarms:
      // Rewrites every slot: slot i comes from bytes 1+8i, or becomes zeros when the payload ends
      // before that. No answer is sent.
      for (std::size_t i = 0; i < alarms_.size(); ++i) {
        const std::size_t at = 1 + 8 * i;
        alarms_[i] = p.size() >= at + 8 ? Bytes(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + 8))
                                        : Bytes(8, 0);
      }
      return std::nullopt;
    case alarms::kSetHolidays:
      return head(seq, cmd::kAlarms, sub).u8(set_holidays(p) ? 1 : 0).take();
    case alarms::kHolidays: {
      const std::uint16_t year = p.size() >= 3 ? rd16(p, 1) : 0;
      auto it = holidays_.find(year);
      // Year 0 or an unknown year answers a zero 16-bit year with no lists.
      if (year == 0 || it == holidays_.end()) return head(seq, cmd::kAlarms, sub).u16(0).take();
      W w = head(seq, cmd::kAlarms, sub);
      // Counts are single bytes; read_calendar and set_holidays keep each list to at most 255
      // values.
      w.u16(year).u8(it->second.first.size());
      for (std::uint16_t d : it->second.first) w.u16(d);
      w.u8(it->second.second.size());
      for (std::uint16_t d : it->second.second) w.u16(d);
      return w.take();
    }
    default:
      return std::nullopt;
  }
}

// Stores the holidays of `87 04 year(16) n days(16)... m days(16)...`; false for a payload too
// short for its counts.
bool RingModel::set_holidays(Span p) {
  if (p.size() < 4) return false;
  const std::uint16_t year = rd16(p, 1);
  std::size_t at = 3;
  std::vector<std::uint16_t> lists[2];
  for (auto& list : lists) {
    // For example, 87 04 34 12 01 0A 00 00 stores year 0x1234 with one holiday, day 10, and no
    // weekend working days.
    if (p.size() < at + 1) return false;
    const std::size_t n = p[at++];
    if (p.size() < at + 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i, at += 2) list.push_back(rd16(p, at));
  }
  // Stored only after both lists parse, so a short payload leaves the year as it was.
  holidays_[year] = {lists[0], lists[1]};
  return true;
}

// The MCU id, loopback, the ageing test and the serial number.
std::optional<Bytes> RingModel::factory_answer(std::uint8_t seq, Span p) {
  const std::uint8_t sub = p[0];
  switch (sub) {
    case factory::kMcuId:
      return head(seq, cmd::kFactory, sub).bytes(mcu_id_).take();
    case factory::kLoopback: {
      // Echoes the declared count and as many following bytes as it has, up to that count. For
      // example, F2 3A 05 AA BB answers count 5 with AA BB.
      const std::size_t n = p.size() >= 2 ? p[1] : 0;
      const std::size_t have = p.size() >= 2 ? p.size() - 2 : 0;
      return head(seq, cmd::kFactory, sub).u8(n).bytes(p.subspan(std::min<std::size_t>(2, p.size()), std::min(n, have))).take();
    }
    case factory::kStartAgeing:
      // Only sets the status that the ageing query reports, and sends no answer.
      laohua_status_ = 1;
      return std::nullopt;
    case factory::kAgeing:
      return head(seq, cmd::kFactory, sub)
          .u16(laohua_minutes_)
          .u32(laohua_start_)
          .u32(laohua_end_)
          .u8(laohua_status_)
          .u16(laohua_temperature_)
          .u32(laohua_temperature_time_)
          .take();
    case factory::kSerial:
      return head(seq, cmd::kFactory, sub).text(serial_).take();
    default:
      return std::nullopt;
  }
}

// Firmware and hardware go in 10-byte zero-padded fields, then battery, charging, fixed values,
// the HID code and modes, capability flags, and the user record ending in a fixed 1. Only the low
// 16 bits of the steps are sent.
Bytes RingModel::device_info(std::uint8_t seq, std::uint8_t cmd, std::uint8_t sub) const {
  W w = head(seq, cmd, sub);
  w.field(firmware_, 10).field(hardware_, 10);
  w.u8(battery_).u8(charging_);
  w.u32(60).u16(steps_ & 0xFFFF).u16(0);  // collect interval, step, key self-test
  w.bytes(hid_code_);
  w.u8(hid_touch_).u8(hid_gesture_).u8(hid_system_);
  // heart rate, blood oxygen, HRV, pressure, temperature, female health, vibration, ECG, microphone
  for (std::uint8_t capability : {1, 1, 1, 1, 1, 0, 1, 0, 1}) w.u8(capability);
  w.u8(1);  // sport
  w.u8(1).u8(0).u8(1).u8(1);  // blood pressure, blood sugar, file system, sleep
  w.u8(age_).u8(sex_).u8(height_).u8(weight_).u16(max_hr_).u8(normal_hr_).u8(vo2_).u8(1);
  return w.take();
}

// ---- Replies, faults and notifications ----------------------------------------------------------

Fault* RingModel::take_fault(const std::set<std::string>& kinds, const std::function<bool(const Fault&)>& fits) {
  // Returns the first live fault of one of the given kinds that fits, in the order added. It does
  // not consume the fault; the caller decides that.
  for (Fault& f : faults_) {
    if (f.remaining != 0 && kinds.count(f.kind) && fits(f)) return &f;
  }
  return nullptr;
}

// Applies the matching reply faults and then sends after the total delay. delay adds its ms to
// replyDelayMs, truncate cuts the frame to "bytes", otherSeq changes the sequence byte, and
// otherKind replaces the frame with a head of asCmd and asSub plus optional hex, keeping the
// sequence.
void RingModel::reply(std::uint8_t cmd, std::uint8_t sub, Bytes frame) {
  std::int64_t delay = reply_delay_ms_;
  // Every reply fault that fits the command applies once, in the order they were added.
  for (Fault& f : faults_) {
    if (f.remaining == 0 || !reply_fault_kinds().count(f.kind)) continue;
    // The cmd and sub filters apply only when present, so a fault with neither fits every reply.
    if (f.params.contains("cmd") && scenario.integer(f.params, "cmd", 0, 0, 255) != cmd) continue;
    if (f.params.contains("sub") && scenario.integer(f.params, "sub", 0, 0, 255) != sub) continue;
    consume(f);
    log({{"fault", f.kind}, {"cmd", cmd}, {"sub", sub}});
    // A withhold drops the frame and ends the loop, so faults after it are not consumed for this
    // reply.
    if (f.kind == "withhold") {
      drop_spent_faults();
      return;
    }
    if (f.kind == "delay") delay += scenario.integer(f.params, "ms", 1000, 0, 3'600'000);
    if (f.kind == "truncate") frame.resize(std::min<std::size_t>(frame.size(), scenario.integer(f.params, "bytes", 4, 0, 1'000'000)));
    if (f.kind == "otherSeq" && frame.size() > 1) {
      if (f.params.contains("seq")) {
        frame[1] = scenario.u8_of(f.params, "seq", 0);
      } else {
        // The next byte, past the one that marks the ring's own battery report: a reply carrying
        // that one would be read as such a report, not as a reply with another sequence byte.
        frame[1] = static_cast<std::uint8_t>((frame[1] + 1) % 254);
        // For example, 41 becomes 43, and 253 wraps to 0.
        if (frame[1] == kUnsolicitedBatterySeq) ++frame[1];
      }
    }
    if (f.kind == "otherKind") {
      const std::uint8_t seq = frame.size() > 1 ? frame[1] : 0;
      W w;
      w.u8(0).u8(seq).u8(scenario.u8_of(f.params, "asCmd", 0xEE)).u8(scenario.u8_of(f.params, "asSub", 0x00));
      if (f.params.contains("hex")) w.bytes(scenario.from_hex("fault.hex", scenario.text_of(f.params, "hex", "")));
      frame = w.take();
    }
  }
  drop_spent_faults();
  send(std::move(frame), delay);
}

// A delay of zero or less notifies before returning; otherwise the frame is moved into a host
// timer callback.
void RingModel::send(Bytes frame, std::int64_t delay_ms) {
  if (delay_ms <= 0) {
    notify(std::move(frame));
    return;
  }
  host_->schedule(std::chrono::milliseconds(delay_ms), [this, frame = std::move(frame)]() mutable { notify(std::move(frame)); });
}

// Every outgoing frame passes through here to be logged and sent on RX.
void RingModel::notify(Bytes frame) {
  log({{"dir", "tx"}, {"hex", ring::to_hex(frame)}});
  host_->notify(rx_uuid_, std::move(frame));
}

Bytes RingModel::event_frame(const json& event, bool apply) {
  if (!event.is_object()) scenario.bad("event", "must be an object");
  const std::string type = scenario.text_of(event, "type", "");
  // Event types other than battery and raw take the next event sequence. Even a check with apply
  // false advances event_seq_.
  if (type == "key") return head(next_event_seq(), cmd::kKey, 0x00).u8(scenario.u8_of(event, "code", 1)).take();
  if (type == "battery") {
    const auto percent = static_cast<std::uint8_t>(scenario.integer(event, "percent", battery_, 0, 100));
    const std::uint8_t charging = charging_of(event, "charging", charging_);
    // Checking stops before the state changes; the empty return is not used.
    if (!apply) return {};
    battery_ = percent;
    charging_ = charging;
    advertise();
    // Always uses sequence 42, the value event sequences skip.
    return head(kUnsolicitedBatterySeq, cmd::kBattery, 0x00).u8(battery_type0_value()).take();
  }
  if (type == "heartRate") return head(next_event_seq(), cmd::kHeartRate, 0x00).u8(0x03).u8(scenario.u8_of(event, "bpm", heart_rate_)).take();
  if (type == "spo2") return head(next_event_seq(), cmd::kSpo2, 0x00).u8(0x03).u8(0).u8(scenario.u8_of(event, "percent", spo2_)).take();
  if (type == "temperature") {
    const double c = event.contains("celsius") && event.at("celsius").is_number() ? event.at("celsius").get<double>() : 36.5;
    if (!(c >= 0 && c <= 655.35)) scenario.bad("event.celsius", "must be within 0..655.35");
    return head(next_event_seq(), cmd::kTemperature, 0x00).u8(0).u16(static_cast<std::uint16_t>(std::lround(c * 100))).take();
  }
  if (type == "bloodPressure") {
    return head(next_event_seq(), cmd::kBloodPressure, 0x00).u8(0x03).u8(0).u8(scenario.u8_of(event, "systolic", systolic_)).u8(scenario.u8_of(event, "diastolic", diastolic_)).take();
  }
  if (type == "steps") {
    W w;
    w.u8(0).u8(next_event_seq()).u8(cmd::kSteps).u32(scenario.u32_of(event, "steps", steps_));
    return w.take();
  }
  if (type == "history") {
    const std::uint8_t kind = scenario.u8_of(event, "historyType", 1);
    // History events may not use sleep's sub-command 5, or 0x10 and above, which the storage
    // commands take.
    if (kind >= 0x10 || kind == 0x05) scenario.bad("event.historyType", "must be below 16 and not 5");
    return history_frame(next_event_seq(), kind, history_of(event));
  }
  // A raw event sends the hex exactly as given, with no head added.
  if (type == "raw") return scenario.from_hex("event.hex", scenario.text_of(event, "hex", ""));
  scenario.bad("event.type", "unknown event \"" + type + "\"");
}

// ---- Downloads ----------------------------------------------------------------------------------

void RingModel::start_download(std::uint8_t seq, std::vector<std::size_t> files) {
  // Stops any running download first, and its remaining files are dropped.
  stop_download();
  if (files.empty()) {
    // An empty list, from 1A 01 with no files, answers with the end frame at once.
    notify(head(seq, cmd::kStorage, storage::kDownloadEnd).take());
    return;
  }
  download_.active = true;
  download_.seq = seq;
  download_.files = std::move(files);
  download_.packet = 1;
  const std::uint64_t gen = download_.generation;
  // The first packet goes out one interval later.
  host_->schedule(std::chrono::milliseconds(packet_interval_ms_), [this, gen] { download_tick(gen); });
}

// Sends one packet of the current file per tick. A file of size bytes takes max(1, ceil(size /
// packetSize)) packets: 300 bytes at 128 give 3 packets of 128, 128 and 44 bytes, and an empty
// file still sends one packet with no data.
void RingModel::download_tick(std::uint64_t generation) {
  if (!download_.active || generation != download_.generation) return;
  const StoredFile& file = files_.at(download_.files.front());
  const std::uint32_t k = download_.packet;
  const auto size = static_cast<std::uint32_t>(file.data.size());
  const std::uint32_t packets = std::max<std::uint32_t>(1, (size + packet_size_ - 1) / packet_size_);
  const std::uint8_t seq = download_.seq;

  Fault* f = take_fault(download_fault_kinds(), [&](const Fault& x) {
    // A download fault fires at its packet number, default 1, and only for the named file when it
    // names one.
    return scenario.integer(x.params, "at", 1, 0, 0xFFFFFFFFll) == k && (!x.params.contains("file") || scenario.text_of(x.params, "file", "") == file.name);
  });
  if (f) {
    consume(*f);
    // Copied before drop_spent_faults can erase the fault.
    const std::string kind = f->kind;
    const std::uint8_t status = scenario.u8_of(f->params, "status", 0);
    drop_spent_faults();
    log({{"fault", kind}, {"file", file.name}, {"packet", k}});
    stop_download();
    if (kind == "downloadEarlyEnd") notify(head(seq, cmd::kStorage, storage::kDownloadEnd).take());
    if (kind == "downloadFail") notify(head(seq, cmd::kStorage, storage::kDownloadStatus).u8(status).take());
    if (kind == "downloadDrop") host_->drop_links();
    return;  // downloadStall: nothing more is sent
  }

  const std::size_t from = static_cast<std::size_t>(k - 1) * packet_size_;
  const std::size_t n = std::min<std::size_t>(packet_size_, size - std::min<std::size_t>(from, size));
  W w = head(seq, cmd::kStorage, storage::kDownload);
  // A packet is a zero byte, then file size, packet count, packet number and data length as 32-bit
  // values, then the data.
  w.u8(0).u32(size).u32(packets).u32(k).u32(n).bytes(Span(file.data).subspan(std::min<std::size_t>(from, size), n));
  notify(w.take());

  if (k < packets) {
    ++download_.packet;
  } else {
    // A finished file leaves the queue; the end frame follows the last packet of the last file.
    download_.files.erase(download_.files.begin());
    download_.packet = 1;
    if (download_.files.empty()) {
      stop_download();
      notify(head(seq, cmd::kStorage, storage::kDownloadEnd).take());
      return;
    }
  }
  const std::uint64_t gen = download_.generation;
  host_->schedule(std::chrono::milliseconds(packet_interval_ms_), [this, gen] { download_tick(gen); });
}

// ---- Live audio ---------------------------------------------------------------------------------

void RingModel::new_recording() {
  stream_off();
  stream_.started = false;
}

void RingModel::stream_on() {
  // A second "on" while streaming is ignored, so no second tick chain starts.
  if (stream_.on) return;
  // Only a new recording resets position, sequences, coder state and the reconstruction; after an
  // "off", streaming resumes where it stopped.
  if (!stream_.started) {
    stream_.started = true;
    stream_.type = audio_type_;
    stream_.seq = first_seq_;
    stream_.index = 0;
    stream_.position = 0;
    stream_.left = {};
    stream_.right = {};
    stream_.samples.clear();
    stream_.held.reset();
    stream_.repeats.clear();
  }
  stream_.on = true;
  // The new generation ends any tick chain from before.
  const std::uint64_t gen = ++stream_.generation;
  // Without audio the stream counts as on but never sends a frame.
  if (!audio_) {
    log({{"note", "stream on without scenario audio: no frames"}});
    return;
  }
  host_->schedule(std::chrono::milliseconds(delay_before(stream_.index)), [this, gen] { stream_tick(gen); });
}

void RingModel::stream_off() {
  stream_.on = false;
  ++stream_.generation;
}

Fault* RingModel::audio_fault(const char* kind, std::uint64_t index) {
  return take_fault(audio_fault_kinds(), [&](const Fault& f) {
    if (f.kind != kind) return false;
    const auto at = static_cast<std::uint64_t>(scenario.integer(f.params, "at", 0, 0, 0xFFFFFFFFll));
    const auto count = static_cast<std::uint64_t>(scenario.integer(f.params, "count", 1, 1, 1'000'000));
    // audioDrop fits a run of count frames starting at "at"; for example, at 10 with count 3 fits
    // 10, 11 and 12. Other kinds fit only frame "at".
    return f.kind == "audioDrop" ? index >= at && index < at + count : index == at;
  });
}

std::int64_t RingModel::delay_before(std::uint64_t index) {
  // A pause replaces the normal interval before that one frame.
  if (Fault* f = audio_fault("audioPause", index)) {
    consume(*f);
    const std::int64_t ms = scenario.integer(f->params, "ms", 2000, 0, 3'600'000);
    drop_spent_faults();
    log({{"fault", "audioPause"}, {"frame", index}, {"ms", ms}});
    return ms;
  }
  return audio_interval_ms_;
}

// The next frame of the recording from the scenario's audio, or nullopt at its end.
std::optional<Bytes> RingModel::next_audio_frame() {
  // The type change holds from this frame to the end of the recording, and the reconstruction
  // restarts with it.
  if (Fault* f = audio_fault("audioChannel", stream_.index)) {
    consume(*f);
    stream_.type = static_cast<std::uint8_t>(scenario.integer(f->params, "type", 9, 0, 255));
    drop_spent_faults();
    // The ring starts its coder afresh on the new channel layout.
    stream_.left = {};
    stream_.right = {};
    stream_.samples.clear();
    log({{"fault", "audioChannel"}, {"frame", stream_.index}, {"type", stream_.type}});
  }
  const WavAudio& wav = *audio_;
  const bool dual = stream_.type == 9;
  // Mono takes two samples per payload byte, dual one left and one right sample per byte pair.
  // With frameBytes 80, that is 160 mono samples or 80 stereo frames, each giving 80 bytes.
  const std::size_t want = dual ? frame_bytes_ : static_cast<std::size_t>(frame_bytes_) * 2;  // source frames
  if (stream_.position >= wav.frames()) {
    // At the end without loop the recording ends. With loop it restarts at the first sample and
    // keeps the coder state.
    if (!audio_loop_ || wav.frames() == 0) return std::nullopt;
    stream_.position = 0;
  }
  // The last frame before the end may be shorter.
  const std::size_t take = std::min(want, wav.frames() - stream_.position);
  Bytes payload;
  if (dual) {
    std::vector<std::int16_t> l(take), r(take), rl, rr;
    for (std::size_t i = 0; i < take; ++i) {
      l[i] = wav.at(stream_.position + i, 0);
      r[i] = wav.at(stream_.position + i, 1);
    }
    const Bytes lb = ima_encode(stream_.left, l, &rl);
    const Bytes rb = ima_encode(stream_.right, r, &rr);
    payload = interleave_bytes(lb, rb);
    for (std::size_t i = 0; i < rl.size(); ++i) stream_.samples.insert(stream_.samples.end(), {rl[i], rr[i]});
  } else {
    std::vector<std::int16_t> m(take);
    for (std::size_t i = 0; i < take; ++i) m[i] = wav.mono_at(stream_.position + i);
    payload = ima_encode(stream_.left, m, &stream_.samples);
  }
  stream_.position += take;
  // An audio frame is a head with the stream type as sub-command, a 16-bit payload length, a
  // 32-bit sequence and the payload.
  W w = head(stream_.frame_seq++, cmd::kAudio, stream_.type);
  w.u16(payload.size()).u32(stream_.seq).bytes(payload);
  return w.take();
}

void RingModel::stream_tick(std::uint64_t generation) {
  if (!stream_.on || generation != stream_.generation) return;
  const std::uint64_t index = stream_.index;
  std::optional<Bytes> frame = next_audio_frame();
  if (!frame) {
    // At the end, a held frame and all pending repeats go out at once and the stream turns off.
    // started stays true, so turning it on again without loop finds no more audio.
    if (stream_.held) notify(std::exchange(stream_.held, std::nullopt).value());
    for (auto& [after, bytes] : stream_.repeats) notify(std::move(bytes));
    stream_.repeats.clear();
    stream_.on = false;
    log({{"note", "audio source ended"}});
    return;
  }
  // index and seq advance for every frame produced, whether it is sent or not.
  ++stream_.index;
  ++stream_.seq;

  if (Fault* f = audio_fault("audioDrop", index)) {
    // One drop fault covers its whole run of frames; it is spent after the last of them.
    if (index + 1 == static_cast<std::uint64_t>(scenario.integer(f->params, "at", 0, 0, 0xFFFFFFFFll) + scenario.integer(f->params, "count", 1, 1, 1'000'000))) {
      consume(*f);
    }
    log({{"fault", "audioDrop"}, {"frame", index}});
  } else if (Fault* f = audio_fault("audioReorder", index)) {
    consume(*f);
    log({{"fault", "audioReorder"}, {"frame", index}});
    // Sent right after the next frame that is sent normally, or at the end of the audio.
    stream_.held = *frame;  // sent right after the next frame
  } else {
    notify(*frame);
    if (stream_.held) notify(std::exchange(stream_.held, std::nullopt).value());
  }
  if (Fault* f = audio_fault("audioRepeat", index)) {
    consume(*f);
    const auto count = scenario.integer(f->params, "count", 1, 1, 1'000'000);
    const auto lag = static_cast<std::uint64_t>(scenario.integer(f->params, "lag", 0, 0, 1'000'000));
    log({{"fault", "audioRepeat"}, {"frame", index}, {"count", count}, {"lag", lag}});
    // Each copy waits until frame index + lag has been produced; lag 0 sends the copies right
    // after this frame.
    for (std::int64_t i = 0; i < count; ++i) stream_.repeats.emplace_back(index + lag, *frame);
  }
  drop_spent_faults();
  // Repeats due after this frame go out now, oldest first.
  for (auto it = stream_.repeats.begin(); it != stream_.repeats.end();) {
    if (it->first <= index) {
      notify(it->second);
      it = stream_.repeats.erase(it);
    } else {
      ++it;
    }
  }
  // The next tick is timed by the interval, or by an audioPause set for the next frame.
  host_->schedule(std::chrono::milliseconds(delay_before(stream_.index)), [this, generation] { stream_tick(generation); });
}

// ---- Control ------------------------------------------------------------------------------------

json RingModel::state_json() const {
  json files = json::array();
  for (const StoredFile& f : files_) files.push_back({{"name", f.name}, {"size", f.data.size()}, {"channels", f.channels}});
  json holidays = json::object();
  for (const auto& [year, lists] : holidays_) {
    holidays[std::to_string(year)] = {{"nonWeekendHolidays", lists.first}, {"workingDaysOnWeekends", lists.second}};
  }
  // sensors uses at() on the five switch keys, which read_hid_and_sensors always sets.
  return {
      {"name", name_},
      {"serial", serial_},
      {"firmware", firmware_},
      {"hardware", hardware_},
      {"battery", {{"percent", battery_}, {"charging", charging_}}},
      {"hid", {{"touch", hid_touch_}, {"gesture", hid_gesture_}, {"system", hid_system_}, {"name", hid_name_},
               {"width", hid_width_}, {"height", hid_height_}}},
      {"fenda", fenda_},
      {"sensors", {{"gyroscope", switches_.at(settings::kGyroscope)}, {"acceleration", switches_.at(settings::kAcceleration)},
                   {"temperature", switches_.at(settings::kTemperature)}, {"ppg", switches_.at(settings::kPpg)}, {"ppgAutomatic", switches_.at(settings::kPpgAutomatic)},
                   {"collectionBitmap", collection_bitmap_}, {"ppgRawData", ppg_raw_}, {"ppgFrequency", ppg_frequency_},
                   {"jm", jm_}, {"wifiOn", wifi_on_}}},
      {"schedule", {{"model", schedule_model_}, {"startTime", schedule_start_}, {"endTime", schedule_end_}}},
      {"holidays", holidays},
      {"userInfo", user_info_},
      {"user", {{"age", age_}, {"sex", sex_}, {"height", height_}, {"weight", weight_}, {"maximumHeartRate", max_hr_},
                {"normalHeartRate", normal_hr_}, {"maximalOxygenUptake", vo2_}}},
      {"localRecording", {{"on", local_recording_on_}, {"a", local_recording_a_}, {"b", local_recording_b_}}},
      {"syncedTime", synced_time_ ? json(*synced_time_) : json(nullptr)},
      {"files", files},
      {"streaming", stream_.on},
      {"downloading", download_.active},
      {"faults", faults_.size()},
      {"dfu", buttonless_.state()},
  };
}

json RingModel::control(const json& request) {
  // A body that is not an object, or has no op, falls through to the unknown-request error.
  const std::string op = request.is_object() ? request.value("op", "") : "";
  if (op == "event") {
    if (!request.contains("event")) throw std::invalid_argument("event: missing \"event\"");
    // An event from control changes the state like a scripted one, is sent at once, and its hex is
    // returned.
    Bytes frame = event_frame(request.at("event"));
    const std::string text = ring::to_hex(frame);
    notify(std::move(frame));
    return {{"frame", text}};
  }
  if (op == "addFault") {
    if (!request.contains("fault")) throw std::invalid_argument("addFault: missing \"fault\"");
    faults_.push_back(fault_of(request.at("fault")));
    return {{"faults", faults_.size()}};
  }
  if (op == "clearFaults") {
    faults_.clear();
    return {{"faults", 0}};
  }
  if (op == "state") return state_json();
  if (op == "addButtonlessFault") {
    if (!request.contains("fault")) throw std::invalid_argument("addButtonlessFault: missing \"fault\"");
    buttonless_.add_fault(request.at("fault"));
    return buttonless_.state();
  }
  if (op == "clearButtonlessFaults") {
    buttonless_.clear_faults();
    return buttonless_.state();
  }
  if (op == "returnFromBootloader") {
    // May give the ring a new firmware text, then sets the advertisement and advertises again.
    firmware_ = scenario.text_of(request, "firmware", firmware_);
    buttonless_.returned();
    log({{"event", "returnFromBootloader"}, {"firmware", firmware_}});
    advertise();
    host_->set_advertising(true);
    return {{"firmware", firmware_}};
  }
  if (op == "setBattery") {
    // Changes only the fields given and updates the advertisement.
    if (request.contains("percent")) battery_ = static_cast<std::uint8_t>(scenario.integer(request, "percent", 0, 0, 100));
    charging_ = charging_of(request, "charging", charging_);
    advertise();
    return state_json().at("battery");
  }
  if (op == "addFile") {
    if (!request.contains("file")) throw std::invalid_argument("addFile: missing \"file\"");
    add_file(request.at("file"));
    return {{"files", files_.size()}};
  }
  if (op == "removeFile") {
    const std::string name = scenario.text_of(request, "name", "");
    const std::size_t before = files_.size();
    std::erase_if(files_, [&](const StoredFile& f) { return f.name == name; });
    return {{"removed", files_.size() < before}};
  }
  if (op == "fileReconstruction") {
    const StoredFile* f = find_file(scenario.text_of(request, "name", ""));
    if (!f) throw std::invalid_argument("fileReconstruction: no such file");
    return {{"channels", f->channels}, {"samples", f->samples}};
  }
  if (op == "audioReconstruction") {
    // channels follows the current stream type; samples holds the reconstruction since the
    // recording began or since the last channel change.
    return {{"channels", stream_.type == 9 ? 2 : 1}, {"samples", stream_.samples}, {"frames", stream_.index}};
  }
  throw std::invalid_argument("unknown ring control request \"" + op + "\"");
}

}  // namespace

// The suffix is whatever follows the first underscore in the name before its first dot, in any
// case. For example, "rec_d.wav" gives 2 and "a_8" gives 1; no underscore, or any other suffix
// such as "1_8", gives nullopt.
std::optional<unsigned> recording_channels(std::string_view file_name) {
  const std::string_view stem = file_name.substr(0, file_name.find('.'));
  const std::size_t underscore = stem.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string suffix = upper_ascii(std::string(stem.substr(underscore + 1)));
  if (suffix == "8" || suffix == "B" || suffix == "C") return 1;
  if (suffix == "D") return 2;
  return std::nullopt;
}

std::unique_ptr<PeripheralModel> make_ring_model(const nlohmann::json& config) {
  return std::make_unique<RingModel>(config);
}

}  // namespace vradio::ring_model
