// The bodies of RingClient's identity, device-control, time, HID and system-control methods.
// Each runs in the frame of the lifecycle bodies (client_api.h): the connected client first, then
// one command (a few send two or three) on the session core, then the result. Nothing here calls
// Node-API; the rows that start them are in device_rows.cpp.
//
//   co_await get_sn_body(client, {});                         // handshake, 0xF2 0x46, "sn"
//   co_await set_breath_light_body(client, {255.0});          // 0x91 0x00 0xFF, write only
//
// Numbers arrive as the JavaScript doubles the caller passed and are narrowed here with the
// JavaScript integer conversion (ToInt32); the encoder then checks them against their field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ring-core/src/protocol/response.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/options.h"

namespace ring {

namespace device_args {

// ECMAScript ToInt32: NaN, the infinities and zero give 0; otherwise truncated toward zero and
// reduced modulo 2^32 into -2147483648..2147483647.
std::int64_t to_int32(double value);
// Truncated toward zero into a signed 64-bit integer, saturating at its limits; NaN gives 0.
std::int64_t to_i64_saturating(double value);

}  // namespace device_args

inline constexpr std::string_view kEmptySnText = "empty SN";
inline constexpr std::string_view kEmptyBtNameText = "empty bluetooth name";
inline constexpr std::string_view kEmptyHardwareVersionText = "empty hardware version";
inline constexpr std::string_view kBtNameRejectedText = "device rejected bluetooth name";
inline constexpr std::string_view kBatteryStateMissingText = "battery charging status response is missing its state";
inline constexpr std::string_view kZoneRangeText = "zone is outside the signed byte range (-128..=127)";
inline constexpr std::string_view kSetHidCloseText =
    "SET_HID 0xFF is not close; vendor switch falls through to 0. Use 0x00. Migration: setHid(0x04, 0x00)";
inline constexpr std::size_t kBtNameMaxBytes = 12;
inline constexpr std::size_t kSerialBytes = 15;

// The battery status: the charging state of the type-1 reply, the percentage of the type-0 reply
// when it reported one.
struct BatteryStatusResult {
  ChargingState charging_state = ChargingState::NotCharging;
  std::optional<std::uint8_t> percent;
  bool operator==(const BatteryStatusResult&) const = default;
};

// getHid's modes, widened.
struct HidModeResult {
  std::uint32_t touch = 0;
  std::uint32_t gesture = 0;
  std::uint32_t system = 0;
  bool operator==(const HidModeResult&) const = default;
};

using Num = double;
using OptNum = std::optional<double>;
using Json = nlohmann::json;
using Done = std::monostate;

// ---- Identity and information ----------------------------------------------------------------
asio::awaitable<MethodResult<Done>> hello_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<std::string>> get_sn_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<std::vector<std::uint8_t>>> mcu_id_fd_body(std::shared_ptr<NativeRingClientApi> self,
                                                                        NoArgs);
asio::awaitable<MethodResult<bool>> set_serial_body(std::shared_ptr<NativeRingClientApi> self,
                                                    std::tuple<std::vector<std::uint8_t>> args);
asio::awaitable<MethodResult<std::string>> get_bt_name_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<Done>> set_bt_name_body(std::shared_ptr<NativeRingClientApi> self,
                                                     std::tuple<std::string> args);
asio::awaitable<MethodResult<std::string>> get_version_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<std::string>> get_hardware_version_body(std::shared_ptr<NativeRingClientApi> self,
                                                                     NoArgs);
asio::awaitable<MethodResult<BatteryStatusResult>> get_battery_status_body(std::shared_ptr<NativeRingClientApi> self,
                                                                           NoArgs);
asio::awaitable<MethodResult<Done>> reset_device_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<Done>> format_fs_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);

// ---- Device control and link tests -----------------------------------------------------------
asio::awaitable<MethodResult<Json>> get_hard_line_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<bool>> clear_hard_line_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<Done>> communication_upload_speed_body(std::shared_ptr<NativeRingClientApi> self,
                                                                    std::tuple<Num, Num> args);
asio::awaitable<MethodResult<Json>> communication_loopback_rate_body(
    std::shared_ptr<NativeRingClientApi> self, std::tuple<Num, std::vector<std::uint8_t>> args);
asio::awaitable<MethodResult<Done>> set_led_body(std::shared_ptr<NativeRingClientApi> self, std::tuple<bool> args);
asio::awaitable<MethodResult<Done>> set_breath_light_body(std::shared_ptr<NativeRingClientApi> self,
                                                          std::tuple<Num> args);
asio::awaitable<MethodResult<Done>> set_motor_param_body(std::shared_ptr<NativeRingClientApi> self,
                                                         std::tuple<Num, Num, Num, Num> args);

// ---- Time, alarm, holiday, scheduled start-up ---------------------------------------------------
asio::awaitable<MethodResult<Done>> sync_time_body(std::shared_ptr<NativeRingClientApi> self, std::tuple<OptNum> args);
asio::awaitable<MethodResult<Done>> sync_time_zone_body(std::shared_ptr<NativeRingClientApi> self,
                                                        std::tuple<std::int32_t, OptNum> args);
asio::awaitable<MethodResult<std::optional<Json>>> get_alarm_clock_body(std::shared_ptr<NativeRingClientApi> self,
                                                                        NoArgs);
asio::awaitable<MethodResult<std::optional<Json>>> get_holiday_setting_body(std::shared_ptr<NativeRingClientApi> self,
                                                                            std::tuple<Num> args);
asio::awaitable<MethodResult<bool>> set_holiday_setting_body(std::shared_ptr<NativeRingClientApi> self,
                                                             std::tuple<NativeHolidaySetting> args);
asio::awaitable<MethodResult<Json>> get_scheduled_startup_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<bool>> set_scheduled_startup_body(std::shared_ptr<NativeRingClientApi> self,
                                                               std::tuple<Num, Num, Num> args);

// ---- HID and gestures --------------------------------------------------------------------------
asio::awaitable<MethodResult<HidModeResult>> get_hid_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<Done>> set_hid_body(std::shared_ptr<NativeRingClientApi> self,
                                                 std::tuple<Num, Num, OptNum> args);
asio::awaitable<MethodResult<reply::HidCode>> get_hid_code_body(std::shared_ptr<NativeRingClientApi> self,
                                                                std::tuple<Num> args);
asio::awaitable<MethodResult<Json>> get_hid_fenda_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<bool>> set_hid_fenda_body(std::shared_ptr<NativeRingClientApi> self,
                                                       std::tuple<Num, Num, Num, Num> args);
asio::awaitable<MethodResult<Json>> initialize_gesture_recording_body(std::shared_ptr<NativeRingClientApi> self,
                                                                      std::tuple<OptNum, OptNum, OptNum> args);
asio::awaitable<MethodResult<Done>> open_touch_test_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<Done>> close_touch_test_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);

// ---- System control and binding ----------------------------------------------------------------
asio::awaitable<MethodResult<Json>> system_control_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
asio::awaitable<MethodResult<Json>> app_bind_device_body(std::shared_ptr<NativeRingClientApi> self,
                                                         std::tuple<Num> args);
asio::awaitable<MethodResult<Json>> app_connect_device_body(std::shared_ptr<NativeRingClientApi> self,
                                                            std::tuple<Num, OptNum> args);
asio::awaitable<MethodResult<Json>> app_refresh_device_body(std::shared_ptr<NativeRingClientApi> self,
                                                            std::tuple<Num, OptNum> args);

}  // namespace ring
