/*
 * Builds each health, sensor and collection body as a thin command builder over three helpers in
 * the anonymous namespace. A body converts its JavaScript numbers with js_to_int32, filling absent
 * optional ones through or_default, builds one command and passes it to a helper. request_reply
 * sends it and awaits one named reply kind, write_only writes it and awaits nothing, and checked
 * runs one of the commands::expect_* checks. Every helper first awaits connected_client and
 * reports that failure through napi_failure, while failures of the ring exchange go through
 * ring_failure. The bodies then return one field of the reply, a bool or a JSON serialization.
 */
#include <string>
#include <utility>

#include "ring-core/src/client/commands.h"
#include "ring-core/src/protocol/response_json.h"
#include "ringlink/src/native_api/client/device_methods.h"
#include "ringlink/src/native_api/client/health_methods.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring::health {

// Delegates to the device methods' conversion, so health and device arguments narrow the same way.
// For example, 4294967297.0 wraps to 1 and -2.7 truncates to -2.
std::int64_t js_to_int32(double value) { return device_args::to_int32(value); }

namespace {

using js_error::napi_failure;
using js_error::ring_failure;

// Only absence picks the fallback; a present value, even NaN, goes through js_to_int32. So
// getHeartRate() sends 0 and 30, and getHeartRate(5.9) sends 5 and 30.
std::int64_t or_default(const OptNumber& value, std::int64_t fallback) {
  return value ? js_to_int32(*value) : fallback;
}

// Session, link token, one command and one reply of the kind `R`, whose name is `kind`.
template <class R>
Body<R> request_reply(Self self, CommandRequest request, std::string kind) {
  auto core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The link token is read once, after connected_client resumes, and handed to send_command_step
  // with the command.
  const std::uint64_t link = (*core)->state()->current_link();
  // kind is moved into send_command_step, so a copy is kept for the mismatch error below.
  std::string expected = kind;
  auto answer = co_await (*core)->send_command_step(std::move(request), std::move(kind), link);
  if (!answer) co_return ring_failure(std::move(answer).error());
  // get<R> yields null when the reply that arrived is of another kind. The error then names both
  // the expected kind and the kind received.
  const R* reply = answer->template get<R>();
  if (reply == nullptr) co_return ring_failure(RingError::expected_kind(expected, answer->kind_name()));
  co_return *reply;
}

// Session, link token, one command written; nothing awaited.
Body<Unit> write_only(Self self, CommandRequest request) {
  auto core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t link = (*core)->state()->current_link();
  auto written = co_await (*core)->write_command(std::move(request), link);
  if (!written) co_return ring_failure(std::move(written).error());
  co_return Unit{};
}

// One of the shared reply checks, given the session (and the link token read just before).
template <class T, class Check>
Body<T> checked(Self self, Check check) {
  auto core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // The check takes ownership of the session pointer and reads any link token it needs itself.
  // That is why collection_switch and shimi_ack read one inside their lambdas and the other checks
  // do not.
  auto answer = co_await check(std::move(core).value());
  if (!answer) co_return ring_failure(std::move(answer).error());
  co_return std::move(answer).value();
}

// The request is moved into a mutable lambda so that it can be moved again into the expect call.
// The link token is read inside the lambda, once the session exists. The body resolves with the
// reply's `open` flag.
Body<bool> collection_switch(Self self, CommandRequest request) {
  RING_CO_TRY(reply, co_await checked<reply::CollectionSwitch>(
      std::move(self), [request = std::move(request)](std::shared_ptr<RingClientCore> core) mutable {
        const std::uint64_t link = core->state()->current_link();
        return commands::expect_collection_switch(std::move(core), std::move(request), link);
      }));
  co_return reply->open;
}

// Works like collection_switch but passes no link token. It resolves with the ack's `ok` flag, so
// the setters below report the acknowledgement, not the value they set.
Body<bool> collection_ack(Self self, CommandRequest request) {
  RING_CO_TRY(reply, co_await checked<reply::CollectionAck>(
      std::move(self), [request = std::move(request)](std::shared_ptr<RingClientCore> core) mutable {
        return commands::expect_collection_ack(std::move(core), std::move(request));
      }));
  co_return reply->ok;
}

// The query and the set both resolve with the times the reply carries, serialized to JSON.
Body<nlohmann::json> jm_collection(Self self, CommandRequest request) {
  RING_CO_TRY(reply, co_await checked<reply::JmCollection>(
      std::move(self), [request = std::move(request)](std::shared_ptr<RingClientCore> core) mutable {
        return commands::expect_jm_collection(std::move(core), std::move(request));
      }));
  co_return reply->times().serialize();
}

// expect_wifi_ack already yields a bool, so checked passes it through with no field to pick.
Body<bool> wifi(Self self, CommandRequest request) {
  co_return co_await checked<bool>(std::move(self),
                                   [request = std::move(request)](std::shared_ptr<RingClientCore> core) mutable {
                                     return commands::expect_wifi_ack(std::move(core), std::move(request));
                                   });
}

Body<bool> shimi_ack(Self self, CommandRequest request) {
  RING_CO_TRY(reply, co_await checked<reply::ShimiAck>(
      std::move(self), [request = std::move(request)](std::shared_ptr<RingClientCore> core) mutable {
        const std::uint64_t link = core->state()->current_link();
        return commands::expect_shimi_ack(std::move(core), std::move(request), link);
      }));
  co_return reply->ok;
}

}  // namespace

