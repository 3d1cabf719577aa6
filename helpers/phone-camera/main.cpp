// phone-camera: one request line on standard input,
//   {"output":"/abs/photo.png","labels":{"title":..,"instruction":..,"chooseDevice":..,"cancel":..}}
// answered by exactly one line {"kind":"complete"|"cancelled"|"unavailable"|"failed"}; exit
// status 0 whatever the kind. Reads no arguments and writes nothing on standard error.
//
// On Linux the device chooser is the scripted desktop named by RING_DESKTOP_FIXTURE (its "camera"
// key). Without a fixture, or with one that cannot be read, no device is offered: "unavailable".
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "helpers/phone-camera/phone_camera.h"
#include "helpers/phone-camera/scripted_chooser.h"
#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/main_loop.h"
#include "helpers/shared/sigpipe.h"

namespace {

// Writes the answer in one write and ends the process at once: nothing that runs after it may
// write a second line.
[[noreturn]] void finishProcess(ring::camera::ResultKind kind) {
  const std::string line = ring::camera::resultLine(kind);
  while (::write(STDOUT_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

int main() {
  ring::helpers::ignoreSigpipe();

  ring::camera::CameraScript script;
  std::optional<std::string> effectsLog;
  if (const char* path = std::getenv("RING_DESKTOP_FIXTURE"); path != nullptr && *path != '\0') {
    auto fixture = ring::desktop::loadDesktopFixture(path);
    auto parsed = fixture ? ring::camera::parseCameraScript(fixture->document)
                          : ring::Result<ring::camera::CameraScript, std::string>(ring::Err(fixture.error()));
    if (parsed) {
      script = std::move(*parsed);
      effectsLog = fixture->effectsLog;
    }
    // A fixture that cannot be read offers no device; the answer line is the only output.
  }

  ring::helpers::MainLoop loop;
  ring::camera::ScriptedChooser chooser(std::move(script), loop);
  if (effectsLog) (void)chooser.openEffectsLog(*effectsLog);

  auto run = ring::camera::startPhoneCamera(STDIN_FILENO, chooser, loop, &finishProcess);
  // The watcher blocks on standard input for the life of the process; the first finish exits.
  if (run.watcher.joinable()) run.watcher.detach();
  loop.run();
  finishProcess(ring::camera::ResultKind::failed);
}
