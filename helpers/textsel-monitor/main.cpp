// textsel-monitor: watches the text selection of the frontmost application and answers the
// host's requests for the selected text, in JSON lines on its standard streams.
//
// On Linux the desktop is the scripted one named by RING_DESKTOP_FIXTURE; without it the program
// sees a desktop that grants neither Accessibility nor an event tap.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/main_loop.h"
#include "helpers/shared/sigpipe.h"
#include "helpers/textsel-monitor/monitor.h"
#include "helpers/textsel-monitor/scripted_desktop.h"

namespace {

// Process-wide state lives for the whole run: the reader's thread may still use it while the
// process exits, so none of it is destroyed.
ring::helpers::MainLoop* g_loop = nullptr;
ring::textsel::ScriptedDesktop* g_desktop = nullptr;
ring::textsel::TextselMonitor* g_monitor = nullptr;

}  // namespace

int main() {
  ring::helpers::ignoreSigpipe();
  ring::textsel::DesktopScript script;
  if (const char* path = std::getenv("RING_DESKTOP_FIXTURE"); path != nullptr && *path != '\0') {
    auto loaded = ring::textsel::loadDesktopScript(path);
    if (loaded) {
      script = std::move(*loaded);
    } else {
      ring::desktop::reportFixtureError("textsel-monitor", path, loaded.error());
    }
  }
  g_loop = new ring::helpers::MainLoop();
  const auto controlPipe = script.controlPipe;
  const auto effectsLog = script.effectsLog;
  g_desktop = new ring::textsel::ScriptedDesktop(*g_loop, std::move(script));
  // Process tests play happenings through the control pipe and read the effects log.
  const auto diagnostic = [](std::string_view message) {
    std::fprintf(stderr, "[textsel-monitor] %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  };
  if (effectsLog) {
    if (auto error = g_desktop->openEffectsLog(*effectsLog)) diagnostic(*error);
  }
  if (controlPipe) {
    if (auto error = g_desktop->core().startControlPipe(*controlPipe, diagnostic)) diagnostic(*error);
  }
  g_monitor = new ring::textsel::TextselMonitor(*g_loop, g_desktop->platform(), ring::textsel::MonitorIo::process());
  std::exit(g_monitor->run());
}