// ---- Spot readings, Gomore and Laohua records -----------------------------------------------------

Body<std::uint32_t> get_heart_rate_body(Self self, std::tuple<OptNumber, OptNumber> args) {
  // Defaults to 0 and 30 when omitted; getHeartRate(2, 40) sends 2 and 40 after conversion.
  cmd::MeasureHeartRate request{or_default(std::get<0>(args), 0), or_default(std::get<1>(args), 30)};
  RING_CO_TRY(reply, co_await request_reply<reply::HeartRate>(std::move(self), request, "heartRate"));
  // Brace initialization forbids narrowing, so this compiles only while bpm's type fits in 32
  // unsigned bits.
  co_return std::uint32_t{reply->bpm};
}

Body<std::uint32_t> get_spo2_body(Self self, std::tuple<OptNumber> args) {
  cmd::MeasureSpo2 request{or_default(std::get<0>(args), 0)};
  RING_CO_TRY(reply, co_await request_reply<reply::Spo2>(std::move(self), request, "spo2"));
  co_return std::uint32_t{reply->percent};
}

Body<double> get_temperature_body(Self self, NoArgs) {
  RING_CO_TRY(reply,
              co_await request_reply<reply::Temperature>(std::move(self), cmd::MeasureTemperature{}, "temperature"));
  co_return reply->celsius;
}

Body<std::uint32_t> get_steps_body(Self self, NoArgs) {
  RING_CO_TRY(reply, co_await request_reply<reply::Step>(std::move(self), cmd::QuerySteps{}, "step"));
  co_return reply->steps;
}

Body<nlohmann::json> get_gomore_sleep_body(Self self, NoArgs) {
  RING_CO_TRY(reply,
              co_await request_reply<reply::GomoreSleep>(std::move(self), cmd::QueryGomoreSleep{}, "gomoreSleep"));
  co_return reply->data.serialize();
}

Body<bool> set_gomore_user_body(Self self, std::tuple<double, double, double, double, double, double, double> args) {
  // All seven numbers are required, and each is narrowed on its own; an age of 30.9 is sent as 30.
  // The encoder's field check rejects any value its field cannot hold.
  auto [age, sex, height, weight, maximum, normal, oxygen] = args;
  cmd::SetGomoreUser request{js_to_int32(age),     js_to_int32(sex),     js_to_int32(height), js_to_int32(weight),
                             js_to_int32(maximum), js_to_int32(normal), js_to_int32(oxygen)};
  RING_CO_TRY(reply, co_await request_reply<reply::GomoreUserAck>(std::move(self), request, "gomoreUserAck"));
  co_return reply->ok;
}

