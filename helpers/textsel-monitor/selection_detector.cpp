/*
 * Detects whether the frontmost application has selected text and reports each change to the host
 * as a "selection_detected" event. Workspace activation and deactivation choose the application
 * that is followed; an Accessibility observer on it hears focus changes on the application and
 * selection changes on the focused element, and the subscription moves as focus moves. Event-tap
 * gestures post a delayed runDetection, which tries Accessibility, then a browser AppleScript
 * probe, then heuristics. Every path ends in reportDetection, which drops a report identical to
 * the previous one. pendingWork_ and pendingQuery_ each hold at most one delayed job, and posting
 * a new one cancels the old.
 */
#include "helpers/textsel-monitor/selection_detector.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace ring::textsel {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

constexpr const char* kFocusedUIElement = "AXFocusedUIElement";
constexpr const char* kSelectedTextRange = "AXSelectedTextRange";
constexpr const char* kFocusChanged = "AXFocusedUIElementChanged";
constexpr const char* kSelectionChanged = "AXSelectedTextChanged";
constexpr const char* kSafariPrefix = kSafariBundlePrefix;
constexpr const char* kSafariNoticeMessage = kSafariPermissionNotice;
// JavaScript run in the page; String() turns the result into text, which runPresenceProbe compares
// with "true" and "false".
constexpr const char* kPageSelectionScript =
    "String(window.getSelection && window.getSelection().toString().length > 0)";

// rfind starting at position 0 can only match at index 0, so this is true exactly when text begins
// with prefix.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Nothing when the attribute cannot be read or holds something other than an element.
std::optional<AXElement> focusedElementOf(Accessibility& ax, const AXElement& application) {
  auto value = ax.copyAttributeValue(application, kFocusedUIElement);
  if (!value) return std::nullopt;
  if (const auto* element = std::get_if<AXElement>(&*value)) return *element;
  return std::nullopt;
}

}  // namespace

// The names go into the detection log lines; the final return covers a value outside the enum.
const char* triggerName(DetectionTrigger trigger) {
  switch (trigger) {
    case DetectionTrigger::mouseDrag: return "mouseDrag";
    case DetectionTrigger::mouseClickClear: return "mouseClickClear";
    case DetectionTrigger::doubleClick: return "doubleClick";
    case DetectionTrigger::tripleClick: return "tripleClick";
    case DetectionTrigger::shiftSelection: return "shiftSelection";
  }
  return "";
}

// Safari is addressed by name with "do JavaScript ... in current tab"; any other id is addressed
// by bundle id with "execute front window's active tab javascript". The probe script is spliced
// inside AppleScript double quotes.
std::string presenceProbeScript(const std::string& bundleId) {
  if (startsWith(bundleId, kSafariPrefix)) {
    return std::string("  tell application \"Safari\"\n") + "    tell front window\n" +
           "      do JavaScript \"" + kPageSelectionScript + "\" in current tab\n" + "    end tell\n" +
           "  end tell";
  }
  return "  tell application id \"" + bundleId + "\"\n" +
         "    execute front window's active tab javascript \"" + kPageSelectionScript + "\"\n" + "  end tell";
}

std::string shortestDouble(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "nan";
  return std::string(buffer, end);
}

// flags and browsers are kept by reference, so the caller's objects must outlive the detector.
SelectionDetector::SelectionDetector(helpers::MainLoop& loop, Platform platform, const ContextFlags& flags,
                                     const std::set<std::string>& browsers, DetectorIo io)
    : loop_(loop), platform_(platform), flags_(flags), browsers_(browsers), io_(std::move(io)) {}

// ---- Accessibility queries --------------------------------------------------------------------

