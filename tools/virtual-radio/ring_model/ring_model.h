// The simulated ring: what a ring answers behind its GATT table (write characteristic TX, notify
// characteristic RX), built from a scenario. The virtual-radio simulator hosts it through the
// `vradio::PeripheralModel` seam; README.md in this directory documents the scenario and the
// control requests.
//
// Replies are laid out from the model's own byte tables, never by the module's encoder or
// parser, so that a wrong layout in the module shows up as a disagreement instead of being
// mirrored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/virtual-radio/model_host.h"

namespace vradio::ring_model {

// Builds a ring from its scenario. Throws std::invalid_argument for a scenario it cannot use
// (a bad value, an unreadable WAV), naming the key.
std::unique_ptr<PeripheralModel> make_ring_model(const nlohmann::json& config);

// The recording codec that the ring picks for a file name: the text between the first "_" and
// the first "." (or the end), one character, upper-cased: "8", "B", "C" mono, "D" dual. Other
// names hold plain bytes (nullopt).
std::optional<unsigned> recording_channels(std::string_view file_name);

}  // namespace vradio::ring_model

namespace vradio {
using ring_model::make_ring_model;
}  // namespace vradio
