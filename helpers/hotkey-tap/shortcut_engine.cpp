/*
 * Decides for each keyboard tap event whether it passes or is withheld, and keeps the tracking
 * that writes fn_down/fn_up, assistant_down/assistant_up, space_down and shortcut_captured.
 * eventTapCallback sorts an event into the modifier, fn or ordinary-key rule; these update
 * pressed_ and call updateShortcutActivationState, which compares the held keys with the
 * activation and assistant sets and writes a down at once or schedules runPending after the hold
 * delay. Flags such as shortcutCanActivate_ and sawOtherInputWhileShortcutDown_ carry what
 * happened earlier in one hold. The shortcut and capture commands start over through
 * resetShortcutTracking.
 */
#include "helpers/hotkey-tap/shortcut_engine.h"

namespace ring::hotkey {

ShortcutEngine::ShortcutEngine(EngineServices services) : services_(std::move(services)) {}

bool ShortcutEngine::shouldActivateImmediately(const KeySet& keys) {
  return keys == KeySet{ActivationShortcutKey::fn} || keys.hasOrdinary();
}

void ShortcutEngine::drop(helpers::WorkItem& item) {
  item.cancel();
  // The empty item is what pendingExists and the hasPending checks read as no pending activation.
  item = helpers::WorkItem();
}

void ShortcutEngine::emitPlain(const char* type) {
  services_.emit({{"type", type}, {"ts", services_.timestampMs()}});
}

Verdict ShortcutEngine::eventTapCallback(std::uint32_t type, std::int64_t code, std::int64_t autorepeat) {
  if (type == key_event::tapDisabledByTimeout || type == key_event::tapDisabledByUserInput) {
    // The tap stays off: nothing else changes, and no up event is written.
    services_.emit({{"type", "status"}, {"state", "tap_disabled"}});
    return Verdict::pass;
  }
  // Any other event type passes untouched.
  if (type != key_event::keyDown && type != key_event::keyUp && type != key_event::flagsChanged) {
    return Verdict::pass;
  }
  const auto key = shortcutKeyForCode(code);
  if (!key) {
    // A key with no shortcut code, pressed while a shortcut is down or pending, ends that hold:
    // with shortcutCanActivate_ false, the update writes fn_up or assistant_up for an active
    // shortcut and cancels any pending activation. Its key up changes nothing.
    if (type == key_event::keyDown && (shortcutActive_ || assistantShortcutActive_ || pendingExists())) {
      sawOtherInputWhileShortcutDown_ = true;
      shortcutCanActivate_ = false;
      updateShortcutActivationState();
    }
    return Verdict::pass;
  }
  const bool modifier = isModifierKey(*key);
  if (type == key_event::flagsChanged) {
    // Only flagsChanged events change the held modifiers; a non-modifier key reported this way
    // passes.
    return modifier ? modifierRule(*key) : Verdict::pass;
  }
  // Key-down and key-up events for fn are judged by fnKeyRule alone and never change the held set;
  // a modifier's own key down or key up passes the same way.
  if (*key == ActivationShortcutKey::fn) return fnKeyRule();
  if (modifier) return Verdict::pass;
  return ordinaryKeyRule(*key, type == key_event::keyDown, autorepeat);
}

Verdict ShortcutEngine::modifierRule(ActivationShortcutKey key) {
  // The event's modifier flags are not consulted: each change toggles the key.
  const bool wasHeld = pressed_.erase(key);
  if (!wasHeld) pressed_.insert(key);
  // During capture every modifier change is withheld and recorded only on press; capture can
  // finish on the release that empties pressed_.
  if (isCapturingShortcut_) {
    if (!wasHeld) captured_.insert(key);
    finishShortcutCaptureIfPossible();
    return Verdict::withhold;
  }
  updateShortcutActivationState();
  // With shortcuts disabled the tracking above still runs, but no modifier event is withheld.
  if (!context_.shortcutEnabled) return Verdict::pass;
  switch (context_.fnInterceptionMode) {
    case FnInterceptionMode::aggressiveAllFn:
      // Withholds presses and releases of any modifier in either set; assistantSet() is empty
      // while the assistant shortcut is disabled, so only the activation set counts then.
      return (activationSet() | assistantSet()).contains(key) ? Verdict::withhold : Verdict::pass;
    case FnInterceptionMode::pureFnOnly:
      // The tracking is already cleared when the last held key went up, so that release passes.
      return wasHeld && shortcutTrackingActive_ && !sawOtherInputWhileShortcutDown_ ? Verdict::withhold
                                                                                    : Verdict::pass;
    case FnInterceptionMode::off:
      break;
  }
  return Verdict::pass;
}

Verdict ShortcutEngine::fnKeyRule() const {
  const auto fn = ActivationShortcutKey::fn;
  const bool inUse = KeySet::of(context_.activationShortcut).contains(fn) ||
                     (context_.assistantShortcutEnabled && KeySet::of(context_.assistantShortcut).contains(fn));
  // fn events are withheld only with shortcuts enabled, aggressiveAllFn mode and fn in a live
  // shortcut; the assistant list counts only while enabled, as in assistantSet().
  return context_.shortcutEnabled && context_.fnInterceptionMode == FnInterceptionMode::aggressiveAllFn && inUse
             ? Verdict::withhold
             : Verdict::pass;
}

Verdict ShortcutEngine::ordinaryKeyRule(ActivationShortcutKey key, bool down, std::int64_t autorepeat) {
  // An auto-repeat down follows its first down: it is withheld exactly when that one was, and the
  // tracking is left alone.
  if (down && autorepeat != 0) {
    return suppressedOrdinaryKeyUps_.contains(key) ? Verdict::withhold : Verdict::pass;
  }
  const bool modifierHeld = pressed_.hasModifier();
  if (down) {
    // A plain key pressed with no modifier held blocks activation until every key is up. With
    // activation {M, K} for a modifier M and an ordinary key K, pressing K and then M never writes
    // fn_down, while M and then K does.
    if (!modifierHeld && !isCapturingShortcut_) shortcutCanActivate_ = false;
    pressed_.insert(key);
    if (isCapturingShortcut_) {
      captured_.insert(key);
      finishShortcutCaptureIfPossible();
      return Verdict::withhold;
    }
  } else {
    // The key up is withheld only if its down was; erasing the mark also readies the key for its
    // next press.
    pressed_.erase(key);
    if (isCapturingShortcut_) {
      finishShortcutCaptureIfPossible();
      return Verdict::withhold;
    }
    updateShortcutActivationState();
    return suppressedOrdinaryKeyUps_.erase(key) ? Verdict::withhold : Verdict::pass;
  }
  // A key down that extends a held chord of one shortcut is withheld, in every mode.
  const KeySet activation = activationSet();
  const KeySet assistant = assistantSet();
  // With activation {M, K}, M held and K pressed, pressed_ becomes {M, K}, a subset of that set,
  // so K is withheld and its up will be too; the update then finds an exact match that holds an
  // ordinary key and writes fn_down at once.
  if (pressed_.hasModifier() && context_.shortcutEnabled &&
      ((activation.contains(key) && pressed_.isSubsetOf(activation)) ||
       (assistant.contains(key) && pressed_.isSubsetOf(assistant)))) {
    suppressedOrdinaryKeyUps_.insert(key);
    updateShortcutActivationState();
    return Verdict::withhold;
  }
  // This marks other input, which in pureFnOnly mode lets the modifier releases of the hold pass.
  if (shortcutActive_ || assistantShortcutActive_ || pendingExists()) sawOtherInputWhileShortcutDown_ = true;
  updateShortcutActivationState();
  return Verdict::pass;
}

void ShortcutEngine::updateShortcutActivationState() {
  const KeySet activation = activationSet();
  const KeySet assistant = assistantSet();
  const bool canActivate = shortcutCanActivate_;
  const bool activationMatches = context_.shortcutEnabled && canActivate && pressed_ == activation;
  const bool assistantMatches =
      context_.shortcutEnabled && context_.assistantShortcutEnabled && canActivate && pressed_ == assistant;

  // A held key outside both sets blocks activation for the rest of the hold, even after that key
  // goes up; only the full release at the end lifts it.
  if (!pressed_.empty() && !pressed_.isSubsetOf(activation) && !pressed_.isSubsetOf(assistant)) {
    shortcutCanActivate_ = false;
  }

  bool chordOnly = false;
  // While the activation shortcut is down, reaching the assistant chord writes space_down once per
  // hold and keeps the activation down, skipping the rest; losing the match otherwise writes
  // fn_up.
  if (shortcutActive_) {
    if (assistantMatches) {
      if (!assistantChordTriggered_) {
        assistantChordTriggered_ = true;
        emitPlain("space_down");
      }
      chordOnly = true;
    } else if (!activationMatches) {
      shortcutActive_ = false;
      emitPlain("fn_up");
    }
  }
  if (!chordOnly) {
    if (assistantShortcutActive_ && !assistantMatches) {
      assistantShortcutActive_ = false;
      emitPlain("assistant_up");
    }
    // A new down is considered only while neither shortcut is active.
    if (!shortcutActive_ && !assistantShortcutActive_) {
      // The assistant shortcut is tested first: when both sets are equal, it wins.
      if (assistantMatches) {
        drop(pendingShortcutActivation_);
        // Immediate sets write the down now; modifier-only sets wait kModifierShortcutHoldDelay,
        // and a running delay is kept rather than restarted, so it counts from the first match.
        if (shouldActivateImmediately(assistant)) {
          drop(pendingAssistantShortcutActivation_);
          emitShortcutDown(Shortcut::assistant);
        } else if (!pendingAssistantShortcutActivation_) {
          schedule(Shortcut::assistant, assistant);
        }
      } else if (activationMatches) {
        drop(pendingAssistantShortcutActivation_);
        if (shouldActivateImmediately(activation)) {
          drop(pendingShortcutActivation_);
          emitShortcutDown(Shortcut::activation);
        } else if (!pendingShortcutActivation_) {
          schedule(Shortcut::activation, activation);
        }
      } else {
        // No match cancels both delays, so a chord released or changed within the hold writes
        // nothing.
        drop(pendingShortcutActivation_);
        drop(pendingAssistantShortcutActivation_);
      }
    }
  }

  // Once every key is up and nothing is active, the per-hold flags start over.
  if (!shortcutActive_ && !assistantShortcutActive_ && pressed_.empty()) {
    shortcutCanActivate_ = true;
    shortcutTrackingActive_ = false;
    sawOtherInputWhileShortcutDown_ = false;
    assistantChordTriggered_ = false;
  }
}

void ShortcutEngine::schedule(Shortcut shortcut, KeySet keys) {
  auto& pending = shortcut == Shortcut::activation ? pendingShortcutActivation_ : pendingAssistantShortcutActivation_;
  drop(pending);
  // The keys are captured by value, so runPending compares the held keys with the set that matched
  // when the delay began.
  pending = services_.scheduleOnce(kModifierShortcutHoldDelay, [this, shortcut, keys] { runPending(shortcut, keys); });
}

void ShortcutEngine::runPending(Shortcut shortcut, KeySet keys) {
  // A cancelled item never runs, so the item that runs is the pending one.
  if (shortcut == Shortcut::activation) {
    // The member is emptied without a cancel; the down is written only if the same keys are still
    // held, activation was not blocked meanwhile and no capture began.
    pendingShortcutActivation_ = helpers::WorkItem();
    // The delayed activation needs the assistant shortcut enabled as well.
    if (!isCapturingShortcut_ && context_.shortcutEnabled && context_.assistantShortcutEnabled &&
        shortcutCanActivate_ && pressed_ == keys) {
      emitShortcutDown(Shortcut::activation);
    }
  } else {
    pendingAssistantShortcutActivation_ = helpers::WorkItem();
    // The assistant also waits until neither shortcut is down.
    if (!isCapturingShortcut_ && context_.shortcutEnabled && shortcutCanActivate_ && !shortcutActive_ &&
        !assistantShortcutActive_ && pressed_ == keys) {
      emitShortcutDown(Shortcut::assistant);
    }
  }
}

void ShortcutEngine::emitShortcutDown(Shortcut shortcut) {
  (shortcut == Shortcut::activation ? shortcutActive_ : assistantShortcutActive_) = true;
  // Marking the tracking active and clearing other input lets pureFnOnly withhold the modifier
  // releases of this hold.
  shortcutTrackingActive_ = true;
  sawOtherInputWhileShortcutDown_ = false;
  helpers::HelperEvent line = {{"type", shortcut == Shortcut::activation ? "fn_down" : "assistant_down"},
                               {"ts", services_.timestampMs()}};
  // appName and bundleId are added only when an application is frontmost; either may be an empty
  // string.
  if (const auto app = services_.frontmost()) {
    line["appName"] = app->appName;
    line["bundleId"] = app->bundleId;
  }
  services_.emit(line);
}

void ShortcutEngine::resetShortcutTracking(bool emitRelease) {
  // The capture state is left alone; beginShortcutCapture and cancelShortcutCapture set it around
  // this call.
  drop(pendingShortcutActivation_);
  drop(pendingAssistantShortcutActivation_);
  if (emitRelease) {
    if (shortcutActive_) emitPlain("fn_up");
    if (assistantShortcutActive_) emitPlain("assistant_up");
  }
  pressed_.clear();
  shortcutActive_ = false;
  assistantShortcutActive_ = false;
  assistantChordTriggered_ = false;
  shortcutCanActivate_ = true;
  shortcutTrackingActive_ = false;
  sawOtherInputWhileShortcutDown_ = false;
  suppressedOrdinaryKeyUps_.clear();
}

void ShortcutEngine::finishShortcutCaptureIfPossible() {
  // Capture finishes only on the release that leaves no key held, with at least one key recorded.
  if (!pressed_.empty() || captured_.empty()) return;
  if (!captured_.hasModifier()) {
    // Ordinary keys alone are never captured: the capture goes on.
    captured_.clear();
    return;
  }
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& raw : captured_.rawValues()) keys.push_back(raw);
  // Capture ends before the event is written, so the engine is tracking shortcuts again when the
  // host reads shortcut_captured.
  isCapturingShortcut_ = false;
  captured_.clear();
  services_.emit({{"type", "shortcut_captured"}, {"keys", std::move(keys)}});
}

void ShortcutEngine::setActivationShortcut(std::vector<ActivationShortcutKey> keys) {
  context_.activationShortcut = std::move(keys);
  // Replacing a list releases an active shortcut with fn_up or assistant_up and cancels pending
  // activations.
  resetShortcutTracking(true);
}

void ShortcutEngine::setAssistantShortcut(std::vector<ActivationShortcutKey> keys) {
  context_.assistantShortcut = std::move(keys);
  resetShortcutTracking(true);
}

void ShortcutEngine::beginShortcutCapture() {
  // A shortcut that is down is released first, so its up is written before capture starts.
  resetShortcutTracking(true);
  isCapturingShortcut_ = true;
  captured_.clear();
}

void ShortcutEngine::cancelShortcutCapture() {
  isCapturingShortcut_ = false;
  captured_.clear();
  // Held and captured keys are discarded, and no fn_up or assistant_up is written.
  resetShortcutTracking(false);
}

}  // namespace ring::hotkey