Body<nlohmann::json> get_gomore_userinfo_body(Self self, NoArgs) {
  RING_CO_TRY(reply, co_await request_reply<reply::GomoreUserInfo>(std::move(self), cmd::QueryGomoreUserInfo{},
                                                                   "gomoreUserInfo"));
  co_return reply->info.serialize();
}

Body<nlohmann::json> get_laohua_model_body(Self self, NoArgs) {
  RING_CO_TRY(reply,
              co_await request_reply<reply::LaohuaModel>(std::move(self), cmd::QueryLaohuaModel{}, "laohuaModel"));
  co_return reply->info.serialize();
}

// ---- Written, not awaited ----------------------------------------------------------------------

Body<Unit> read_history_body(Self self, std::tuple<OptNumber, OptNumber> args) {
  // Both fields default to 0, so readHistory() sends type 0 and since 0.
  co_return co_await write_only(std::move(self),
                                cmd::ReadHistory{or_default(std::get<0>(args), 0), or_default(std::get<1>(args), 0)});
}

Body<Unit> start_sport_body(Self self, NoArgs) { co_return co_await write_only(std::move(self), cmd::StartSport{}); }

Body<Unit> stop_sport_body(Self self, NoArgs) { co_return co_await write_only(std::move(self), cmd::StopSport{}); }

Body<Unit> start_exercise_body(Self self, std::tuple<OptNumber, OptNumber> args) {
  // Defaults to 300 and 60 when the arguments are omitted.
  co_return co_await write_only(std::move(self), cmd::StartExercise{or_default(std::get<0>(args), 300),
                                                                    or_default(std::get<1>(args), 60)});
}

Body<Unit> stop_exercise_body(Self self, NoArgs) {
  co_return co_await write_only(std::move(self), cmd::StopExercise{});
}

Body<Unit> set_user_info_body(Self self, std::tuple<OptNumber, OptNumber, OptNumber, OptNumber> args) {
  // Four fields, each 0 when its argument is absent.
  cmd::SetUserInfo request{or_default(std::get<0>(args), 0), or_default(std::get<1>(args), 0),
                           or_default(std::get<2>(args), 0), or_default(std::get<3>(args), 0)};
  co_return co_await write_only(std::move(self), request);
}

Body<Unit> set_laohua_model_body(Self self, NoArgs) {
  co_return co_await write_only(std::move(self), cmd::SetLaohuaModel{});
}

// ---- Sensors and collection ----------------------------------------------------------------------

Body<bool> get_open_ppg_body(Self self, NoArgs) { co_return co_await collection_switch(std::move(self), cmd::QueryOpenPpg{}); }
Body<bool> get_open_gyroscope_body(Self self, NoArgs) {
  co_return co_await collection_switch(std::move(self), cmd::QueryOpenGyroscope{});
}
Body<bool> get_open_acceleration_body(Self self, NoArgs) {
  co_return co_await collection_switch(std::move(self), cmd::QueryOpenAcceleration{});
}
Body<bool> get_open_temperature_body(Self self, NoArgs) {
  co_return co_await collection_switch(std::move(self), cmd::QueryOpenTemperature{});
}
Body<bool> get_ppg_automatic_collection_body(Self self, NoArgs) {
  co_return co_await collection_switch(std::move(self), cmd::QueryPpgAutomaticCollection{});
}