AXDetectionResult SelectionDetector::tryAXDetection(const AXElement& application) {
  // No focused element gives unavailable; a focused element whose AXSelectedTextRange is missing,
  // not a range, or shorter than 1 gives not selected; otherwise selected, with bounds. isEditable
  // is whether AXValue is settable on the focused element.
  auto& ax = platform_.accessibility;
  auto focused = focusedElementOf(ax, application);
  if (!focused) return AXUnavailable{};
  const bool isEditable = ax.isAttributeSettable(*focused, "AXValue");
  auto range = ax.copyAttributeValue(*focused, kSelectedTextRange);
  const TextRange* textRange = range ? std::get_if<TextRange>(&*range) : nullptr;
  if (textRange == nullptr || textRange->length < 1) return AXNotSelected{isEditable};
  return AXSelected{queryBoundsForSelection(*focused), isEditable};
}

// The range is read again and passed to AXBoundsForRange; only a rect with positive width and
// height is used, every other case falls back to the mouse position.
Bounds SelectionDetector::queryBoundsForSelection(const AXElement& element) {
  auto& ax = platform_.accessibility;
  auto range = ax.copyAttributeValue(element, kSelectedTextRange);
  if (range && std::holds_alternative<TextRange>(*range)) {
    auto bounds = ax.copyParameterizedAttributeValue(element, "AXBoundsForRange", *range);
    if (bounds) {
      if (const auto* rect = std::get_if<Rect>(&*bounds); rect && rect->width > 0 && rect->height > 0) {
        return convertFromBottomLeftToTopLeft(*rect);
      }
    }
  }
  return mousePositionBounds();
}

// Flips y against the height of the first screen frame, e.g. screen height 900, y 100, height 20
// gives y 780; x and size stay. With no screens the rect is returned unchanged.
Rect SelectionDetector::convertFromBottomLeftToTopLeft(const Rect& rect) {
  const auto screens = platform_.workspace.screenFrames();
  if (screens.empty()) return rect;
  return Rect{rect.x, screens.front().height - rect.y - rect.height, rect.width, rect.height};
}

Bounds SelectionDetector::mousePositionBounds() {
  const Point mouse = platform_.workspace.mouseLocation();
  // A 1x1 rect at the mouse, flipped the same way, stands in wherever selection bounds are
  // unknown.
  return convertFromBottomLeftToTopLeft(Rect{mouse.x, mouse.y, 1, 1});
}

void SelectionDetector::enableAccessibilityEnhancements(const AXElement& application, std::int32_t pid) {
  // Once per pid: the pid is recorded even when both sets fail, so they are not retried, and the
  // set never shrinks.
  if (axEnhancedPids_.count(pid) != 0) return;
  (void)platform_.accessibility.setAttributeValue(application, "AXManualAccessibility", AXValue(true));
  (void)platform_.accessibility.setAttributeValue(application, "AXEnhancedUserInterface", AXValue(true));
  axEnhancedPids_.insert(pid);
}

void SelectionDetector::examineApplication(std::int32_t pid) {
  const AXElement application = platform_.accessibility.applicationElement(pid);
  enableAccessibilityEnhancements(application, pid);
  // An unavailable result reports nothing, so the last emitted state stays.
  const auto result = tryAXDetection(application);
  if (const auto* selected = std::get_if<AXSelected>(&result)) {
    reportDetection(true, selected->bounds, selected->isEditable);
  } else if (const auto* notSelected = std::get_if<AXNotSelected>(&result)) {
    reportDetection(false, std::nullopt, notSelected->isEditable);
  }
}

// ---- the observer -----------------------------------------------------------------------------

void SelectionDetector::start() {
  auto& workspace = platform_.workspace;
  activationObserver_ =
      workspace.addActivationObserver([this](const std::optional<RunningApplication>& app) { handleActivation(app); });
  deactivationObserver_ = workspace.addDeactivationObserver(
      [this](const std::optional<RunningApplication>& app) { handleDeactivation(app); });
  // The application already in front is handled as an activation, so it is followed without
  // waiting for a switch.
  if (auto front = workspace.frontmostApplication()) handleActivation(front);
}

