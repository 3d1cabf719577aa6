// access-probe read: the state of three permissions of the process (Accessibility, Input
// Monitoring, Bluetooth) as one JSON line on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/shared/desktop/fixture.h"
#include "ring-core/src/util/result.h"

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

// Answers given once and for all: the scripted desktop's, and what a process without one reads
// (untrusted, listen access denied, Bluetooth not determined).
class FixedPermissions final : public PermissionSource {
 public:
  bool trusted = false;
  std::int64_t listen = 1;
  std::int64_t bluetooth = 0;

  bool isProcessTrusted() override { return trusted; }
  std::int64_t checkListenEventAccess() override { return listen; }
  std::int64_t bluetoothAuthorization() override { return bluetooth; }
};

// The answers of a desktop fixture: "accessibilityTrusted", "inputMonitoring" ("granted" 0,
// "denied" 1, "unknown" 2) or the answer itself as "listenEventAccess", and
// "bluetoothAuthorization" (default 0), both signed 64-bit integers. An error names the key at
// fault.
ring::Result<FixedPermissions, std::string> fixturePermissions(const desktop::DesktopFixture& fixture);
// The same from the fixture file at `path`; an error also when the file cannot be read or parsed.
ring::Result<FixedPermissions, std::string> loadFixturePermissions(const std::string& path);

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
