// Every command that a method sends and then awaits a reply for: the module's encoder writes
// the frame, the ring model answers from its own byte tables, the module's parser reads the
// answer. Both readings must agree on the kind, the echoed sequence number and the scenario's
// values, and the module's reply matching must accept the answer for the written command.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ring-core/src/client/dispatch.h"
#include "ring-core/src/protocol/codec.h"
#include "ring-core/src/protocol/parser.h"
#include "tools/virtual-radio/ring_model/tests/fake_host.h"

namespace vradio::ring_model::test {
namespace {

using nlohmann::json;
using ring::CommandRequest;
using ring::ParsedResponse;
namespace cmd = ring::cmd;
namespace reply = ring::reply;

// Runs every case in order against one ring model: the module's codec encodes the request, the
// model answers, and the module's parser and reply matching read that answer. table_scenario seeds
// the model's identity, sensors, health and file state. Each Case pairs a request with the reply
// kind and subtype its method awaits, and with a check of the decoded values. All cases share one
// Ring, so a read that follows a set sees the stored value and the order of the list matters. A
// second test sends commands that only write and finds their effects in the model's state rather
// than in replies.
json table_scenario() {
  return json::parse(R"({
    "identity": {"name": "Vring", "serial": "SN-ABC-123", "firmware": "2.4.1", "hardware": "HW-7",
                 "mcuId": "a1a2a3a4a5a6a7a8", "mac": "11:22:33:44:55:66"},
    "battery": {"percent": 57, "charging": "notCharging"},
    "hid": {"touch": 4, "gesture": 2, "system": 1, "fenda": {"sh": 9, "xh": 8, "dxz": 7, "nyn": 6}},
    "sensors": {"gyroscope": false, "acceleration": true, "temperature": false, "ppg": true, "ppgAutomatic": false,
                "collectionBitmap": 21, "ppgRawData": 777, "ppgFrequency": 50, "accFrequency": 52,
                "gyroFrequency": 104, "jm": {"night": 1, "morning": 0, "afternoon": 1}, "wifiStatus": 1},
    "schedule": {"model": 2, "startTime": 1000, "endTime": 2000},
    "alarms": [{"time": 420, "repetitiveType": 1, "vibrationEffect": 2, "onOrOff": 1, "weekBitmask": 31}],
    "holidays": [{"year": 2026, "nonWeekendHolidays": [1, 45], "workingDaysOnWeekends": [40]}],
    "laohua": {"totalMinutes": 30, "status": 2, "temperature": 3650, "startTime": 5, "endTime": 6},
    "health": {"heartRate": 71, "spo2": 97, "temperature": 36.41, "systolic": 118, "diastolic": 77, "steps": 10000,
               "hardLineTotal": 12, "hardLineCurrent": 4, "hardLineTime": 900, "hardLineStatus": 1,
               "sleep": {"score": 88, "totalSleepTime": 420, "startTs": 1700000000}},
    "user": {"age": 33, "sex": 1, "height": 180, "weight": 75, "maximumHeartRate": 190, "normalHeartRate": 58,
             "maximalOxygenUptake": 44},
    "files": [{"name": "NOTE.txt", "hex": "68656c6c6f"}]
  })");
}

// One row of the table: the request to encode, the kind and optional subtype that the dispatcher's
// pending command is given, and a check that runs on the parsed reply.
struct Case {
  const char* name;
  CommandRequest request;
  std::string expected_kind;  // as the method awaits it ("appConnect" for the handshake)
  // Set only where one reply kind covers several commands, as with the two battery queries (0 and
  // 1), the two version queries and the file replies (0x14, 0x17, 0x12). When it is left empty,
  // the pending command gets no subtype.
  std::optional<std::uint8_t> subtype;
  // Receives the parsed reply; a failure inside it is reported through gtest, or through the catch
  // in the test loop when as throws.
  std::function<void(const ParsedResponse&)> check;
};

// Returns a reference into r, so r must outlive it; when r holds another kind it throws with the
// parser's kind name, which the loop turns into a failure showing the answer bytes.
template <class T>
const T& as(const ParsedResponse& r) {
  const T* v = r.get<T>();
  if (!v) throw std::runtime_error("reply is " + std::string(r.kind_name()));
  return *v;
}

// The rows run top to bottom against one Ring. Each "after the set" row reads back what the row
// before it wrote, and the other values come from table_scenario (battery 57, firmware 2.4.1 and
// so on). Inserting a set row changes what later queries read.
std::vector<Case> cases() {
  return {
      {"battery type 0", cmd::QueryBattery{0}, "battery", 0,
       [](auto& r) { EXPECT_EQ(as<reply::Battery>(r).percent, 57); }},
      {"battery type 1", cmd::QueryBattery{1}, "battery", 1,
       [](auto& r) { EXPECT_EQ(as<reply::Battery>(r).charging_state, ring::ChargingState::NotCharging); }},
      {"firmware version", cmd::QueryVersion{true}, "version", 0,
       [](auto& r) { EXPECT_EQ(as<reply::Version>(r).text, "2.4.1"); }},
      {"hardware version", cmd::QueryVersion{false}, "version", 1,
       [](auto& r) { EXPECT_EQ(as<reply::Version>(r).text, "HW-7"); }},
      {"serial number", cmd::QuerySerialNumber{}, "sn", {}, [](auto& r) { EXPECT_EQ(as<reply::Sn>(r).text, "SN-ABC-123"); }},
      {"bluetooth name", cmd::QueryBtName{}, "btName", {}, [](auto& r) { EXPECT_EQ(as<reply::BtName>(r).text, "Vring"); }},
      {"set bluetooth name", cmd::SetBtName{"Halo"}, "btNameAck", {}, [](auto& r) { EXPECT_TRUE(as<reply::BtNameAck>(r).ok); }},
      {"name after the set", cmd::QueryBtName{}, "btName", {}, [](auto& r) { EXPECT_EQ(as<reply::BtName>(r).text, "Halo"); }},
      {"APP_CONNECT handshake", cmd::AppConnect{0}, "appConnect", {},
       [](auto& r) {
         // The handshake is awaited as appConnect but parses as a SystemControl reply with cmd
         // 0xA0 and sub 0x01. Its device info is filled from several scenario sections: firmware
         // and hardware from identity, battery 57, the three hid modes, and age 33 and maximum
         // heart rate 190 from user.
         const auto& sc = as<reply::SystemControl>(r);
         EXPECT_EQ(sc.cmd, 0xA0);
         EXPECT_EQ(sc.sub, 0x01);
         EXPECT_EQ(sc.info.firmware_version, "2.4.1");
         EXPECT_EQ(sc.info.hardware_version, "HW-7");
         EXPECT_EQ(sc.info.battery, 57);
         EXPECT_EQ(sc.info.hid_touch, 4);
         EXPECT_EQ(sc.info.hid_gesture, 2);
         EXPECT_EQ(sc.info.hid_system, 1);
         EXPECT_EQ(sc.info.age, 33);
         EXPECT_EQ(sc.info.gomore_max_heart_rate, 190);
         EXPECT_TRUE(sc.info.blood_pressure_support.has_value());
         EXPECT_GE(sc.raw.size(), 64u);
       }},
      {"app bind", cmd::AppBindDevice{3}, "systemControl", {},
       [](auto& r) { EXPECT_EQ(as<reply::SystemControl>(r).sub, 0x00); }},
      {"app connect device", cmd::AppConnectDevice{3, 9}, "systemControl", {},
       [](auto& r) { EXPECT_EQ(as<reply::SystemControl>(r).sub, 0x01); }},
      {"app refresh", cmd::AppRefreshDevice{3, 9}, "systemControl", {},
       [](auto& r) { EXPECT_EQ(as<reply::SystemControl>(r).sub, 0x02); }},
      {"system control", cmd::SystemControl{}, "systemControl", {},
       [](auto& r) {
         // The plain system control query also comes back as SystemControl, but with cmd 0x37
         // rather than the handshake's 0xA0, and it still carries the firmware version.
         EXPECT_EQ(as<reply::SystemControl>(r).cmd, 0x37);
         EXPECT_EQ(as<reply::SystemControl>(r).info.firmware_version, "2.4.1");
       }},
      {"HID mode", cmd::QueryHidMode{}, "hidMode", {},
       [](auto& r) {
         EXPECT_EQ(as<reply::HidMode>(r).touch, 4);
         EXPECT_EQ(as<reply::HidMode>(r).gesture, 2);
         EXPECT_EQ(as<reply::HidMode>(r).system, 1);
       }},
      {"HID code", cmd::QueryHidCode{1}, "hidCode", {},
       [](auto& r) {
         EXPECT_EQ(as<reply::HidCode>(r).touch_bits, 0x1F);
         EXPECT_EQ(as<reply::HidCode>(r).gesture_bits, 0x03);
         EXPECT_EQ(as<reply::HidCode>(r).raw.size(), 17u);
       }},
      {"Fenda setting", cmd::QueryHidFenda{}, "hidFendaSetting", {},
       [](auto& r) { EXPECT_EQ(as<reply::HidFendaSetting>(r).setting.sh, 9); }},
      {"set Fenda", cmd::SetHidFenda{1, 2, 3, 4}, "hidFendaAck", {}, [](auto& r) { EXPECT_TRUE(as<reply::HidFendaAck>(r).ok); }},
      {"Fenda after the set", cmd::QueryHidFenda{}, "hidFendaSetting", {},
       [](auto& r) {
         const auto& s = as<reply::HidFendaSetting>(r).setting;
         // Comparing all four fields as one vector shows that each took the value at its position
         // in SetHidFenda{1, 2, 3, 4}, replacing the seeded 9, 8, 7, 6.
         EXPECT_EQ((std::vector<int>{s.sh, s.xh, s.dxz, s.nyn}), (std::vector<int>{1, 2, 3, 4}));
       }},
      {"PPG switch", cmd::QueryOpenPpg{}, "collectionSwitch", {}, [](auto& r) { EXPECT_TRUE(as<reply::CollectionSwitch>(r).open); }},
      {"gyroscope switch", cmd::QueryOpenGyroscope{}, "collectionSwitch", {},
       [](auto& r) { EXPECT_FALSE(as<reply::CollectionSwitch>(r).open); }},
      {"acceleration switch", cmd::QueryOpenAcceleration{}, "collectionSwitch", {},
       [](auto& r) { EXPECT_TRUE(as<reply::CollectionSwitch>(r).open); }},
      {"temperature switch", cmd::QueryOpenTemperature{}, "collectionSwitch", {},
       [](auto& r) { EXPECT_FALSE(as<reply::CollectionSwitch>(r).open); }},
      {"switch the gyroscope on", cmd::SettingsSub17{1}, "systemAck", {}, [](auto& r) {
         // The acknowledgement echoes the settings sub byte 0x17 followed by 1; it is the
         // gyroscope read that follows which shows the switch changed the state.
         EXPECT_EQ(as<reply::SystemAck>(r).payload, (ring::Bytes{0x17, 1}));
       }},
      {"gyroscope after the switch", cmd::QueryOpenGyroscope{}, "collectionSwitch", {},
       [](auto& r) { EXPECT_TRUE(as<reply::CollectionSwitch>(r).open); }},
      {"switch PPG off", cmd::SettingsSub1D{0}, "systemAck", {}, [](auto& r) {
         // The second byte is still 1 although PPG is being switched off, so it is a status and
         // not the new value; the false reading in the next row shows the switch took effect.
         EXPECT_EQ(as<reply::SystemAck>(r).payload, (ring::Bytes{0x1D, 1}));
       }},
      {"PPG after the switch", cmd::QueryOpenPpg{}, "collectionSwitch", {},
       [](auto& r) { EXPECT_FALSE(as<reply::CollectionSwitch>(r).open); }},
      {"PPG automatic switch", cmd::QueryPpgAutomaticCollection{}, "collectionSwitch", {},
       [](auto& r) { EXPECT_FALSE(as<reply::CollectionSwitch>(r).open); }},
      {"set PPG automatic", cmd::SetOpenPpgAutomaticCollection{1}, "collectionAck", {},
       [](auto& r) {
         EXPECT_TRUE(as<reply::CollectionAck>(r).ok);
         // The collection acknowledgement carries the sub byte of the command it answers: 0x21
         // here, 0x1F for PPG raw data and 0x15 for PPG frequency below, so rows tell these acks
         // apart by sub.
         EXPECT_EQ(as<reply::CollectionAck>(r).sub, 0x21);
       }},
      {"PPG automatic after the set", cmd::QueryPpgAutomaticCollection{}, "collectionSwitch", {},
       [](auto& r) { EXPECT_TRUE(as<reply::CollectionSwitch>(r).open); }},
      {"collection bitmap", cmd::QueryCollection{}, "collectionBitmap", {},
       [](auto& r) { EXPECT_EQ(as<reply::CollectionBitmap>(r).bitmap, 21u); }},
      {"set collection", cmd::SetCollection{0x01020304}, "collectionAck", {},
       [](auto& r) { EXPECT_TRUE(as<reply::CollectionAck>(r).ok); }},
      {"bitmap after the set", cmd::QueryCollection{}, "collectionBitmap", {},
       [](auto& r) { EXPECT_EQ(as<reply::CollectionBitmap>(r).bitmap, 0x01020304u); }},
      {"PPG raw data", cmd::QueryPpgRawData{}, "ppgRawData", {}, [](auto& r) { EXPECT_EQ(as<reply::PpgRawData>(r).value, 777u); }},
      {"set PPG raw data", cmd::SetOpenPpgRawData{123456}, "collectionAck", {},
       [](auto& r) { EXPECT_EQ(as<reply::CollectionAck>(r).sub, 0x1F); }},
      {"PPG raw data after the set", cmd::QueryPpgRawData{}, "ppgRawData", {},
       [](auto& r) { EXPECT_EQ(as<reply::PpgRawData>(r).value, 123456u); }},
      {"PPG frequency", cmd::QueryPpgFrequency{}, "ppgFrequency", {},
       [](auto& r) { EXPECT_EQ(as<reply::PpgFrequency>(r).frequency, 50); }},
      {"set PPG frequency", cmd::SetPpgFrequency{200}, "collectionAck", {},
       [](auto& r) { EXPECT_EQ(as<reply::CollectionAck>(r).sub, 0x15); }},
      {"PPG frequency after the set", cmd::QueryPpgFrequency{}, "ppgFrequency", {},
       [](auto& r) { EXPECT_EQ(as<reply::PpgFrequency>(r).frequency, 200); }},
      {"JM collection", cmd::QueryJmCollection{}, "jmCollection", {},
       [](auto& r) { EXPECT_EQ(as<reply::JmCollection>(r).afternoon, 1); }},
      {"set JM collection", cmd::SetJmCollection{5, 6, 7}, "jmCollection", {},
       [](auto& r) { EXPECT_EQ(as<reply::JmCollection>(r).morning, 6); }},
      {"JM after the set", cmd::QueryJmCollection{}, "jmCollection", {},
       [](auto& r) {
         const auto& jm = as<reply::JmCollection>(r);
         // SetJmCollection{5, 6, 7} is answered with a jmCollection reply rather than an ack, and
         // that reply already holds the new values (morning 6). This read confirms they were
         // stored in night, morning, afternoon order.
         EXPECT_EQ((std::vector<int>{jm.night, jm.morning, jm.afternoon}), (std::vector<int>{5, 6, 7}));
       }},
      {"sensor frequency", cmd::QuerySensorFrequency{}, "sensorFrequency", {},
       [](auto& r) {
         EXPECT_EQ(as<reply::SensorFrequency>(r).acc, 52);
         // 52 and 104 are the scenario's accFrequency and gyroFrequency, both carried in one
         // reply.
         EXPECT_EQ(as<reply::SensorFrequency>(r).gyro, 104);
       }},
      {"scheduled start-up", cmd::QueryScheduledStartup{}, "scheduledStartup", {},
       [](auto& r) {
         EXPECT_EQ(as<reply::ScheduledStartup>(r).model, 2);
         // end_time 2000 matches the scenario. The set row below writes 70000, which is above
         // 65535, so reading it back shows the start time survives beyond 16 bits.
         EXPECT_EQ(as<reply::ScheduledStartup>(r).end_time, 2000u);
       }},
      {"set scheduled start-up", cmd::SetScheduledStartup{1, 70000, 80000}, "collectionAck", {},
       [](auto& r) {
         // The scheduled start-up set is acknowledged with a collectionAck whose cmd byte is 0x38,
         // not with a reply of its own kind.
         EXPECT_EQ(as<reply::CollectionAck>(r).cmd, 0x38);
         EXPECT_TRUE(as<reply::CollectionAck>(r).ok);
       }},
      {"schedule after the set", cmd::QueryScheduledStartup{}, "scheduledStartup", {},
       [](auto& r) { EXPECT_EQ(as<reply::ScheduledStartup>(r).start_time, 70000u); }},
      {"alarm clock", cmd::QueryAlarmClock{}, "alarmClock", {},
       [](auto& r) {
         // The scenario lists one alarm, but the reply holds five entries. The first carries time
         // 420 and week bitmask 31, and the second has time 0.
         const auto& a = as<reply::AlarmClock>(r).alarms;
         ASSERT_TRUE(a.has_value());
         ASSERT_EQ(a->size(), 5u);
         EXPECT_EQ((*a)[0].time, 420u);
         EXPECT_EQ((*a)[0].week_bitmask, 31);
         EXPECT_EQ((*a)[1].time, 0u);
       }},
      {"holidays", cmd::QueryHolidaySetting{2026}, "holidaySetting", {},
       [](auto& r) {
         // Year 2026 is in the scenario with holidays 1 and 45 and weekend working day 40. The
         // next row asks for 2030, which has no entry, and gets an empty optional rather than an
         // empty setting.
         const auto& s = as<reply::HolidaySetting>(r).setting;
         ASSERT_TRUE(s.has_value());
         EXPECT_EQ(s->non_weekend_holidays, (std::vector<std::uint16_t>{1, 45}));
         EXPECT_EQ(s->working_days_on_weekends, (std::vector<std::uint16_t>{40}));
       }},
      {"holidays of an unknown year", cmd::QueryHolidaySetting{2030}, "holidaySetting", {},
       [](auto& r) { EXPECT_FALSE(as<reply::HolidaySetting>(r).setting.has_value()); }},
      {"set holidays", cmd::SetHolidaySetting{2030, {100, 101}, {}}, "holidayAck", {},
       [](auto& r) { EXPECT_TRUE(as<reply::HolidayAck>(r).ok); }},
      {"holidays after the set", cmd::QueryHolidaySetting{2030}, "holidaySetting", {},
       [](auto& r) {
         // After SetHolidaySetting{2030, {100, 101}, {}}, the same year returns a setting with
         // year 2030, and its working-day list is present but empty.
         const auto& s = as<reply::HolidaySetting>(r).setting;
         ASSERT_TRUE(s.has_value());
         EXPECT_EQ(s->year, 2030);
         EXPECT_EQ(s->non_weekend_holidays, (std::vector<std::uint16_t>{100, 101}));
         EXPECT_TRUE(s->working_days_on_weekends.empty());
       }},
      {"ageing test", cmd::QueryLaohuaModel{}, "laohuaModel", {},
       [](auto& r) {
         EXPECT_EQ(as<reply::LaohuaModel>(r).info.total_minutes, 30);
         EXPECT_EQ(as<reply::LaohuaModel>(r).info.status, 2);
         // These values come straight from the scenario's laohua section, with the temperature
         // kept as the integer 3650.
         EXPECT_EQ(as<reply::LaohuaModel>(r).info.temperature, 3650);
       }},
      {"loopback", cmd::LoopbackRate{3, {0xDE, 0xAD, 0x01}}, "loopbackRate", {},
       [](auto& r) {
         // The loopback reply echoes the length and the three data bytes of LoopbackRate{3, ...}.
         EXPECT_EQ(as<reply::LoopbackRate>(r).length, 3);
         EXPECT_EQ(as<reply::LoopbackRate>(r).data, (ring::Bytes{0xDE, 0xAD, 0x01}));
       }},
      {"wifi on", cmd::OpenWifi{}, "wifiAck", {}, [](auto& r) { EXPECT_EQ(as<reply::WifiAck>(r).status, 1); }},
      {"wifi off", cmd::CloseWifi{}, "wifiAck", {}, [](auto& r) { EXPECT_EQ(as<reply::WifiAck>(r).status, 1); }},
      {"hard line", cmd::QueryHardLine{}, "hardLine", {},
       [](auto& r) {
         // 12, 4 and 900 are the scenario's hardLineTotal, hardLineCurrent and hardLineTime; after
         // ClearHardLine the current count reads 0.
         EXPECT_EQ(as<reply::HardLine>(r).info.total, 12u);
         EXPECT_EQ(as<reply::HardLine>(r).info.current, 4u);
         EXPECT_EQ(as<reply::HardLine>(r).info.time, 900u);
       }},
      {"clear hard line", cmd::ClearHardLine{}, "hardLineClear", {}, [](auto& r) { EXPECT_TRUE(as<reply::HardLineClear>(r).ok); }},
      {"hard line after clearing", cmd::QueryHardLine{}, "hardLine", {},
       [](auto& r) { EXPECT_EQ(as<reply::HardLine>(r).info.current, 0u); }},
      {"local recording", cmd::SetLocalRecording{1, 10, 20}, "localRecording", {},
       [](auto& r) { EXPECT_TRUE(as<reply::LocalRecording>(r).ok); }},
      {"sleep", cmd::QueryGomoreSleep{}, "gomoreSleep", {},
       [](auto& r) {
         // The sleep data is a variant. With the scenario's sleep section it holds the summary
         // form, so a null get_if means the model answered in another form.
         const auto* s = std::get_if<ring::GomoreSleepSummary>(&as<reply::GomoreSleep>(r).data.form);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->score, 88);
         EXPECT_EQ(s->total_sleep_time, 420);
         EXPECT_EQ(s->start_ts, 1700000000);
       }},
      {"user info", cmd::QueryGomoreUserInfo{}, "gomoreUserInfo", {},
       [](auto& r) {
         // The seeded user values are age 33, height 180, maximum heart rate 190 and maximal
         // oxygen uptake 44.
         const auto& u = as<reply::GomoreUserInfo>(r).info;
         EXPECT_EQ(u.age, 33);
         EXPECT_EQ(u.height, 180);
         EXPECT_EQ(u.maximum_heart_rate, 190);
         EXPECT_EQ(u.maximal_oxygen_uptake, 44);
       }},
      {"set user", cmd::SetGomoreUser{40, 0, 60, 80, 175, 55, 50}, "gomoreUserAck", {},
       [](auto& r) { EXPECT_TRUE(as<reply::GomoreUserAck>(r).ok); }},
      {"user after the set", cmd::QueryGomoreUserInfo{}, "gomoreUserInfo", {},
       [](auto& r) {
         // After SetGomoreUser, the age and maximum heart rate read back as sent (40 and 175).
         const auto& u = as<reply::GomoreUserInfo>(r).info;
         EXPECT_EQ(u.age, 40);
         EXPECT_EQ(u.height, 100);  // the encoder raises heights under 100
         EXPECT_EQ(u.maximum_heart_rate, 175);
       }},
      {"MCU id", cmd::QueryFdMcuId{}, "fdMcuId", {},
       [](auto& r) { EXPECT_EQ(as<reply::FdMcuId>(r).mcu_id, (ring::Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8})); }},
      {"shimi stop", cmd::StopPlayShimi{}, "shimiAck", {}, [](auto& r) { EXPECT_TRUE(as<reply::ShimiAck>(r).ok); }},
      {"shimi acceleration", cmd::AccelerationShimi{}, "shimiAck", {},
       [](auto& r) { EXPECT_EQ(as<reply::ShimiAck>(r).sub, 0x03); }},
      {"six-axis sample", cmd::Read6AxisShimi{}, "shimiSample", {},
       [](auto& r) {
         // The six-axis read returns nine values and the three-axis read returns three, both
         // starting at 100.
         EXPECT_EQ(as<reply::ShimiSample>(r).axes, reply::ShimiAxes::Six);
         EXPECT_EQ(as<reply::ShimiSample>(r).values.size(), 9u);
         EXPECT_EQ(as<reply::ShimiSample>(r).values[0], 100);
       }},
      {"three-axis sample", cmd::Read3AxisShimi{}, "shimiSample", {},
       [](auto& r) {
         EXPECT_EQ(as<reply::ShimiSample>(r).axes, reply::ShimiAxes::Three);
         EXPECT_EQ(as<reply::ShimiSample>(r).values, (std::vector<std::int16_t>{100, 96, 92}));
       }},
      {"heart rate", cmd::MeasureHeartRate{0, 30}, "heartRate", {}, [](auto& r) { EXPECT_EQ(as<reply::HeartRate>(r).bpm, 71); }},
      {"blood oxygen", cmd::MeasureSpo2{0}, "spo2", {}, [](auto& r) { EXPECT_EQ(as<reply::Spo2>(r).percent, 97); }},
      {"temperature", cmd::MeasureTemperature{}, "temperature", {},
       [](auto& r) { EXPECT_DOUBLE_EQ(as<reply::Temperature>(r).celsius, 36.41); }},
      {"steps", cmd::QuerySteps{}, "step", {}, [](auto& r) { EXPECT_EQ(as<reply::Step>(r).steps, 10000u); }},
      {"blood pressure", cmd::BloodPressure3A{30, 1, 1}, "bloodPressure", {},
       [](auto& r) {
         // 118 and 77 are the scenario's systolic and diastolic values.
         EXPECT_EQ(as<reply::BloodPressure>(r).systolic, 118);
         EXPECT_EQ(as<reply::BloodPressure>(r).diastolic, 77);
       }},
      {"set serial", cmd::SetSerial{{'R', '-', '9'}}, "serialAck", {}, [](auto& r) { EXPECT_TRUE(as<reply::SerialAck>(r).ok); }},
      {"serial after the set", cmd::QuerySerialNumber{}, "sn", {}, [](auto& r) { EXPECT_EQ(as<reply::Sn>(r).text, "R-9"); }},
      {"file memory", cmd::QueryFileMemory{}, "file", 0x14,
       [](auto& r) { EXPECT_EQ(as<reply::File>(r).payload.size(), 9u); }},
      {"file state", cmd::QueryFileState{}, "file", 0x17, [](auto& r) { EXPECT_EQ(as<reply::File>(r).payload.size(), 6u); }},
      {"delete an unknown file", cmd::DeleteFile{"MISSING.bin"}, "file", 0x12,
       [](auto& r) { EXPECT_EQ(as<reply::File>(r).payload, (ring::Bytes{0x12, 0})); }},
      {"delete a file", cmd::DeleteFile{"NOTE.txt"}, "file", 0x12,
       [](auto& r) { EXPECT_EQ(as<reply::File>(r).payload, (ring::Bytes{0x12, 1})); }},
  };
}

