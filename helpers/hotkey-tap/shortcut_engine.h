// hotkey-tap's shortcut engine: the state machine behind the keyboard event tap. It keeps the set
// of held shortcut keys, writes the down, up and capture events, and decides for every event
// whether it passes on to other applications or is withheld.
//
// Everything here runs on one thread (the main loop's); the engine takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helpers/hotkey-tap/shortcut_keys.h"
#include "helpers/shared/line_protocol.h"
#include "helpers/shared/main_loop.h"

namespace ring::hotkey {

// Event types as the tap reports them.
namespace key_event {
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;  // a modifier changed
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFFu;
}  // namespace key_event

enum class Verdict { pass, withhold };

struct FrontmostApp {
  std::string appName;   // empty when the application has no name
  std::string bundleId;  // empty when it has no bundle identifier
};

// What the engine needs from outside.
struct EngineServices {
  std::function<void(const helpers::HelperEvent&)> emit;
  // The "ts" value of a line (milliseconds since 1970).
  std::function<std::int64_t()> timestampMs;
  // Runs `task` once after `delay` on the engine's thread, unless the returned item is cancelled.
  std::function<helpers::WorkItem(std::chrono::milliseconds delay, std::function<void()> task)> scheduleOnce;
  // The frontmost application; nothing when none is frontmost.
  std::function<std::optional<FrontmostApp>()> frontmost;
};

// How long a modifier-only shortcut must be held before it activates.
inline constexpr std::chrono::milliseconds kModifierShortcutHoldDelay{150};

class ShortcutEngine {
 public:
  explicit ShortcutEngine(EngineServices services);

  // One tap event: its type, key code and (for key down) auto-repeat field.
  Verdict eventTapCallback(std::uint32_t type, std::int64_t keyCode, std::int64_t autorepeat);

  // The host-controlled context; the engine only reads it.
  const ListenerContext& context() const { return context_; }
  void setContext(const ListenerContext& context) { context_ = context; }

  // Recomputes which shortcut is down and writes the down, up and space_down events.
  void updateShortcutActivationState();
  // Clears the tracking; with emitRelease, writes fn_up / assistant_up for an active shortcut.
  void resetShortcutTracking(bool emitRelease);

  // The shortcut commands (each applied whole, on the engine's thread).
  void setActivationShortcut(std::vector<ActivationShortcutKey> keys);
  void setAssistantShortcut(std::vector<ActivationShortcutKey> keys);
  void beginShortcutCapture();
  void cancelShortcutCapture();

  // The tracking state, for checks.
  const KeySet& pressedShortcutKeys() const { return pressed_; }
  bool shortcutActive() const { return shortcutActive_; }
  bool assistantShortcutActive() const { return assistantShortcutActive_; }
  bool shortcutCanActivate() const { return shortcutCanActivate_; }
  bool shortcutTrackingActive() const { return shortcutTrackingActive_; }
  bool isCapturingShortcut() const { return isCapturingShortcut_; }
  const KeySet& capturedShortcutKeys() const { return captured_; }
  bool hasPendingActivation() const { return static_cast<bool>(pendingShortcutActivation_); }
  bool hasPendingAssistantActivation() const { return static_cast<bool>(pendingAssistantShortcutActivation_); }

  // A set activates without the hold delay when it is exactly {fn} or holds an ordinary key.
  static bool shouldActivateImmediately(const KeySet& keys);

 private:
  enum class Shortcut { activation, assistant };

  KeySet activationSet() const { return KeySet::of(context_.activationShortcut); }
  KeySet assistantSet() const {
    return context_.assistantShortcutEnabled ? KeySet::of(context_.assistantShortcut) : KeySet{};
  }
  bool pendingExists() const { return pendingShortcutActivation_ || pendingAssistantShortcutActivation_; }

  Verdict modifierRule(ActivationShortcutKey key);
  Verdict fnKeyRule() const;
  Verdict ordinaryKeyRule(ActivationShortcutKey key, bool down, std::int64_t autorepeat);
  void schedule(Shortcut shortcut, KeySet keys);
  void runPending(Shortcut shortcut, KeySet keys);
  void emitShortcutDown(Shortcut shortcut);
  void emitPlain(const char* type);
  void finishShortcutCaptureIfPossible();
  static void drop(helpers::WorkItem& item);

  EngineServices services_;
  ListenerContext context_;

  KeySet pressed_;
  bool shortcutActive_ = false;
  bool assistantShortcutActive_ = false;
  bool assistantChordTriggered_ = false;
  bool shortcutCanActivate_ = true;
  bool shortcutTrackingActive_ = false;
  bool sawOtherInputWhileShortcutDown_ = false;
  KeySet suppressedOrdinaryKeyUps_;
  bool isCapturingShortcut_ = false;
  KeySet captured_;
  helpers::WorkItem pendingShortcutActivation_;
  helpers::WorkItem pendingAssistantShortcutActivation_;
};

}  // namespace ring::hotkey