Body<bool> set_open_ppg_automatic_collection_body(Self self, std::tuple<bool> args) {
  // The JavaScript boolean becomes the byte 0x01 or 0x00 that the command carries.
  const std::uint8_t enabled = std::get<0>(args) ? 0x01 : 0x00;
  co_return co_await collection_ack(std::move(self), cmd::SetOpenPpgAutomaticCollection{enabled});
}
Body<bool> set_collection_body(Self self, std::tuple<double> args) {
  // Like the two setters below, it sends one narrowed number and resolves with the ack's flag.
  co_return co_await collection_ack(std::move(self), cmd::SetCollection{js_to_int32(std::get<0>(args))});
}
Body<bool> set_open_ppg_raw_data_body(Self self, std::tuple<double> args) {
  co_return co_await collection_ack(std::move(self), cmd::SetOpenPpgRawData{js_to_int32(std::get<0>(args))});
}
Body<bool> set_ppg_frequency_body(Self self, std::tuple<double> args) {
  co_return co_await collection_ack(std::move(self), cmd::SetPpgFrequency{js_to_int32(std::get<0>(args))});
}

Body<std::uint32_t> get_collection_body(Self self, NoArgs) {
  // Resolves with the reply's bitmap as an unsigned 32-bit number.
  RING_CO_TRY(reply, co_await request_reply<reply::CollectionBitmap>(std::move(self), cmd::QueryCollection{},
                                                                     "collectionBitmap"));
  co_return reply->bitmap;
}
Body<std::uint32_t> get_ppg_raw_data_body(Self self, NoArgs) {
  RING_CO_TRY(reply, co_await request_reply<reply::PpgRawData>(std::move(self), cmd::QueryPpgRawData{}, "ppgRawData"));
  co_return reply->value;
}
Body<std::uint32_t> get_ppg_frequency_body(Self self, NoArgs) {
  RING_CO_TRY(reply,
              co_await request_reply<reply::PpgFrequency>(std::move(self), cmd::QueryPpgFrequency{}, "ppgFrequency"));
  co_return std::uint32_t{reply->frequency};
}

Body<nlohmann::json> get_jm_collection_body(Self self, NoArgs) {
  co_return co_await jm_collection(std::move(self), cmd::QueryJmCollection{});
}
Body<nlohmann::json> set_jm_collection_body(Self self, std::tuple<double, double, double> args) {
  auto [night, morning, afternoon] = args;
  co_return co_await jm_collection(std::move(self),
                                   cmd::SetJmCollection{js_to_int32(night), js_to_int32(morning), js_to_int32(afternoon)});
}

Body<nlohmann::json> get_sensor_frequency_body(Self self, NoArgs) {
  RING_CO_TRY(reply, co_await request_reply<reply::SensorFrequency>(std::move(self), cmd::QuerySensorFrequency{},
                                                                    "sensorFrequency"));
  // Builds a plain object from the reply's two fields under the keys acc and gyro.
  co_return nlohmann::json{{"acc", reply->acc}, {"gyro", reply->gyro}};
}

// Opening and closing both resolve with whatever bool expect_wifi_ack yields.
Body<bool> get_open_wifi_body(Self self, NoArgs) { co_return co_await wifi(std::move(self), cmd::OpenWifi{}); }
Body<bool> get_close_wifi_body(Self self, NoArgs) { co_return co_await wifi(std::move(self), cmd::CloseWifi{}); }

// shimi_ack reads the link token inside its lambda, as collection_switch does.
Body<bool> stop_play_shimi_body(Self self, NoArgs) {
  co_return co_await shimi_ack(std::move(self), cmd::StopPlayShimi{});
}
Body<bool> acceleration_shimi_body(Self self, NoArgs) {
  co_return co_await shimi_ack(std::move(self), cmd::AccelerationShimi{});
}
Body<Unit> read_6axis_sensors_shimi_body(Self self, NoArgs) {
  co_return co_await write_only(std::move(self), cmd::Read6AxisShimi{});
}
Body<Unit> read_3axis_sensors_shimi_body(Self self, NoArgs) {
  co_return co_await write_only(std::move(self), cmd::Read3AxisShimi{});
}

}  // namespace ring::health
