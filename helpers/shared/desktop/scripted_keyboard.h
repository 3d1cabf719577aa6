// The scripted stand-in for synthetic keystrokes: whether the process may post them, whether
// events can be made, and whether the session counts a posted key press. Posted events are kept
// in order and, when the fixture names an effects log, appended to it one JSON line each:
//   {"posted":"keyDown","keyCode":9,"flags":1048576}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/desktop/keystrokes.h"
#include "ring-core/src/util/result.h"

namespace ring::desktop {

struct KeyboardScript {
  bool postEventAccess = true;
  bool eventsAvailable = true;
  bool keyDownCounted = true;  // a posted key-down moves the session's counter
};

// The fixture keys "postEventAccess", "keyboardEvents" and "keyDownCounted" (booleans, default true).
ring::Result<KeyboardScript, std::string> parseKeyboardScript(const DesktopFixture& fixture);

class ScriptedKeyboard final : public Keystrokes {
 public:
  explicit ScriptedKeyboard(KeyboardScript script) : script_(script) {}
  ~ScriptedKeyboard() override;
  ScriptedKeyboard(const ScriptedKeyboard&) = delete;
  ScriptedKeyboard& operator=(const ScriptedKeyboard&) = delete;

  // Appends posted events to the file (created if need be); an error text when it cannot be opened.
  std::optional<std::string> openEffectsLog(const std::string& path);
  const std::vector<KeyboardEvent>& posted() const { return posted_; }

  bool preflightPostEventAccess() override { return script_.postEventAccess; }
  std::optional<KeyboardEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) override;
  std::uint64_t keyDownCount() override { return keyDowns_; }
  void post(const KeyboardEvent& event) override;

 private:
  KeyboardScript script_;
  std::vector<KeyboardEvent> posted_;
  std::uint64_t keyDowns_ = 0;
  int effectsFd_ = -1;
};

}  // namespace ring::desktop
