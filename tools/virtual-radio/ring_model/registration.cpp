// The scripted ring as the simulator's model kind "ring". The peripheral's own name, MAC and
// battery fill in the ring's identity where the model object leaves them out.
#include "tools/virtual-radio/model_registry.h"
#include "tools/virtual-radio/ring_model/ring_model.h"

namespace vradio::ring_model {
namespace {

std::unique_ptr<PeripheralModel> make_from_scenario(const nlohmann::json& model, const nlohmann::json& peripheral) {
  nlohmann::json config = model;
  config.erase("kind");
  nlohmann::json& identity = config["identity"];
  if (!identity.is_object()) identity = nlohmann::json::object();
  if (!identity.contains("name") && peripheral.contains("name") && peripheral["name"].is_string()) {
    identity["name"] = peripheral["name"];
  }
  if (!identity.contains("mac") && peripheral.contains("mac") && peripheral["mac"].is_string()) {
    identity["mac"] = peripheral["mac"];
  }
  if (peripheral.contains("battery") && peripheral["battery"].is_number_integer()) {
    nlohmann::json& battery = config["battery"];
    if (!battery.is_object()) battery = nlohmann::json::object();
    if (!battery.contains("percent")) battery["percent"] = peripheral["battery"];
  }
  return make_ring_model(config);
}

const ModelRegistration kRing("ring", make_from_scenario);

}  // namespace
}  // namespace vradio::ring_model
