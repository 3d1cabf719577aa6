// The DFU models' scenario values (the bootloader's and the buttonless entry's): every bad value
// fails with std::invalid_argument "DFU scenario: <key>: <why>".
#pragma once

#include "tools/virtual-radio/scenario_values.h"

namespace vradio::dfu_model {

inline constexpr ScenarioValues scenario{"DFU scenario"};

}  // namespace vradio::dfu_model