// Only the workspace registrations go; an Accessibility observer stays until
// teardownCurrentObserver.
void SelectionDetector::stopWorkspaceObservation() {
  if (activationObserver_) platform_.workspace.removeObserver(*activationObserver_);
  if (deactivationObserver_) platform_.workspace.removeObserver(*deactivationObserver_);
  activationObserver_.reset();
  deactivationObserver_.reset();
}

void SelectionDetector::handleActivation(const std::optional<RunningApplication>& app) {
  if (!app) return;
  // Reactivating the followed application does nothing, unless no observer exists (creation
  // failed), in which case observing is retried.
  if (app->pid != currentPid_ || !currentObserver_) {
    teardownCurrentObserver();
    observeApp(app->pid);
    // Runs even when observeApp created no observer, so the host still gets an initial state.
    examineApplication(app->pid);
  }
}

void SelectionDetector::handleDeactivation(const std::optional<RunningApplication>& app) {
  if (!app) return;
  // Only the followed application counts: no selection is reported first, then the observer is
  // dropped.
  if (app->pid == currentPid_) {
    reportDetection(false, std::nullopt, false);
    teardownCurrentObserver();
  }
}

// Order: enhancements, observer, focus notification on the application, scheduling, recording,
// then the focused element. If createObserver fails nothing is recorded and currentPid_ stays as
// it was; a failed addNotification is ignored.
void SelectionDetector::observeApp(std::int32_t pid) {
  auto& ax = platform_.accessibility;
  const AXElement application = ax.applicationElement(pid);
  enableAccessibilityEnhancements(application, pid);
  auto observer = ax.createObserver(
      pid, [this](const AXElement& element, const std::string& notification) { axObserverCallback(element, notification); });
  if (!observer) return;
  (void)ax.addNotification(*observer, application, kFocusChanged);
  ax.scheduleObserver(*observer);
  currentObserver_ = *observer;
  currentPid_ = pid;
  subscribeToFocusedElement(*observer, application);
}

void SelectionDetector::subscribeToFocusedElement(AXObserverId observer, const AXElement& application) {
  auto& ax = platform_.accessibility;
  // The old selection subscription is removed first, so at most one element is watched.
  if (observedFocusedElement_) {
    (void)ax.removeNotification(observer, *observedFocusedElement_, kSelectionChanged);
    observedFocusedElement_.reset();
  }
  auto focused = focusedElementOf(ax, application);
  if (!focused) return;
  auto added = ax.addNotification(observer, *focused, kSelectionChanged);
  // "Already registered" counts as success so the element is still recorded and later removed.
  if (added || added.error() == AXError::notificationAlreadyRegistered) observedFocusedElement_ = *focused;
}

void SelectionDetector::teardownCurrentObserver() {
  // The debounced examination is cancelled first so it cannot run for an application no longer
  // followed; pendingQuery_ is left alone.
  pendingWork_.cancel();
  pendingWork_ = helpers::WorkItem();
  if (currentObserver_) {
    auto& ax = platform_.accessibility;
    if (observedFocusedElement_) {
      (void)ax.removeNotification(*currentObserver_, *observedFocusedElement_, kSelectionChanged);
      observedFocusedElement_.reset();
    }
    (void)ax.removeNotification(*currentObserver_, ax.applicationElement(currentPid_), kFocusChanged);
    ax.unscheduleObserver(*currentObserver_);
    currentObserver_.reset();
  }
  currentPid_ = 0;
}

void SelectionDetector::axObserverCallback(const AXElement&, const std::string& notification) {
  // Notifications of any other name are ignored, as is the element argument.
  if (notification == kFocusChanged) {
    handleFocusChange();
  } else if (notification == kSelectionChanged) {
    handleSelectionChange();
  }
}

void SelectionDetector::handleFocusChange() {
  if (!currentObserver_) return;
  // Re-subscribing before examining makes later selection changes in the new element heard; this
  // examination is immediate, not debounced.
  subscribeToFocusedElement(*currentObserver_, platform_.accessibility.applicationElement(currentPid_));
  examineApplication(currentPid_);
}