// For each case: pick a fresh sequence byte, encode, write, and expect exactly one answer that
// echoes it. Then parse the answer, build the PendingCommand the dispatcher would hold, and
// require the dispatcher to accept the answer for it.
TEST(RingModelReplies, EveryAwaitedCommandGetsItsKindWithTheSequenceEchoed) {
  Ring ring(table_scenario());
  std::uint8_t seq = 1;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Steps the sequence byte through 1..253 and wraps. Starting from 1, the first case uses 2,
    // and after 253 comes 253 % 253 + 1 = 1, so 0, 254 and 255 are never used.
    seq = static_cast<std::uint8_t>(seq % 253 + 1);
    // 42 is the sequence byte of the ring's unsolicited battery report, which never completes a
    // pending command, so a case that lands on 42 uses 43 instead.
    if (seq == 42) ++seq;
    const ring::FrameContext context{1'765'000'000'000ull, seq, 1};
    auto frame = ring::codec::encode_command(c.request, context);
    ASSERT_TRUE(frame.ok());
    // A request that a method awaits must produce exactly one frame; on failure, the hex dump
    // shows what was written.
    const std::vector<Bytes> answers = ring.write(*frame);
    ASSERT_EQ(answers.size(), 1u) << "frame " << to_hex(*frame);
    const Bytes& answer = answers[0];
    // Four bytes is the least that holds the header read below: answer[1] is the sequence,
    // answer[2] the command and answer[3] its sub byte.
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[1], seq) << "sequence byte not echoed";

    const ParsedResponse parsed = ring::parser::parse_response(answer);
    // The handshake's reply parses as systemControl (its check casts to SystemControl), so only
    // the dispatcher's matching below sees the name appConnect.
    if (c.expected_kind != "appConnect") {
      EXPECT_EQ(parsed.kind_name(), c.expected_kind) << to_hex(answer);
    }

    // Built as the dispatcher would hold it for the written frame, taking the sequence, command
    // and sub bytes from the same header positions used for the answer.
    ring::PendingCommand pending;
    pending.expected_kind = c.expected_kind;
    pending.expected_subtype = c.subtype;
    pending.seq = (*frame)[1];
    pending.cmd = (*frame)[2];
    pending.sub = (*frame)[3];
    // Whether the dispatcher also demands an echoed sequence byte depends on the command and sub;
    // reply_matches below uses that flag.
    pending.requires_echo = ring::dispatch::requires_echo_match((*frame)[2], (*frame)[3]);
    // A reply that never completes a pending command would leave the awaiting method waiting, so
    // every answer in the table must be able to complete one.
    EXPECT_FALSE(ring::dispatch::never_completes(parsed, answer[1]));
    EXPECT_TRUE(ring::dispatch::reply_matches(pending, parsed, answer[2], answer[3])) << to_hex(answer);
    // as throws runtime_error on a wrong kind. Catching it here records the failure with the
    // answer's hex and lets the remaining cases run.
    try {
      c.check(parsed);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << to_hex(answer);
    }
  }
}

