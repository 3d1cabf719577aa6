// RingClient's health, exercise, sensor and collection methods: the asynchronous bodies
// (health_bodies.cpp, no Node-API) and their wrapper rows (health_rows.cpp).
//
// Every body first obtains the connected session (NativeRingClientApi::connected_client), then
// either sends one command and awaits one reply kind, or writes one command and awaits nothing.
// None of them runs the APP_CONNECT handshake. A number argument arrives as the 64-bit float that
// JavaScript passed; the body narrows it as JavaScript's ToInt32 does and hands the result, widened
// with its sign, to the encoder, whose field check ("value <v> does not fit in a <bits>-bit
// command field") fails the call before anything is written. An absent optional number takes the
// method's default; a present NaN is 0, not the default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "napi/classes.h"
#include "ringlink/src/native_api/client/client_api.h"

namespace ring {

namespace health {

// ECMAScript ToInt32: NaN, the infinities and zero give 0; otherwise truncated toward zero and
// wrapped modulo 2^32 into the signed 32-bit range.
std::int64_t js_to_int32(double value);

using OptNumber = std::optional<double>;
template <class T>
using Body = asio::awaitable<MethodResult<T>>;
using Self = std::shared_ptr<NativeRingClientApi>;
using Unit = std::monostate;

// ---- Spot readings, Gomore and Laohua records (a reply each) ----------------------------------
// getHeartRate(a = 0, b = 30): 0x31 [00, b, 19, a, 01, 01] -> heartRate bpm.
Body<std::uint32_t> get_heart_rate_body(Self self, std::tuple<OptNumber, OptNumber> args);
// getSpo2(a = 0): 0x32 [00, 1E, 19, a, 01] -> spo2 percent.
Body<std::uint32_t> get_spo2_body(Self self, std::tuple<OptNumber> args);
Body<double> get_temperature_body(Self self, NoArgs);
Body<std::uint32_t> get_steps_body(Self self, NoArgs);
Body<nlohmann::json> get_gomore_sleep_body(Self self, NoArgs);
// age, sex, height (100 or less is sent as 100), weight, maximumHeartRate (big-endian),
// normalHeartRate, maximalOxygenUptake.
Body<bool> set_gomore_user_body(Self self,
                                std::tuple<double, double, double, double, double, double, double> args);
Body<nlohmann::json> get_gomore_userinfo_body(Self self, NoArgs);
Body<nlohmann::json> get_laohua_model_body(Self self, NoArgs);

// ---- Written, not awaited ----------------------------------------------------------------------
// readHistory(type = 0, since = 0): 0x36 [type, since (32 bits)]; the history frames arrive as
// historyRecord events.
Body<Unit> read_history_body(Self self, std::tuple<OptNumber, OptNumber> args);
Body<Unit> start_sport_body(Self self, NoArgs);
Body<Unit> stop_sport_body(Self self, NoArgs);
// The two exercise frames carry the fixed second byte 0x44, not a sequence number.
Body<Unit> start_exercise_body(Self self, std::tuple<OptNumber, OptNumber> args);  // 300, 60
Body<Unit> stop_exercise_body(Self self, NoArgs);
Body<Unit> set_user_info_body(Self self, std::tuple<OptNumber, OptNumber, OptNumber, OptNumber> args);
Body<Unit> set_laohua_model_body(Self self, NoArgs);

// ---- Sensors and collection ----------------------------------------------------------------------
Body<bool> get_open_ppg_body(Self self, NoArgs);
Body<bool> get_open_gyroscope_body(Self self, NoArgs);
Body<bool> get_open_acceleration_body(Self self, NoArgs);
Body<bool> get_open_temperature_body(Self self, NoArgs);
Body<bool> get_ppg_automatic_collection_body(Self self, NoArgs);
Body<bool> set_open_ppg_automatic_collection_body(Self self, std::tuple<bool> args);
Body<bool> set_collection_body(Self self, std::tuple<double> args);
Body<bool> set_open_ppg_raw_data_body(Self self, std::tuple<double> args);
Body<bool> set_ppg_frequency_body(Self self, std::tuple<double> args);
Body<std::uint32_t> get_collection_body(Self self, NoArgs);
Body<std::uint32_t> get_ppg_raw_data_body(Self self, NoArgs);
Body<std::uint32_t> get_ppg_frequency_body(Self self, NoArgs);
Body<nlohmann::json> get_jm_collection_body(Self self, NoArgs);
Body<nlohmann::json> set_jm_collection_body(Self self, std::tuple<double, double, double> args);
Body<nlohmann::json> get_sensor_frequency_body(Self self, NoArgs);
Body<bool> get_open_wifi_body(Self self, NoArgs);
Body<bool> get_close_wifi_body(Self self, NoArgs);
Body<bool> stop_play_shimi_body(Self self, NoArgs);
Body<bool> acceleration_shimi_body(Self self, NoArgs);
// The samples answer as shimiSample replies, which reach JavaScript as `response` events.
Body<Unit> read_6axis_sensors_shimi_body(Self self, NoArgs);
Body<Unit> read_3axis_sensors_shimi_body(Self self, NoArgs);

}  // namespace health

// The rows of the methods above, appended to RingClient's members.
void append_health_methods(std::vector<napi::PropertyDescriptor>& members);

}  // namespace ring
