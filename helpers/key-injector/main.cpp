// key-injector paste|return: types Command-V or Return into the application with keyboard focus.
// Failures are one {"error":"<code>"} line on standard error and exit status 1.
//
// On Linux the keystrokes go to the scripted desktop named by RING_DESKTOP_FIXTURE (posted events
// in its effects log); without a fixture, to the X11 display named by DISPLAY through XTEST. No
// display, or one without XTEST: "not-trusted".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/key-injector/key_injector.h"
#include "helpers/key-injector/xtest_keystrokes.h"
#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/desktop/scripted_keyboard.h"
#include "helpers/shared/sigpipe.h"

namespace {

void writeAll(int fd, const std::string& text) {
  // One write: the host reads the line whole. Nothing more can be done when it fails.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  ring::helpers::ignoreSigpipe();
  std::vector<std::string_view> args(argv, argv + argc);

  ring::desktop::KeyboardScript script{false, false, false};
  std::optional<std::string> effectsLog;
  const char* path = std::getenv("RING_DESKTOP_FIXTURE");
  if (path == nullptr || *path == '\0') {
    const char* display = std::getenv("DISPLAY");
    if (auto x11 = ring::keys::XTestKeystrokes::open(display != nullptr ? display : "")) {
      const auto outcome = ring::keys::runKeyInjector(args, *x11, ring::keys::WaitClock::system());
      if (!outcome.standardError.empty()) writeAll(STDERR_FILENO, outcome.standardError);
      return outcome.status;
    }
    // No display: a keyboard that may post nothing.
  } else {
    auto fixture = ring::desktop::loadDesktopFixture(path);
    auto parsed = fixture ? ring::desktop::parseKeyboardScript(*fixture)
                          : ring::Result<ring::desktop::KeyboardScript, std::string>(ring::Err(fixture.error()));
    if (parsed) {
      script = *parsed;
      effectsLog = fixture->effectsLog;
    }
    // A fixture that cannot be read grants nothing; the error line is the program's only output.
  }
  ring::desktop::ScriptedKeyboard keyboard(script);
  if (effectsLog) (void)keyboard.openEffectsLog(*effectsLog);

  const auto outcome = ring::keys::runKeyInjector(args, keyboard, ring::keys::WaitClock::system());
  if (!outcome.standardError.empty()) writeAll(STDERR_FILENO, outcome.standardError);
  return outcome.status;
}
