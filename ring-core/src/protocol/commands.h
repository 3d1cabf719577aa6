// CommandRequest: the client's vocabulary of ring commands, one variant per command.
//
// Each variant carries the parameters of one command. Integer parameters are signed 64-bit
// values that the encoder checks against the width of their field (codec.h); parameters that
// are single bytes, booleans, 16-bit values, texts, byte strings or lists are written as they
// are, apart from the length and list checks named at their commands. The variants stand in a
// fixed order: the index of a variant is its number in the vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ring {
namespace cmd {

// One alarm of SetAlarms. `weekday` holds at most 7 flags, each 0 or 1; flag i becomes bit i of
// the alarm's weekday byte.
struct AlarmEntry {
  std::int64_t time = 0;
  std::int64_t repetitive_type = 0;
  std::int64_t vibration_effect = 0;
  std::int64_t on_or_off = 0;
  std::vector<std::uint8_t> weekday;
  bool operator==(const AlarmEntry&) const = default;
};

// Battery query; never sent with the sequence number 42 (the ring's unsolicited report).
struct QueryBattery {
  static constexpr std::string_view kName = "QueryBattery";
  std::int64_t type = 0;
  bool operator==(const QueryBattery&) const = default;
};
// `soft` set asks for the software version, cleared for the hardware version.
struct QueryVersion {
  static constexpr std::string_view kName = "QueryVersion";
  bool soft = false;
  bool operator==(const QueryVersion&) const = default;
};
struct TimeSub01 {
  static constexpr std::string_view kName = "TimeSub01";
  bool operator==(const TimeSub01&) const = default;
};
// Time sync with the frame context's time and local offset.
struct SyncTime {
  static constexpr std::string_view kName = "SyncTime";
  bool operator==(const SyncTime&) const = default;
};
struct QuerySerialNumber {
  static constexpr std::string_view kName = "QuerySerialNumber";
  bool operator==(const QuerySerialNumber&) const = default;
};
struct QueryBtName {
  static constexpr std::string_view kName = "QueryBtName";
  bool operator==(const QueryBtName&) const = default;
};
// The APP_CONNECT handshake (sub-command 0x01) with a 32-bit value.
struct AppConnect {
  static constexpr std::string_view kName = "AppConnect";
  std::int64_t value = 0;
  bool operator==(const AppConnect&) const = default;
};
struct AppBind {
  static constexpr std::string_view kName = "AppBind";
  bool operator==(const AppBind&) const = default;
};
struct AppRefresh {
  static constexpr std::string_view kName = "AppRefresh";
  std::int64_t value = 0;
  bool operator==(const AppRefresh&) const = default;
};
struct RecordingSub02 {
  static constexpr std::string_view kName = "RecordingSub02";
  std::uint8_t value = 0;
  bool operator==(const RecordingSub02&) const = default;
};
struct RecordingSub01 {
  static constexpr std::string_view kName = "RecordingSub01";
  std::int64_t value = 0;
  bool operator==(const RecordingSub01&) const = default;
};
struct RecordingSub01Byte {
  static constexpr std::string_view kName = "RecordingSub01Byte";
  std::uint8_t value = 0;
  bool operator==(const RecordingSub01Byte&) const = default;
};
struct RecordingSub03 {
  static constexpr std::string_view kName = "RecordingSub03";
  bool operator==(const RecordingSub03&) const = default;
};
struct ListFiles {
  static constexpr std::string_view kName = "ListFiles";
  bool operator==(const ListFiles&) const = default;
};
// The file name's bytes follow the sub-command without a length byte.
struct DownloadFile {
  static constexpr std::string_view kName = "DownloadFile";
  std::string name;
  bool operator==(const DownloadFile&) const = default;
};
struct DeleteFile {
  static constexpr std::string_view kName = "DeleteFile";
  std::string name;
  bool operator==(const DeleteFile&) const = default;
};
struct FormatFs {
  static constexpr std::string_view kName = "FormatFs";
  bool operator==(const FormatFs&) const = default;
};
struct QueryFileMemory {
  static constexpr std::string_view kName = "QueryFileMemory";
  bool operator==(const QueryFileMemory&) const = default;
};
struct QueryFileState {
  static constexpr std::string_view kName = "QueryFileState";
  bool operator==(const QueryFileState&) const = default;
};
struct DownloadAllFiles {
  static constexpr std::string_view kName = "DownloadAllFiles";
  bool operator==(const DownloadAllFiles&) const = default;
};
struct QueryHidMode {
  static constexpr std::string_view kName = "QueryHidMode";
  bool operator==(const QueryHidMode&) const = default;
};
struct QueryHidCode {
  static constexpr std::string_view kName = "QueryHidCode";
  std::int64_t code = 0;
  bool operator==(const QueryHidCode&) const = default;
};
// HID settings: three byte fields, the device name (UTF-8, at most 20 bytes, zero-padded),
// then the screen height and width as 16-bit fields.
struct SetHid {
  static constexpr std::string_view kName = "SetHid";
  std::int64_t touch = 0;
  std::int64_t gesture = 0;
  std::int64_t system = 0;
  std::string name;
  std::int64_t height = 0;
  std::int64_t width = 0;
  bool operator==(const SetHid&) const = default;
};
// `b` is written, and checked, before `a`.
struct MeasureHeartRate {
  static constexpr std::string_view kName = "MeasureHeartRate";
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool operator==(const MeasureHeartRate&) const = default;
};
struct HeartRateSub04 {
  static constexpr std::string_view kName = "HeartRateSub04";
  bool operator==(const HeartRateSub04&) const = default;
};
struct MeasureSpo2 {
  static constexpr std::string_view kName = "MeasureSpo2";
  std::int64_t a = 0;
  bool operator==(const MeasureSpo2&) const = default;
};
struct Spo2Sub06 {
  static constexpr std::string_view kName = "Spo2Sub06";
  bool operator==(const Spo2Sub06&) const = default;
};
struct MeasureTemperature {
  static constexpr std::string_view kName = "MeasureTemperature";
  bool operator==(const MeasureTemperature&) const = default;
};
struct TemperatureSub01 {
  static constexpr std::string_view kName = "TemperatureSub01";
  bool operator==(const TemperatureSub01&) const = default;
};
// `d` is checked first of all and sent capped at 50.
struct BloodPressure3B {
  static constexpr std::string_view kName = "BloodPressure3B";
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  std::int64_t d = 0;
  std::int64_t e = 0;
  std::int64_t f = 0;
  bool operator==(const BloodPressure3B&) const = default;
};
struct BloodPressure3BSub03 {
  static constexpr std::string_view kName = "BloodPressure3BSub03";
  bool operator==(const BloodPressure3BSub03&) const = default;
};
// `a` below 1 is sent as 30.
struct BloodPressure3A {
  static constexpr std::string_view kName = "BloodPressure3A";
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  bool operator==(const BloodPressure3A&) const = default;
};
struct BloodPressure3ASub02 {
  static constexpr std::string_view kName = "BloodPressure3ASub02";
  bool operator==(const BloodPressure3ASub02&) const = default;
};
struct Command33 {
  static constexpr std::string_view kName = "Command33";
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  bool operator==(const Command33&) const = default;
};
struct Command33Sub05 {
  static constexpr std::string_view kName = "Command33Sub05";
  bool operator==(const Command33Sub05&) const = default;
};
struct QuerySteps {
  static constexpr std::string_view kName = "QuerySteps";
  bool operator==(const QuerySteps&) const = default;
};
struct StepsSub01 {
  static constexpr std::string_view kName = "StepsSub01";
  bool operator==(const StepsSub01&) const = default;
};
struct StartSport {
  static constexpr std::string_view kName = "StartSport";
  bool operator==(const StartSport&) const = default;
};
struct StopSport {
  static constexpr std::string_view kName = "StopSport";
  bool operator==(const StopSport&) const = default;
};
struct SportSub02 {
  static constexpr std::string_view kName = "SportSub02";
  bool operator==(const SportSub02&) const = default;
};
struct SetBreathLight {
  static constexpr std::string_view kName = "SetBreathLight";
  std::int64_t value = 0;
  bool operator==(const SetBreathLight&) const = default;
};
struct SetLed {
  static constexpr std::string_view kName = "SetLed";
  std::uint8_t value = 0;
  bool operator==(const SetLed&) const = default;
};
struct DeviceSub19 {
  static constexpr std::string_view kName = "DeviceSub19";
  bool operator==(const DeviceSub19&) const = default;
};
struct DeviceSub05 {
  static constexpr std::string_view kName = "DeviceSub05";
  bool operator==(const DeviceSub05&) const = default;
};
struct ResetDevice {
  static constexpr std::string_view kName = "ResetDevice";
  bool operator==(const ResetDevice&) const = default;
};
struct SetUserInfo {
  static constexpr std::string_view kName = "SetUserInfo";
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  std::int64_t d = 0;
  bool operator==(const SetUserInfo&) const = default;
};
struct SettingsSub11 {
  static constexpr std::string_view kName = "SettingsSub11";
  bool operator==(const SettingsSub11&) const = default;
};
// The name's length (at most 255 bytes) and its bytes.
struct SetBtName {
  static constexpr std::string_view kName = "SetBtName";
  std::string name;
  bool operator==(const SetBtName&) const = default;
};
struct SettingsSub1D {
  static constexpr std::string_view kName = "SettingsSub1D";
  std::uint8_t value = 0;
  bool operator==(const SettingsSub1D&) const = default;
};
struct SettingsSub17 {
  static constexpr std::string_view kName = "SettingsSub17";
  std::uint8_t value = 0;
  bool operator==(const SettingsSub17&) const = default;
};
struct SettingsSub19 {
  static constexpr std::string_view kName = "SettingsSub19";
  std::uint8_t value = 0;
  bool operator==(const SettingsSub19&) const = default;
};
struct SettingsSub1B {
  static constexpr std::string_view kName = "SettingsSub1B";
  std::uint8_t value = 0;
  bool operator==(const SettingsSub1B&) const = default;
};
struct SensorSub01 {
  static constexpr std::string_view kName = "SensorSub01";
  bool operator==(const SensorSub01&) const = default;
};
struct SensorSub04 {
  static constexpr std::string_view kName = "SensorSub04";
  bool operator==(const SensorSub04&) const = default;
};
struct SensorSub00 {
  static constexpr std::string_view kName = "SensorSub00";
  bool operator==(const SensorSub00&) const = default;
};
struct SensorSub07 {
  static constexpr std::string_view kName = "SensorSub07";
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool operator==(const SensorSub07&) const = default;
};
// `type` takes the place of the sub-command; `since` is a 32-bit field.
struct ReadHistory {
  static constexpr std::string_view kName = "ReadHistory";
  std::int64_t type = 0;
  std::int64_t since = 0;
  bool operator==(const ReadHistory&) const = default;
};
struct FileSub03 {
  static constexpr std::string_view kName = "FileSub03";
  bool operator==(const FileSub03&) const = default;
};
// Alarms in list order; an empty list sends the sub-command alone.
struct SetAlarms {
  static constexpr std::string_view kName = "SetAlarms";
  std::vector<AlarmEntry> alarms;
  bool operator==(const SetAlarms&) const = default;
};
struct Command83 {
  static constexpr std::string_view kName = "Command83";
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool operator==(const Command83&) const = default;
};
struct QueryOpenPpg {
  static constexpr std::string_view kName = "QueryOpenPpg";
  bool operator==(const QueryOpenPpg&) const = default;
};
struct QueryOpenGyroscope {
  static constexpr std::string_view kName = "QueryOpenGyroscope";
  bool operator==(const QueryOpenGyroscope&) const = default;
};
struct QueryOpenAcceleration {
  static constexpr std::string_view kName = "QueryOpenAcceleration";
  bool operator==(const QueryOpenAcceleration&) const = default;
};
struct QueryOpenTemperature {
  static constexpr std::string_view kName = "QueryOpenTemperature";
  bool operator==(const QueryOpenTemperature&) const = default;
};
struct QuerySensorFrequency {
  static constexpr std::string_view kName = "QuerySensorFrequency";
  bool operator==(const QuerySensorFrequency&) const = default;
};
struct SetPpgFrequency {
  static constexpr std::string_view kName = "SetPpgFrequency";
  std::int64_t frequency = 0;
  bool operator==(const SetPpgFrequency&) const = default;
};
struct QueryPpgFrequency {
  static constexpr std::string_view kName = "QueryPpgFrequency";
  bool operator==(const QueryPpgFrequency&) const = default;
};
struct SetScheduledStartup {
  static constexpr std::string_view kName = "SetScheduledStartup";
  std::int64_t model = 0;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  bool operator==(const SetScheduledStartup&) const = default;
};
struct QueryScheduledStartup {
  static constexpr std::string_view kName = "QueryScheduledStartup";
  bool operator==(const QueryScheduledStartup&) const = default;
};
struct SetOpenPpgRawData {
  static constexpr std::string_view kName = "SetOpenPpgRawData";
  std::int64_t value = 0;
  bool operator==(const SetOpenPpgRawData&) const = default;
};
struct QueryPpgRawData {
  static constexpr std::string_view kName = "QueryPpgRawData";
  bool operator==(const QueryPpgRawData&) const = default;
};
struct SetOpenPpgAutomaticCollection {
  static constexpr std::string_view kName = "SetOpenPpgAutomaticCollection";
  std::uint8_t value = 0;
  bool operator==(const SetOpenPpgAutomaticCollection&) const = default;
};
struct QueryPpgAutomaticCollection {
  static constexpr std::string_view kName = "QueryPpgAutomaticCollection";
  bool operator==(const QueryPpgAutomaticCollection&) const = default;
};
struct SetJmCollection {
  static constexpr std::string_view kName = "SetJmCollection";
  std::int64_t night = 0;
  std::int64_t morning = 0;
  std::int64_t afternoon = 0;
  bool operator==(const SetJmCollection&) const = default;
};
struct QueryJmCollection {
  static constexpr std::string_view kName = "QueryJmCollection";
  bool operator==(const QueryJmCollection&) const = default;
};
struct SetCollection {
  static constexpr std::string_view kName = "SetCollection";
  std::int64_t bitmap = 0;
  bool operator==(const SetCollection&) const = default;
};
struct QueryCollection {
  static constexpr std::string_view kName = "QueryCollection";
  bool operator==(const QueryCollection&) const = default;
};
// The greeting: the two bytes 01 00 without the frame head.
struct Hello {
  static constexpr std::string_view kName = "Hello";
  bool operator==(const Hello&) const = default;
};
// Time sync with the frame context's time and the zone byte given here.
struct SyncTimeZone {
  static constexpr std::string_view kName = "SyncTimeZone";
  std::int64_t zone = 0;
  bool operator==(const SyncTimeZone&) const = default;
};
struct AppBindDevice {
  static constexpr std::string_view kName = "AppBindDevice";
  std::int64_t parameter = 0;
  bool operator==(const AppBindDevice&) const = default;
};
struct AppConnectDevice {
  static constexpr std::string_view kName = "AppConnectDevice";
  std::int64_t parameter = 0;
  std::int64_t value = 0;
  bool operator==(const AppConnectDevice&) const = default;
};
struct AppRefreshDevice {
  static constexpr std::string_view kName = "AppRefreshDevice";
  std::int64_t parameter = 0;
  std::int64_t value = 0;
  bool operator==(const AppRefreshDevice&) const = default;
};
// At most 15 bytes.
struct SetSerial {
  static constexpr std::string_view kName = "SetSerial";
  std::vector<std::uint8_t> serial;
  bool operator==(const SetSerial&) const = default;
};
// Carries the frame context's time.
struct SystemControl {
  static constexpr std::string_view kName = "SystemControl";
  bool operator==(const SystemControl&) const = default;
};
struct QueryAlarmClock {
  static constexpr std::string_view kName = "QueryAlarmClock";
  bool operator==(const QueryAlarmClock&) const = default;
};
// Each list holds at most 255 days.
struct SetHolidaySetting {
  static constexpr std::string_view kName = "SetHolidaySetting";
  std::uint16_t year = 0;
  std::vector<std::uint16_t> non_weekend_holidays;
  std::vector<std::uint16_t> working_days_on_weekends;
  bool operator==(const SetHolidaySetting&) const = default;
};
struct QueryHolidaySetting {
  static constexpr std::string_view kName = "QueryHolidaySetting";
  std::int64_t year = 0;
  bool operator==(const QueryHolidaySetting&) const = default;
};
struct SetMotorParam {
  static constexpr std::string_view kName = "SetMotorParam";
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  std::int64_t d = 0;
  bool operator==(const SetMotorParam&) const = default;
};
struct OpenTouchTest {
  static constexpr std::string_view kName = "OpenTouchTest";
  bool operator==(const OpenTouchTest&) const = default;
};
struct CloseTouchTest {
  static constexpr std::string_view kName = "CloseTouchTest";
  bool operator==(const CloseTouchTest&) const = default;
};
struct SetLaohuaModel {
  static constexpr std::string_view kName = "SetLaohuaModel";
  bool operator==(const SetLaohuaModel&) const = default;
};
struct QueryLaohuaModel {
  static constexpr std::string_view kName = "QueryLaohuaModel";
  bool operator==(const QueryLaohuaModel&) const = default;
};
// `length` must equal the number of data bytes and fit one byte.
struct LoopbackRate {
  static constexpr std::string_view kName = "LoopbackRate";
  std::int64_t length = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const LoopbackRate&) const = default;
};
struct UploadSpeed {
  static constexpr std::string_view kName = "UploadSpeed";
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool operator==(const UploadSpeed&) const = default;
};
struct OpenWifi {
  static constexpr std::string_view kName = "OpenWifi";
  bool operator==(const OpenWifi&) const = default;
};
struct CloseWifi {
  static constexpr std::string_view kName = "CloseWifi";
  bool operator==(const CloseWifi&) const = default;
};
struct QueryHardLine {
  static constexpr std::string_view kName = "QueryHardLine";
  bool operator==(const QueryHardLine&) const = default;
};
struct ClearHardLine {
  static constexpr std::string_view kName = "ClearHardLine";
  bool operator==(const ClearHardLine&) const = default;
};
struct SetLocalRecording {
  static constexpr std::string_view kName = "SetLocalRecording";
  std::uint8_t value = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool operator==(const SetLocalRecording&) const = default;
};
struct FileSub1E {
  static constexpr std::string_view kName = "FileSub1E";
  std::int64_t a = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const FileSub1E&) const = default;
};
struct FileSub20 {
  static constexpr std::string_view kName = "FileSub20";
  std::vector<std::uint8_t> data;
  bool operator==(const FileSub20&) const = default;
};
// A fixed byte string followed by `a` and `b` as 32-bit fields, without the frame head.
struct StartExercise {
  static constexpr std::string_view kName = "StartExercise";
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool operator==(const StartExercise&) const = default;
};
// The fixed bytes 00 44 38 03, without the frame head.
struct StopExercise {
  static constexpr std::string_view kName = "StopExercise";
  bool operator==(const StopExercise&) const = default;
};
struct FileContent {
  static constexpr std::string_view kName = "FileContent";
  std::string name;
  bool operator==(const FileContent&) const = default;
};
struct QueryGomoreSleep {
  static constexpr std::string_view kName = "QueryGomoreSleep";
  bool operator==(const QueryGomoreSleep&) const = default;
};
// `height` is sent as at least 100; `maximum_heart_rate` is a big-endian 16-bit field.
struct SetGomoreUser {
  static constexpr std::string_view kName = "SetGomoreUser";
  std::int64_t age = 0;
  std::int64_t sex = 0;
  std::int64_t height = 0;
  std::int64_t weight = 0;
  std::int64_t maximum_heart_rate = 0;
  std::int64_t normal_heart_rate = 0;
  std::int64_t maximal_oxygen_uptake = 0;
  bool operator==(const SetGomoreUser&) const = default;
};
struct QueryGomoreUserInfo {
  static constexpr std::string_view kName = "QueryGomoreUserInfo";
  bool operator==(const QueryGomoreUserInfo&) const = default;
};
// As SetMotorParam with `b` and `d` big-endian.
struct SetMotorParamBigEndian {
  static constexpr std::string_view kName = "SetMotorParamBigEndian";
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::int64_t c = 0;
  std::int64_t d = 0;
  bool operator==(const SetMotorParamBigEndian&) const = default;
};
struct SetHidFenda {
  static constexpr std::string_view kName = "SetHidFenda";
  std::int64_t sh = 0;
  std::int64_t xh = 0;
  std::int64_t dxz = 0;
  std::int64_t nyn = 0;
  bool operator==(const SetHidFenda&) const = default;
};
struct QueryHidFenda {
  static constexpr std::string_view kName = "QueryHidFenda";
  bool operator==(const QueryHidFenda&) const = default;
};
struct QueryFdMcuId {
  static constexpr std::string_view kName = "QueryFdMcuId";
  bool operator==(const QueryFdMcuId&) const = default;
};
struct Read6AxisShimi {
  static constexpr std::string_view kName = "Read6AxisShimi";
  bool operator==(const Read6AxisShimi&) const = default;
};
struct Read3AxisShimi {
  static constexpr std::string_view kName = "Read3AxisShimi";
  bool operator==(const Read3AxisShimi&) const = default;
};
struct StopPlayShimi {
  static constexpr std::string_view kName = "StopPlayShimi";
  bool operator==(const StopPlayShimi&) const = default;
};
struct AccelerationShimi {
  static constexpr std::string_view kName = "AccelerationShimi";
  bool operator==(const AccelerationShimi&) const = default;
};

}  // namespace cmd

