// access-probe read: the state of three permissions of the process (Accessibility, Input
// Monitoring, Bluetooth) as one JSON line on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ring::access {

enum class Reading { granted, denied, restricted, notDetermined, unreadable };

std::string_view rawValue(Reading reading);
// Exactly the five raw values.
std::optional<Reading> readingFromRaw(std::string_view raw);

// The permission answers as the system gives them.
class PermissionSource {
 public:
  virtual ~PermissionSource() = default;
  virtual bool isProcessTrusted() = 0;
  // Listen-event access: 0 granted, 1 denied, anything else not decided.
  virtual std::int64_t checkListenEventAccess() = 0;
  // Bluetooth authorization: 0 not determined, 1 restricted, 2 denied, 3 allowed always.
  virtual std::int64_t bluetoothAuthorization() = 0;
};

Reading accessibilityReading(bool trusted);
Reading listenReading(std::int64_t answer);
Reading bluetoothReading(std::int64_t authorization);

// {"key":"value",...} in the given order, without the line feed.
std::string readingLine(const std::vector<std::pair<std::string_view, Reading>>& pairs);

struct Outcome {
  int status = 0;
  std::string standardOutput;
};

// The whole program over its arguments (program name first).
Outcome runAccessProbe(const std::vector<std::string_view>& args, PermissionSource& source);

}  // namespace ring::access
