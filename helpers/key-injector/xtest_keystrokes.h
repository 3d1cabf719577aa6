// Synthetic keystrokes on an X11 display through the XTEST extension, the Linux stand-in for the
// desktop's keystroke posting. Virtual keys are the desktop's own codes, mapped to keysyms (9 v,
// 8 c, 36 Return) and then to the display's keycodes; the Command flag becomes Control, the paste
// chord on Linux. The key-down counter counts the server's raw key presses (XInput 2); without
// XInput 2 it counts posted key presses once the server has answered a round trip.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helpers/shared/desktop/keystrokes.h"

namespace ring::keys {

class XTestKeystrokes final : public desktop::Keystrokes {
 public:
  // Connects to `display` (an X display name such as ":1"); nothing when no display can be opened.
  static std::unique_ptr<XTestKeystrokes> open(const std::string& display);
  ~XTestKeystrokes() override;
  XTestKeystrokes(const XTestKeystrokes&) = delete;
  XTestKeystrokes& operator=(const XTestKeystrokes&) = delete;

  // Whether the server has the XTEST extension.
  bool preflightPostEventAccess() override;
  // An event when the display has a keycode for the key's keysym.
  std::optional<desktop::KeyboardEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) override;
  std::uint64_t keyDownCount() override;
  void post(const desktop::KeyboardEvent& event) override;

  // The keysym that a virtual key stands for, or 0.
  static unsigned long keysymFor(std::uint16_t virtualKey);

 private:
  struct Connection;
  explicit XTestKeystrokes(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> x_;
};

}  // namespace ring::keys
