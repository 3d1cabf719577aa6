/*
 * Plays synthetic keystrokes from a script read from the fixture's booleans. Each posted event is
 * kept in order, counted as a key press when the script says so, and appended as a JSON line to
 * the effects log if one is open.
 */
#include "helpers/shared/desktop/scripted_keyboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ring::desktop {

ring::Result<KeyboardScript, std::string> parseKeyboardScript(const DesktopFixture& fixture) {
  KeyboardScript script;
  const nlohmann::json& root = fixture.document;
  // A non-object fixture document gives the all-true defaults.
  if (!root.is_object()) return script;
  // Each fixture key is paired with the field it sets; "keyboardEvents" sets eventsAvailable.
  for (auto [key, field] : {std::pair{"postEventAccess", &KeyboardScript::postEventAccess},
                            std::pair{"keyboardEvents", &KeyboardScript::eventsAvailable},
                            std::pair{"keyDownCounted", &KeyboardScript::keyDownCounted}}) {
    auto it = root.find(key);
    if (it == root.end()) continue;
    // The first non-boolean key ends parsing with an error, and values already read are dropped.
    if (!it->is_boolean()) return ring::Err(std::string(key) + ": expected true or false");
    script.*field = it->get<bool>();
  }
  return script;
}

ScriptedKeyboard::~ScriptedKeyboard() {
  if (effectsFd_ >= 0) ::close(effectsFd_);
}

std::optional<std::string> ScriptedKeyboard::openEffectsLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("effects log ") + path + ": " + std::strerror(errno);
  if (effectsFd_ >= 0) ::close(effectsFd_);
  effectsFd_ = fd;
  return std::nullopt;
}

std::optional<KeyboardEvent> ScriptedKeyboard::createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) {
  if (!script_.eventsAvailable) return std::nullopt;
  // Events are made with no modifier flags; callers set `flags` themselves.
  return KeyboardEvent{virtualKey, keyDown, 0};
}

void ScriptedKeyboard::post(const KeyboardEvent& event) {
  // The event is recorded whether or not an effects log is open.
  posted_.push_back(event);
  // With keyDownCounted false the counter never moves, as if the session never took in the press.
  if (event.keyDown && script_.keyDownCounted) ++keyDowns_;
  if (effectsFd_ < 0) return;
  const nlohmann::json line = {{"posted", event.keyDown ? "keyDown" : "keyUp"},
                               {"keyCode", event.virtualKey},
                               {"flags", event.flags}};
  const std::string text = line.dump() + "\n";
  // One write per line: a reader never sees half a line.
  [[maybe_unused]] const ssize_t n = ::write(effectsFd_, text.data(), text.size());
}

}  // namespace ring::desktop