void SelectionDetector::handleSelectionChange() {
  if (!flags_.watchEnabled.load()) return;
  // Each change cancels the pending job and reposts it, so a burst of changes gives one
  // examination 150 ms after the last. The job examines whatever application is frontmost when it
  // runs.
  pendingWork_.cancel();
  pendingWork_ = loop_.postDelayed(kSelectionChangeDelay, [this] {
    // Clearing the handle on run leaves nothing stale for a later cancel.
    pendingWork_ = helpers::WorkItem();
    if (auto front = platform_.workspace.frontmostApplication()) examineApplication(front->pid);
  });
}

void SelectionDetector::refresh() {
  if (auto front = platform_.workspace.frontmostApplication()) examineApplication(front->pid);
}

// ---- reporting --------------------------------------------------------------------------------

void SelectionDetector::reportDetection(bool hasSelection, const std::optional<Bounds>& bounds, bool isEditable) {
  const auto front = platform_.workspace.frontmostApplication();
  // The key, e.g. "b|true|false|10:780:30:20", or "nil" in place of bounds; a report whose key
  // equals the previous one emits nothing and leaves lastEmittedHasSelection_ as it was.
  const std::string bundle = front && front->bundleId ? *front->bundleId : std::string("<unknown>");
  std::string boundsText = "nil";
  if (bounds) {
    boundsText = shortestDouble(bounds->x) + ":" + shortestDouble(bounds->y) + ":" + shortestDouble(bounds->width) +
                 ":" + shortestDouble(bounds->height);
  }
  std::string key = bundle + "|" + boolText(hasSelection) + "|" + boolText(isEditable) + "|" + boundsText;
  if (lastEmissionKey_ && *lastEmissionKey_ == key) return;
  lastEmissionKey_ = std::move(key);
  lastEmittedHasSelection_ = hasSelection;
  emitDetection(hasSelection, bounds, isEditable);
}

void SelectionDetector::emitDetection(bool hasSelection, const std::optional<Bounds>& bounds, bool isEditable) {
  io_.debugLog(std::string("Emit detection: hasSelection=") + boolText(hasSelection) +
               ", isEditable=" + boolText(isEditable) + ", hasBounds=" + boolText(bounds.has_value()));
  // bounds, appName and bundleId appear only when known; the names fall back to empty strings
  // here, unlike the key's "<unknown>".
  helpers::HelperEvent event = {{"type", "selection_detected"},
                                {"hasSelection", hasSelection},
                                {"isEditable", isEditable},
                                {"ts", io_.nowMs()}};
  if (bounds) {
    event["bounds"] = {{"x", bounds->x}, {"y", bounds->y}, {"width", bounds->width}, {"height", bounds->height}};
  }
  if (auto front = platform_.workspace.frontmostApplication()) {
    event["appName"] = front->localizedName.value_or("");
    event["bundleId"] = front->bundleId.value_or("");
  }
  io_.emit(event);
}

void SelectionDetector::emitBrowserProbePermissionNotice(const std::string& browser, const std::string& message) {
  const std::int64_t now = io_.nowMs();
  const std::string key = browser + ":" + message;
  // Throttled per browser and message: emitted at 1000 ms, a call at 8500 is dropped (7500 <
  // 8000), one at 9000 is sent. Only an emission updates the time.
  if (auto it = lastNoticeAtMs_.find(key);
      it != lastNoticeAtMs_.end() && now - it->second < kBrowserProbePermissionNoticeCooldownMs) {
    return;
  }
  lastNoticeAtMs_[key] = now;
  io_.emit({{"type", "browser_probe_permission_required"}, {"browser", browser}, {"message", message}, {"ts", now}});
}

// ---- gestures ---------------------------------------------------------------------------------

