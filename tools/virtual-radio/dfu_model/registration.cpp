// The simulated DFU bootloader as the simulator's model kind "bootloader": the model object (less
// its kind) is the bootloader's scenario.
#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "tools/virtual-radio/model_registry.h"

namespace vradio::dfu_model {
namespace {

std::unique_ptr<PeripheralModel> make_from_scenario(const nlohmann::json& model, const nlohmann::json&) {
  nlohmann::json config = model;
  config.erase("kind");
  return make_bootloader_model(config);
}

const ModelRegistration kBootloader("bootloader", make_from_scenario);

}  // namespace
}  // namespace vradio::dfu_model
