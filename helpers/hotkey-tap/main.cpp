// hotkey-tap: watches the keyboard of the desktop session and reports the activation and assistant
// shortcuts going down and up, in JSON lines on its standard streams.
//
// On Linux the desktop is the scripted one named by RING_DESKTOP_FIXTURE: an ordinary process gets
// no session-wide key filter there. Without a fixture the desktop grants listen access and
// Accessibility and hands out the tap, and no key events arrive.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helpers/hotkey-tap/hotkey_tap.h"
#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/desktop/scripted_desktop.h"
#include "helpers/shared/sigpipe.h"

namespace {

// Process-wide state lives for the whole run: the reader's threads may still use it while the
// process exits, so none of it is destroyed.
ring::helpers::MainLoop* g_loop = nullptr;
ring::desktop::ScriptedDesktop* g_desktop = nullptr;
ring::hotkey::HotkeyTap* g_tap = nullptr;

void diagnostic(std::string_view message) {
  std::fprintf(stderr, "[hotkey-tap] %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace

int main() {
  ring::helpers::ignoreSigpipe();

  constexpr ring::desktop::FixtureDefaults defaults{true, ring::desktop::ListenAccess::granted};
  ring::desktop::DesktopFixture fixture;
  static_cast<ring::desktop::DesktopPermissions&>(fixture) = defaults.permissions();
  if (const char* path = std::getenv("RING_DESKTOP_FIXTURE"); path != nullptr && *path != '\0') {
    auto loaded = ring::desktop::loadDesktopFixture(path, defaults);
    if (loaded) {
      fixture = std::move(*loaded);
    } else {
      // A fixture that cannot be read grants nothing.
      fixture = ring::desktop::DesktopFixture{};
      ring::desktop::reportFixtureError("hotkey-tap", path, loaded.error());
    }
  }
  g_loop = new ring::helpers::MainLoop();
  g_desktop = new ring::desktop::ScriptedDesktop(*g_loop, fixture);
  if (fixture.effectsLog) {
    if (auto error = g_desktop->openEffectsLog(*fixture.effectsLog)) diagnostic(*error);
  }
  if (fixture.controlPipe) {
    if (auto error = g_desktop->startControlPipe(*fixture.controlPipe, diagnostic)) diagnostic(*error);
  }
  ring::hotkey::HotkeyPlatform platform{*g_desktop, *g_desktop, *g_desktop, *g_desktop};
  g_tap = new ring::hotkey::HotkeyTap(*g_loop, platform, ring::hotkey::HotkeyIo::process());
  std::exit(g_tap->run());
}
