// Synthetic keystrokes: keyboard events made for a virtual key, posted into the session so that
// the application with keyboard focus receives them. key-injector types with it, and a program
// that needs to copy the selection (Command-C) can use the same interface.
#pragma once

#include <cstdint>
#include <optional>

namespace ring::desktop {

// Virtual key codes and event flags as the desktop uses them.
namespace key_code {
inline constexpr std::uint16_t c = 8;
inline constexpr std::uint16_t v = 9;
inline constexpr std::uint16_t returnKey = 36;
}  // namespace key_code
namespace event_flag {
inline constexpr std::uint64_t command = 0x100000;
}  // namespace event_flag

struct KeyboardEvent {
  std::uint16_t virtualKey = 0;
  bool keyDown = false;
  std::uint64_t flags = 0;  // modifier flags; replaced as a whole
  bool operator==(const KeyboardEvent&) const = default;
};

class Keystrokes {
 public:
  virtual ~Keystrokes() = default;
  // Whether this process may post keyboard events (never prompts).
  virtual bool preflightPostEventAccess() = 0;
  // A key-down or key-up event for `virtualKey` from the hardware-state event source, without
  // flags; nothing when the system cannot make one.
  virtual std::optional<KeyboardEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) = 0;
  // How many key-down events the session has seen; moves once a posted key press is taken in.
  virtual std::uint64_t keyDownCount() = 0;
  // Posts the event at the session level.
  virtual void post(const KeyboardEvent& event) = 0;
};

}  // namespace ring::desktop
