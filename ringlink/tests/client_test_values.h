// Values the RingClient body tests share.
#pragma once

#include <limits>

namespace ring::test {

// The peripheral id of the ring the fake link plays.
inline constexpr const char* kRingId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace ring::test
