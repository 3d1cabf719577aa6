// access-probe read: one line {"accessibility":..,"inputMonitoring":..,"bluetooth":..} on standard
// output, status 0; a missing or unknown subcommand is {"error":"<code>"} there, status 2.
//
// On Linux the permissions come from the scripted desktop named by RING_DESKTOP_FIXTURE:
// "accessibilityTrusted", "inputMonitoring" ("granted" 0, "denied" 1, "unknown" another answer, or
// the answer itself as "listenEventAccess": <integer>) and "bluetoothAuthorization" (<integer>,
// default 0). Without a fixture: untrusted, listen access denied, Bluetooth not determined. A
// fixture that cannot be used is reported on standard error and grants nothing; the answer on
// standard output is the one without a fixture.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/access-probe/access_probe.h"
#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/sigpipe.h"

int main(int argc, char** argv) {
  ring::helpers::ignoreSigpipe();
  std::vector<std::string_view> args(argv, argv + argc);
  ring::access::FixedPermissions permissions;
  if (const char* path = std::getenv("RING_DESKTOP_FIXTURE"); path != nullptr && *path != '\0') {
    if (auto loaded = ring::access::loadFixturePermissions(path)) {
      permissions = *loaded;
    } else {
      ring::desktop::reportFixtureError("access-probe", path, loaded.error());
    }
  }
  const auto outcome = ring::access::runAccessProbe(args, permissions);
  std::fwrite(outcome.standardOutput.data(), 1, outcome.standardOutput.size(), stdout);
  std::fflush(stdout);
  return outcome.status;
}