// Every command, in vocabulary order.
using CommandVariant = std::variant<
    cmd::QueryBattery,
    cmd::QueryVersion,
    cmd::TimeSub01,
    cmd::SyncTime,
    cmd::QuerySerialNumber,
    cmd::QueryBtName,
    cmd::AppConnect,
    cmd::AppBind,
    cmd::AppRefresh,
    cmd::RecordingSub02,
    cmd::RecordingSub01,
    cmd::RecordingSub01Byte,
    cmd::RecordingSub03,
    cmd::ListFiles,
    cmd::DownloadFile,
    cmd::DeleteFile,
    cmd::FormatFs,
    cmd::QueryFileMemory,
    cmd::QueryFileState,
    cmd::DownloadAllFiles,
    cmd::QueryHidMode,
    cmd::QueryHidCode,
    cmd::SetHid,
    cmd::MeasureHeartRate,
    cmd::HeartRateSub04,
    cmd::MeasureSpo2,
    cmd::Spo2Sub06,
    cmd::MeasureTemperature,
    cmd::TemperatureSub01,
    cmd::BloodPressure3B,
    cmd::BloodPressure3BSub03,
    cmd::BloodPressure3A,
    cmd::BloodPressure3ASub02,
    cmd::Command33,
    cmd::Command33Sub05,
    cmd::QuerySteps,
    cmd::StepsSub01,
    cmd::StartSport,
    cmd::StopSport,
    cmd::SportSub02,
    cmd::SetBreathLight,
    cmd::SetLed,
    cmd::DeviceSub19,
    cmd::DeviceSub05,
    cmd::ResetDevice,
    cmd::SetUserInfo,
    cmd::SettingsSub11,
    cmd::SetBtName,
    cmd::SettingsSub1D,
    cmd::SettingsSub17,
    cmd::SettingsSub19,
    cmd::SettingsSub1B,
    cmd::SensorSub01,
    cmd::SensorSub04,
    cmd::SensorSub00,
    cmd::SensorSub07,
    cmd::ReadHistory,
    cmd::FileSub03,
    cmd::SetAlarms,
    cmd::Command83,
    cmd::QueryOpenPpg,
    cmd::QueryOpenGyroscope,
    cmd::QueryOpenAcceleration,
    cmd::QueryOpenTemperature,
    cmd::QuerySensorFrequency,
    cmd::SetPpgFrequency,
    cmd::QueryPpgFrequency,
    cmd::SetScheduledStartup,
    cmd::QueryScheduledStartup,
    cmd::SetOpenPpgRawData,
    cmd::QueryPpgRawData,
    cmd::SetOpenPpgAutomaticCollection,
    cmd::QueryPpgAutomaticCollection,
    cmd::SetJmCollection,
    cmd::QueryJmCollection,
    cmd::SetCollection,
    cmd::QueryCollection,
    cmd::Hello,
    cmd::SyncTimeZone,
    cmd::AppBindDevice,
    cmd::AppConnectDevice,
    cmd::AppRefreshDevice,
    cmd::SetSerial,
    cmd::SystemControl,
    cmd::QueryAlarmClock,
    cmd::SetHolidaySetting,
    cmd::QueryHolidaySetting,
    cmd::SetMotorParam,
    cmd::OpenTouchTest,
    cmd::CloseTouchTest,
    cmd::SetLaohuaModel,
    cmd::QueryLaohuaModel,
    cmd::LoopbackRate,
    cmd::UploadSpeed,
    cmd::OpenWifi,
    cmd::CloseWifi,
    cmd::QueryHardLine,
    cmd::ClearHardLine,
    cmd::SetLocalRecording,
    cmd::FileSub1E,
    cmd::FileSub20,
    cmd::StartExercise,
    cmd::StopExercise,
    cmd::FileContent,
    cmd::QueryGomoreSleep,
    cmd::SetGomoreUser,
    cmd::QueryGomoreUserInfo,
    cmd::SetMotorParamBigEndian,
    cmd::SetHidFenda,
    cmd::QueryHidFenda,
    cmd::QueryFdMcuId,
    cmd::Read6AxisShimi,
    cmd::Read3AxisShimi,
    cmd::StopPlayShimi,
    cmd::AccelerationShimi>;