// Commands that only write (or that no method sends) are logged and get no answer.
TEST(RingModelReplies, WriteOnlyCommandsAreNotAnswered) {
  // A fresh Ring from the same scenario, so the file list starts with NOTE.txt until FormatFs in
  // this list clears it.
  Ring ring(table_scenario());
  // The order matters. FormatFs comes before ListFiles, so the listing finds no files, and
  // SetUserInfo and SyncTime leave their values in the state checked after the loop.
  const std::vector<CommandRequest> quiet = {
      cmd::Hello{},          cmd::SetLed{1},        cmd::SetBreathLight{3},   cmd::SetMotorParam{1, 2, 3, 4},
      cmd::OpenTouchTest{},  cmd::CloseTouchTest{}, cmd::UploadSpeed{1, 2},   cmd::StartSport{},
      cmd::StopSport{},      cmd::StartExercise{300, 60}, cmd::StopExercise{}, cmd::SetUserInfo{1, 2, 3, 4},
      cmd::SyncTime{},       cmd::SetLaohuaModel{}, cmd::RecordingSub03{},    cmd::FormatFs{},
      cmd::SensorSub07{1, 2}, cmd::ListFiles{}};
  for (const CommandRequest& request : quiet) {
    SCOPED_TRACE(std::string(ring::command_name(request)));
    auto frame = ring::codec::encode_command(request, ring::FrameContext{1'765'000'000'000ull, 9, 0});
    ASSERT_TRUE(frame.ok());
    const auto answers = ring.write(*frame, 1000);
    if (request.holds<cmd::ListFiles>()) {
      // After the format the list is empty: one end frame.
      ASSERT_EQ(answers.size(), 1u);
      const ParsedResponse list = ring::parser::parse_response(answers[0]);
      ASSERT_TRUE(list.is<reply::FileList>());
      EXPECT_TRUE(list.get<reply::FileList>()->is_empty());
    } else {
      // The streamed hex is evaluated only when the expectation fails, so answers[0] exists
      // whenever it is read.
      EXPECT_TRUE(answers.empty()) << to_hex(answers[0]);
    }
  }
  const json state = ring.control({{"op", "state"}});
  // SetUserInfo{1, 2, 3, 4} is stored as a four-element array. SyncTime{} is built without
  // arguments, so the synced time matches the frame context's 1'765'000'000'000.
  EXPECT_EQ(state["userInfo"], json({1, 2, 3, 4}));
  EXPECT_EQ(state["syncedTime"], 1'765'000'000'000ull);
  EXPECT_TRUE(state["files"].empty());
}

}  // namespace
}  // namespace vradio::ring_model::test