void SelectionDetector::eventTapCallback(const TapEvent& event, EventTap* tap) {
  // Disabled-tap events are not gestures; the tap is re-enabled even while suppressEventTap is
  // set.
  if (event.type == tap_event::tapDisabledByTimeout || event.type == tap_event::tapDisabledByUserInput) {
    if (tap != nullptr) tap->setEnabled(true);
    return;
  }
  // While suppressed, every gesture event is ignored and no gesture state changes.
  if (suppressEventTap) return;
  switch (event.type) {
    case tap_event::leftMouseDown:
      lastMouseDownLocation_ = event.location;
      break;
    case tap_event::leftMouseUp: {
      DetectionTrigger trigger;
      const char* text;
      // A move of more than 5 points is a drag and wins over the click count: (0,0) to (3,4) is
      // exactly 5, not a drag; (0,0) to (4,4) is about 5.66, a drag. lastMouseDownLocation_ is
      // only cleared by resetGestureState.
      if (lastMouseDownLocation_ &&
          std::hypot(event.location.x - lastMouseDownLocation_->x, event.location.y - lastMouseDownLocation_->y) >
              kDragThresholdPoints) {
        trigger = DetectionTrigger::mouseDrag;
        text = "Gesture signal: drag selection mouseUp";
      } else if (event.clickState == 2) {
        trigger = DetectionTrigger::doubleClick;
        text = "Gesture signal: double click mouseUp";
      } else if (event.clickState > 2) {
        trigger = DetectionTrigger::tripleClick;
        text = "Gesture signal: triple click mouseUp";
      } else {
        // Click states below 1 count as a single click.
        if (!lastEmittedHasSelection_) return;
        trigger = DetectionTrigger::mouseClickClear;
        text = "Gesture signal: single click while selection active";
      }
      io_.debugLog(text);
      scheduleDetection(trigger);
      break;
    }
    case tap_event::keyUp:
      // A key released while shift is down marks that shift was used for keys; the flags change
      // that releases shift then completes a shift selection.
      if (wasShiftDown_) {
        io_.debugLog("Gesture signal: keyUp while shift held");
        sawKeyUpWhileShiftDown_ = true;
      }
      break;
    case tap_event::flagsChanged: {
      const bool shift = (event.flags & tap_event::shiftFlag) != 0;
      if (wasShiftDown_ && !shift && sawKeyUpWhileShiftDown_) {
        wasShiftDown_ = false;
        sawKeyUpWhileShiftDown_ = false;
        io_.debugLog("Gesture signal: shift selection completed");
        scheduleDetection(DetectionTrigger::shiftSelection);
      } else {
        // Shift pressed and released with no key in between clears the mark and triggers nothing.
        if (!shift) sawKeyUpWhileShiftDown_ = false;
        wasShiftDown_ = shift;
      }
      break;
    }
    default:
      break;
  }
}

void SelectionDetector::scheduleDetection(DetectionTrigger trigger) {
  // Only the latest gesture within 50 ms runs; an earlier pending detection is replaced.
  pendingQuery_.cancel();
  pendingQuery_ = loop_.postDelayed(kGestureDetectionDelay, [this, trigger] {
    pendingQuery_ = helpers::WorkItem();
    runDetection(trigger);
  });
}

void SelectionDetector::resetGestureState() {
  pendingQuery_.cancel();
  pendingQuery_ = helpers::WorkItem();
  lastMouseDownLocation_.reset();
  wasShiftDown_ = false;
  sawKeyUpWhileShiftDown_ = false;
}