inline constexpr std::size_t kCommandVariantCount = std::variant_size_v<CommandVariant>;

namespace detail {
template <class Command, class Variant>
struct CommandIndex;
template <class Command, class... Commands>
struct CommandIndex<Command, std::variant<Commands...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<Command, Commands>...};
    for (std::size_t i = 0; i < sizeof...(Commands); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Commands);
  }();
};
}  // namespace detail

// The number of a command in the vocabulary (kCommandVariantCount for a type that is none).
template <class Command>
inline constexpr std::size_t kCommandIndex = detail::CommandIndex<Command, CommandVariant>::value;

// One command: any `cmd::` record converts to it.
//
// std::variant compiles its copy, move and destruction as a dispatch over every alternative, in
// every file that uses them; over more than a hundred commands that costs each such file seconds
// of compile time (tens of seconds under the sanitizers). A CommandRequest keeps its variant
// inside and all of those (and the construction from each command) in commands.cpp, once.
class CommandRequest {
 public:
  // A type-0 battery query, the first command (as a default-constructed variant).
  CommandRequest();
  template <class Command, std::size_t I = kCommandIndex<Command>>
    requires(I < kCommandVariantCount)
  CommandRequest(Command command) : CommandRequest(I, &command) {}  // NOLINT: every command is a request

  CommandRequest(const CommandRequest& other);
  CommandRequest(CommandRequest&& other) noexcept;
  CommandRequest& operator=(const CommandRequest& other);
  CommandRequest& operator=(CommandRequest&& other) noexcept;
  ~CommandRequest();

  // The command's number in the vocabulary.
  std::size_t index() const { return command_.index(); }
  template <class Command>
  bool holds() const { return command_.index() == kCommandIndex<Command>; }
  // The command itself, for std::visit.
  const CommandVariant& variant() const { return command_; }

 private:
  // Moves the command numbered `index` out of `*command`.
  CommandRequest(std::size_t index, void* command);

  CommandVariant command_;
};

// The command's name, e.g. "QueryBattery", for log lines and test output.
std::string_view command_name(const CommandRequest& request);

// True for the commands that carry the local UTC offset in whole hours: SyncTime and the six
// application-session commands (AppConnect, AppBind, AppRefresh and their *Device forms).
bool carries_local_offset(const CommandRequest& request);

}  // namespace ring
