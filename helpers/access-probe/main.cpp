// access-probe read: one line {"accessibility":..,"inputMonitoring":..,"bluetooth":..} on standard
// output, status 0; a missing or unknown subcommand is {"error":"<code>"} there, status 2.
//
// On Linux the permissions come from the scripted desktop named by RING_DESKTOP_FIXTURE:
// "accessibilityTrusted", "inputMonitoring" ("granted" 0, "denied" 1, "unknown" another answer, or
// the answer itself as "listenEventAccess": <integer>) and "bluetoothAuthorization" (<integer>,
// default 0). Without a fixture: untrusted, listen access denied, Bluetooth not determined.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/access-probe/access_probe.h"
#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/sigpipe.h"

namespace {

class FixturePermissions final : public ring::access::PermissionSource {
 public:
  bool trusted = false;
  std::int64_t listen = 1;
  std::int64_t bluetooth = 0;

  bool isProcessTrusted() override { return trusted; }
  std::int64_t checkListenEventAccess() override { return listen; }
  std::int64_t bluetoothAuthorization() override { return bluetooth; }
};

// Reads the fixture's permissions; anything unreadable leaves the defaults (nothing granted).
void load(const char* path, FixturePermissions& out) {
  auto fixture = ring::desktop::loadDesktopFixture(path);
  if (!fixture) return;
  FixturePermissions read;
  read.trusted = fixture->accessibilityTrusted;
  switch (fixture->listenAccess) {
    case ring::desktop::ListenAccess::granted:
      read.listen = 0;
      break;
    case ring::desktop::ListenAccess::denied:
      read.listen = 1;
      break;
    case ring::desktop::ListenAccess::unknown:
      read.listen = 2;
      break;
  }
  const auto& doc = fixture->document;
  for (auto [key, field] : {std::pair{"listenEventAccess", &FixturePermissions::listen},
                            std::pair{"bluetoothAuthorization", &FixturePermissions::bluetooth}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!ring::desktop::isInt64(*it)) return;
    read.*field = it->get<std::int64_t>();
  }
  out = read;
}

}  // namespace

int main(int argc, char** argv) {
  ring::helpers::ignoreSigpipe();
  std::vector<std::string_view> args(argv, argv + argc);
  FixturePermissions permissions;
  if (const char* path = std::getenv("RING_DESKTOP_FIXTURE"); path != nullptr && *path != '\0') {
    load(path, permissions);
  }
  const auto outcome = ring::access::runAccessProbe(args, permissions);
  std::fwrite(outcome.standardOutput.data(), 1, outcome.standardOutput.size(), stdout);
  std::fflush(stdout);
  return outcome.status;
}
