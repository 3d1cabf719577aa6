// hotkey-tap's program frame: start-up with its permission checks and active keyboard tap, the
// host's commands, the main loop and the stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "helpers/hotkey-tap/shortcut_engine.h"
#include "helpers/shared/desktop/platform.h"
#include "helpers/shared/line_protocol.h"
#include "helpers/shared/main_loop.h"
#include "helpers/shared/stdin_reader.h"

namespace ring::hotkey {

// The desktop services that hotkey-tap works through.
struct HotkeyPlatform {
  desktop::InputMonitoring& inputMonitoring;
  desktop::AccessibilityTrust& accessibility;
  desktop::EventTaps& eventTaps;
  desktop::FrontmostApplication& workspace;
};

// How the program meets its process: standard streams, signals and the wall clock.
struct HotkeyIo {
  std::function<void(const helpers::HelperEvent&)> emit;
  std::function<void(helpers::LineHandler)> startReader;
  std::function<void(helpers::MainLoop&)> installSigterm;
  std::function<std::int64_t()> timestampMs;

  // Standard output, standard input, SIGTERM and the system clock.
  static HotkeyIo process();
};

// Exit statuses.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitNoInputMonitoring = 4;
inline constexpr int kExitNotTrusted = 2;
inline constexpr int kExitNoEventTap = 3;

// Key down, key up and modifier changes.
inline constexpr std::uint64_t kKeyboardEventMask = 0x1C00;

// A command line that passed the acceptance rule and the checks of its keys, ready to be applied
// on the main loop.
struct HotkeyCommand {
  enum class Kind { setContext, setActivationShortcut, setAssistantShortcut, beginCapture, cancelCapture, shutdown };
  Kind kind = Kind::shutdown;
  // set_context: the fields the line names with a value of the right type.
  std::optional<bool> sessionActive, assistantShortcutEnabled, allowSpaceToggle, swallowSpace, shortcutEnabled;
  std::optional<FnInterceptionMode> fnInterceptionMode;
  // set_*_shortcut: the new list, in case order without repeats.
  std::vector<ActivationShortcutKey> keys;
};

// Reads one command line; nothing for a line that is ignored.
std::optional<HotkeyCommand> parseHotkeyCommand(std::string_view line);
// Applies a command other than "shutdown" to the engine, whole.
void applyHotkeyCommand(ShortcutEngine& engine, const HotkeyCommand& command);

class HotkeyTap {
 public:
  HotkeyTap(helpers::MainLoop& loop, HotkeyPlatform platform, HotkeyIo io);
  ~HotkeyTap();

  // Start-up, main loop and stop; returns the exit status.
  int run();

  // The command handler, called on the reader's thread with one line. Every command but
  // "shutdown" is applied whole on the main loop, between two tap events or delayed items.
  void updateContext(std::string_view line);

  // The engine; touch it only on the main loop's thread (or once run() has returned).
  ShortcutEngine& engine() { return engine_; }
  bool hasEventTap() const { return eventTap_ != nullptr; }

 private:
  void emitStatus(const char* state);

  helpers::MainLoop& loop_;
  HotkeyPlatform platform_;
  HotkeyIo io_;
  ShortcutEngine engine_;
  std::unique_ptr<desktop::EventTap> eventTap_;
};

}  // namespace ring::hotkey
