// Progress of a firmware update: the percentage (0 to 100, 64-bit floating point) and the phase.
#pragma once

#include <string>

namespace ring {

struct OtaProgress {
  double percent = 0.0;
  std::string phase;
  bool operator==(const OtaProgress&) const = default;
};

}  // namespace ring
