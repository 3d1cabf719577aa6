// Peripheral models by kind: a scenario's `"model": {"kind": "<name>", ...}` picks one.
//
// A model library registers its kind from a static object:
//   static const vradio::ModelRegistration kRing("ring", [](const nlohmann::json& model,
//                                                           const nlohmann::json& peripheral) {
//     return std::make_unique<RingModel>(model, peripheral);
//   });
// and adds its library to the global CMake property VRADIO_MODEL_LIBRARIES, which links it into
// the simulator whole (so that the static object is kept).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/virtual-radio/model_host.h"

namespace vradio {

// Builds a model from the scenario's "model" object and the whole peripheral object (GATT table,
// advertisement fields). Throws std::invalid_argument for a configuration it cannot use.
using ModelFactory =
    std::function<std::unique_ptr<PeripheralModel>(const nlohmann::json& model, const nlohmann::json& peripheral)>;

class ModelRegistry {
 public:
  static ModelRegistry& instance();
  void add(const std::string& kind, ModelFactory factory) { factories_[kind] = std::move(factory); }
  const ModelFactory* find(const std::string& kind) const {
    auto it = factories_.find(kind);
    return it == factories_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, ModelFactory> factories_;
};

struct ModelRegistration {
  ModelRegistration(const std::string& kind, ModelFactory factory) {
    ModelRegistry::instance().add(kind, std::move(factory));
  }
};

}  // namespace vradio
