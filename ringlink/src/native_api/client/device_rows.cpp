// The method rows of device_methods.h, with the argument kind of NativeHolidaySetting and the
// own result objects (battery status, HidModeResult, HidCodeResult) built on the JavaScript thread.
#include "ringlink/src/native_api/client/device_rows.h"

#include <node_api.h>

#include <utility>

#include "napi/external.h"
#include "napi/value.h"
#include "ringlink/src/native_api/client/device_methods.h"
#include "ringlink/src/native_api/client/method_table.h"
#include "ringlink/src/native_api/options.h"

namespace ring {

namespace {

using napi::NapiResult;
using napi::StatusError;

// setHolidaySetting's argument: read key by key, each failure naming the record and the key.
struct HolidaySettingArg {
  using type = NativeHolidaySetting;
  static NapiResult<type> read(napi_env env, napi_value v) { return read_holiday_setting(env, v); }
};

// {chargingState, percent?}: percent only when the ring reported one.
struct BatteryStatusObject {
  using type = BatteryStatusResult;
  // Builds the object in two steps: chargingState always, from charging_state_name, then percent
  // only when v.percent holds a value. A status with no type-0 percentage therefore yields an
  // object with no percent key at all, not one whose percent is undefined.
  static NapiResult<napi_value> to_js(napi_env env, type v) {
    RING_TRY(state, napi::make_string(env, charging_state_name(v.charging_state)));
    auto object = napi::create_js_object(env, {napi::value_property("chargingState", *state)});
    // A failed create_js_object is handed back unchanged, and with no percent the object is
    // already complete.
    if (!object || !v.percent) return object;
    // The uint8 percentage is widened for make_u32, so the JavaScript number lies in 0..255.
    RING_TRY(percent, napi::make_u32(env, *v.percent));
    RING_CHECK(napi::set_property(env, *object, "percent", *percent));
    return object;
  }
};

// HidModeResult: touch, gesture, system, always all three.
struct HidModeObject {
  using type = HidModeResult;
  // All three numbers are made before the object is created, so a failure in any of them returns
  // before an object exists, and a successful result always carries touch, gesture and system.
  static NapiResult<napi_value> to_js(napi_env env, type v) {
    RING_TRY(touch, napi::make_u32(env, v.touch));
    RING_TRY(gesture, napi::make_u32(env, v.gesture));
    RING_TRY(system, napi::make_u32(env, v.system));
    return napi::create_js_object(env, {napi::value_property("touch", *touch), napi::value_property("gesture", *gesture),
                                        napi::value_property("system", *system)});
  }
};

// HidCodeResult: raw, then each present optional key in order (touchPpt before touchAudio).
struct HidCodeObject {
  using type = reply::HidCode;
  // The raw bytes are moved into a buffer first and become the object's only fixed key. Every
  // other key is optional and appears only when the parsed reply carried that field.
  static NapiResult<napi_value> to_js(napi_env env, type v) {
    RING_TRY(raw, napi::make_owned_buffer(env, std::move(v.raw)));
    auto object = napi::create_js_object(env, {napi::value_property("raw", *raw)});
    if (!object) return object;
    // Makes the property, but turns a failure in making the value into the step's failure without
    // writing anything to the object.
    auto set = [&](const char* name, NapiResult<napi_value> value) -> NapiResult<void> {
      if (!value) return Err<StatusError>{std::move(value).error()};
      return napi::set_property(env, *object, name, *value);
    };
    // An absent field counts as success and adds no key. A present one becomes a number from 0 to
    // 255.
    auto number = [&](const char* name, const std::optional<std::uint8_t>& bits) -> NapiResult<void> {
      if (!bits) return ok_v;
      return set(name, napi::make_u32(env, *bits));
    };
    auto flag = [&](const char* name, const std::optional<bool>& bit) -> NapiResult<void> {
      if (!bit) return ok_v;
      return set(name, napi::make_bool(env, *bit));
    };
    // Every step runs, in this order, as the array is initialised, so a later key is still set
    // after an earlier one has failed. The order of the entries is the order of the object's
    // properties, which is why touchPpt comes before touchAudio.
    NapiResult<void> steps[] = {
        number("touchBits", v.touch_bits),
        number("gestureBits", v.gesture_bits),
        flag("touchPhotograph", v.touch_photograph),
        flag("touchShortVideo", v.touch_short_video),
        flag("touchMusic", v.touch_music),
        flag("touchPpt", v.touch_ppt),
        flag("touchAudio", v.touch_audio),
        flag("gesturePhotograph", v.gesture_photograph),
        flag("gestureShortVideo", v.gesture_short_video),
        flag("gestureMusic", v.gesture_music),
        flag("gesturePpt", v.gesture_ppt),
        flag("gestureSnapFingers", v.gesture_snap_fingers),
    };
    // Only the first failing step in array order is reported. The partly filled object is dropped
    // with it.
    for (auto& step : steps) {
      if (!step) return Err<StatusError>{std::move(step).error()};
    }
    return object;
  }
};

}  // namespace

using namespace client_rows;  // NOLINT: the rows read as a table

// Each row binds a result converter, a body and the argument kinds in the order of that body's
// tuple. For example, syncTimeZone lists arg::I32 then OptN, matching sync_time_zone_body's
// std::tuple<std::int32_t, OptNum>. A row with no kinds matches a body taking NoArgs.
void append_device_methods(std::vector<napi::PropertyDescriptor>& members) {
  using N = arg::Number;
  using OptN = arg::Optional<arg::Number>;
  const napi::PropertyDescriptor rows[] = {
      // Identity and information.
      client_method<result::Undefined, &hello_body>("hello"),
      client_method<result::String, &get_sn_body>("getSn"),
      client_method<result::Buffer, &mcu_id_fd_body>("mcuIdFd"),
      client_method<result::Boolean, &set_serial_body, arg::Bytes>("setSerial"),
      client_method<result::String, &get_bt_name_body>("getBtName"),
      client_method<result::Undefined, &set_bt_name_body, arg::String>("setBtName"),
      client_method<result::String, &get_version_body>("getVersion"),
      client_method<result::String, &get_hardware_version_body>("getHardwareVersion"),
      client_method<BatteryStatusObject, &get_battery_status_body>("getBatteryStatus"),
      client_method<result::Undefined, &reset_device_body>("resetDevice"),
      client_method<result::Undefined, &format_fs_body>("formatFs"),
      // Device control and link tests.
      client_method<result::Json, &get_hard_line_body>("getHardLine"),
      client_method<result::Boolean, &clear_hard_line_body>("clearHardLine"),
      client_method<result::Undefined, &communication_upload_speed_body, N, N>("communicationUploadSpeed"),
      client_method<result::Json, &communication_loopback_rate_body, N, arg::Bytes>("communicationLoopbackRate"),
      client_method<result::Undefined, &set_led_body, arg::Bool>("setLed"),
      client_method<result::Undefined, &set_breath_light_body, N>("setBreathLight"),
      client_method<result::Undefined, &set_motor_param_body, N, N, N, N>("setMotorParam"),
      // Time, alarm, holiday and scheduled start-up.
      client_method<result::Undefined, &sync_time_body, OptN>("syncTime"),
      client_method<result::Undefined, &sync_time_zone_body, arg::I32, OptN>("syncTimeZone"),
      client_method<result::JsonOrNull, &get_alarm_clock_body>("getAlarmClock"),
      client_method<result::JsonOrNull, &get_holiday_setting_body, N>("getHolidaySetting"),
      client_method<result::Boolean, &set_holiday_setting_body, HolidaySettingArg>("setHolidaySetting"),
      client_method<result::Json, &get_scheduled_startup_body>("getScheduledStartup"),
      client_method<result::Boolean, &set_scheduled_startup_body, N, N, N>("setScheduledStartup"),
      // HID and gestures.
      client_method<HidModeObject, &get_hid_body>("getHid"),
      client_method<result::Undefined, &set_hid_body, N, N, OptN>("setHid"),
      client_method<HidCodeObject, &get_hid_code_body, N>("getHidCode"),
      client_method<result::Json, &get_hid_fenda_body>("getHidFenda"),
      client_method<result::Boolean, &set_hid_fenda_body, N, N, N, N>("setHidFenda"),
      client_method<result::Json, &initialize_gesture_recording_body, OptN, OptN, OptN>("initializeGestureRecording"),
      client_method<result::Undefined, &open_touch_test_body>("openTouchTest"),
      client_method<result::Undefined, &close_touch_test_body>("closeTouchTest"),
      // System control and binding.
      client_method<result::Json, &system_control_body>("systemControl"),
      client_method<result::Json, &app_bind_device_body, N>("appBindDevice"),
      client_method<result::Json, &app_connect_device_body, N, OptN>("appConnectDevice"),
      client_method<result::Json, &app_refresh_device_body, N, OptN>("appRefreshDevice"),
  };
  // The rows are appended after whatever members are already in the list, in table order. Nothing
  // here checks for a name that is already present.
  members.insert(members.end(), std::begin(rows), std::end(rows));
}

}  // namespace ring
