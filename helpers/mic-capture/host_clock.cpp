// The host clock on Linux: CLOCK_MONOTONIC in nanoseconds.
#include <ctime>

#include "helpers/mic-capture/linux_platform.h"

namespace ring::mic {

std::uint64_t MonotonicClock::absoluteTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace ring::mic