std::optional<bool> SelectionDetector::runPresenceProbe(const std::string& bundleId) {
  auto& runner = platform_.appleScript;
  // Nothing when the script does not compile.
  auto script = runner.compile(presenceProbeScript(bundleId));
  if (!script) return std::nullopt;
  const ScriptOutcome outcome = runner.run(*script);
  switch (outcome.kind) {
    case ScriptOutcome::Kind::error:
      // Error 8 from a Safari id emits the throttled permission notice; every error gives no
      // answer.
      if (startsWith(bundleId, kSafariPrefix) && outcome.errorNumber == 8) {
        emitBrowserProbePermissionNotice("safari", kSafariNoticeMessage);
      }
      io_.debugLog("AppleScript presence probe failed for " + bundleId + ": " + outcome.errorDescription);
      return std::nullopt;
    case ScriptOutcome::Kind::nonString:
      io_.debugLog("AppleScript presence probe returned non-string for " + bundleId);
      return std::nullopt;
    case ScriptOutcome::Kind::text:
      break;
  }
  std::string lowered = outcome.text;
  // The cast to unsigned char keeps tolower defined for bytes above 127; the comparison is
  // case-insensitive.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered != "true" && lowered != "false") {
    io_.debugLog("AppleScript presence probe for " + bundleId + " returned unexpected value: " + outcome.text);
    return std::nullopt;
  }
  const bool present = lowered == "true";
  io_.debugLog("AppleScript presence probe for " + bundleId + ": " + boolText(present));
  return present;
}

void SelectionDetector::runDetection(DetectionTrigger trigger) {
  // Watching off or no frontmost application reports no selection.
  if (!flags_.watchEnabled.load()) {
    reportDetection(false, std::nullopt, false);
    return;
  }
  const auto front = platform_.workspace.frontmostApplication();
  if (!front) {
    reportDetection(false, std::nullopt, false);
    return;
  }
  const std::string bundle = front->bundleId.value_or("<unknown>");
  const std::string prefix = std::string("Detection ") + triggerName(trigger) + " for " + bundle;
  const auto logEnding = [&](const std::string& ending) { io_.debugLog(prefix + ending); };

  const AXElement application = platform_.accessibility.applicationElement(front->pid);
  enableAccessibilityEnhancements(application, front->pid);
  const auto result = tryAXDetection(application);
  if (const auto* selected = std::get_if<AXSelected>(&result)) {
    logEnding(": AX selected");
    reportDetection(true, selected->bounds, selected->isEditable);
    return;
  }
  if (const auto* notSelected = std::get_if<AXNotSelected>(&result)) {
    // An editable target without a selection is final, reported as no selection in an editable
    // field; other cases go on.
    if (notSelected->isEditable) {
      logEnding(": editable target without selection");
      reportDetection(false, std::nullopt, true);
      return;
    }
    logEnding(": AX reported notSelected, continuing");
  } else {
    logEnding(": AX unavailable, continuing");
  }

  const bool probeEnabled = flags_.browserProbeEnabled.load();
  // Only bundle ids listed in browsers_ are probed; a definite answer is reported, with mouse
  // bounds when present, and no answer falls through.
  if (probeEnabled && browsers_.count(bundle) != 0) {
    if (auto present = runPresenceProbe(bundle)) {
      logEnding(std::string(": browser probe -> ") + boolText(*present));
      reportDetection(*present, *present ? std::optional<Bounds>(mousePositionBounds()) : std::nullopt, false);
      return;
    }
  }

  const bool heuristic = flags_.eventTapEnabled.load();
  // A click after a reported selection, with nothing above finding one, is taken as the selection
  // being cleared.
  if (trigger == DetectionTrigger::mouseClickClear && lastEmittedHasSelection_) {
    logEnding(": treating as deselection");
    reportDetection(false, std::nullopt, false);
    return;
  }
  // Only with the event tap enabled does a drag count as a selection at the mouse.
  if (heuristic && trigger == DetectionTrigger::mouseDrag) {
    logEnding(": heuristic fallback -> true");
    reportDetection(true, mousePositionBounds(), false);
    return;
  }
  // Otherwise nothing is reported and the previous state stays.
  logEnding(std::string(": no probe succeeded (browserProbeEnabled=") + boolText(probeEnabled) +
            ", heuristic=" + boolText(heuristic) + ")");
}

}  // namespace ring::textsel
