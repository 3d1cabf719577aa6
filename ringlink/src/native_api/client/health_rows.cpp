// The rows of RingClient's health, exercise, sensor and collection methods.
#include "ringlink/src/native_api/client/health_methods.h"
#include "ringlink/src/native_api/client/method_table.h"

namespace ring {

// Adds RingClient's health, exercise, sensor and collection methods to the class's member list,
// one descriptor per row. Each descriptor's frame converts the JavaScript arguments by their
// kinds, awaits the named body on the binding executor and turns the body's value into its result
// kind: U32 becomes a number, Json an object, and Undefined resolves to undefined. OptionalNumber
// passes undefined or null as an absent value and anything else as a double. N is a required
// double that the body narrows.
void append_health_methods(std::vector<napi::PropertyDescriptor>& members) {
  using namespace client_rows;  // NOLINT: the rows read as a table
  using namespace health;       // NOLINT
  using OptionalNumber = arg::Optional<arg::Number>;
  using N = arg::Number;
  // The declared argument count of each row is its number of kinds. For example, getHeartRate
  // reads two optional numbers, so getHeartRate() and getHeartRate(null, 5) both reach the body,
  // the first with both values absent. setGomoreUser needs seven numbers; if the third is not a
  // number, that conversion error is thrown and the fourth to seventh are never read. Rows with no
  // kinds convert nothing.
  const napi::PropertyDescriptor rows[] = {
      // Spot readings, history, activity, user data, Gomore and Laohua records.
      client_method<result::U32, &get_heart_rate_body, OptionalNumber, OptionalNumber>("getHeartRate"),
      client_method<result::U32, &get_spo2_body, OptionalNumber>("getSpo2"),
      client_method<result::F64, &get_temperature_body>("getTemperature"),
      client_method<result::U32, &get_steps_body>("getSteps"),
      client_method<result::Undefined, &read_history_body, OptionalNumber, OptionalNumber>("readHistory"),
      client_method<result::Undefined, &start_sport_body>("startSport"),
      client_method<result::Undefined, &stop_sport_body>("stopSport"),
      client_method<result::Undefined, &start_exercise_body, OptionalNumber, OptionalNumber>("startExercise"),
      client_method<result::Undefined, &stop_exercise_body>("stopExercise"),
      client_method<result::Undefined, &set_user_info_body, OptionalNumber, OptionalNumber, OptionalNumber,
                    OptionalNumber>("setUserInfo"),
      client_method<result::Json, &get_gomore_sleep_body>("getGomoreSleep"),
      client_method<result::Boolean, &set_gomore_user_body, N, N, N, N, N, N, N>("setGomoreUser"),
      client_method<result::Json, &get_gomore_userinfo_body>("getGomoreUserinfo"),
      client_method<result::Undefined, &set_laohua_model_body>("setLaohuaModel"),
      client_method<result::Json, &get_laohua_model_body>("getLaohuaModel"),
      // Sensors and collection.
      client_method<result::Boolean, &get_open_ppg_body>("getOpenPpg"),
      client_method<result::Boolean, &get_open_gyroscope_body>("getOpenGyroscope"),
      client_method<result::Boolean, &get_open_acceleration_body>("getOpenAcceleration"),
      client_method<result::Boolean, &get_open_temperature_body>("getOpenTemperature"),
      client_method<result::Boolean, &get_ppg_automatic_collection_body>("getPpgAutomaticCollection"),
      client_method<result::Boolean, &set_open_ppg_automatic_collection_body, arg::Bool>(
          "setOpenPpgAutomaticCollection"),
      client_method<result::Boolean, &set_collection_body, N>("setCollection"),
      client_method<result::Boolean, &set_open_ppg_raw_data_body, N>("setOpenPpgRawData"),
      client_method<result::Boolean, &set_ppg_frequency_body, N>("setPpgFrequency"),
      client_method<result::U32, &get_collection_body>("getCollection"),
      client_method<result::U32, &get_ppg_raw_data_body>("getPpgRawData"),
      client_method<result::U32, &get_ppg_frequency_body>("getPpgFrequency"),
      client_method<result::Json, &get_jm_collection_body>("getJmCollection"),
      client_method<result::Json, &set_jm_collection_body, N, N, N>("setJmCollection"),
      client_method<result::Json, &get_sensor_frequency_body>("getSensorFrequency"),
      client_method<result::Boolean, &get_open_wifi_body>("getOpenWifi"),
      client_method<result::Boolean, &get_close_wifi_body>("getCloseWifi"),
      client_method<result::Boolean, &stop_play_shimi_body>("stopPlayShimi"),
      client_method<result::Boolean, &acceleration_shimi_body>("accelerationShimi"),
      client_method<result::Undefined, &read_6axis_sensors_shimi_body>("read6AxisSensorsShimi"),
      client_method<result::Undefined, &read_3axis_sensors_shimi_body>("read3AxisSensorsShimi"),
  };
  // The rows are copied onto the end of `members` in table order, and entries already there stay
  // in place. Each call appends the whole table again, so calling this twice on one vector adds
  // every method name a second time.
  members.insert(members.end(), std::begin(rows), std::end(rows));
}

}  // namespace ring
