// Selection detection: Accessibility queries of the frontmost application, the observer that
// follows it, the reporting of selection states to the host without repeats, and the gestures
// seen by the event tap that trigger a detection (with the browser presence probe and the
// heuristics). Everything here runs on the main loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/main_loop.h"
#include "helpers/textsel-monitor/platform.h"

namespace ring::textsel {

// Bounds of a selection in screen points, top-left origin.
using Bounds = Rect;

// The outcome of one Accessibility query.
struct AXSelected {
  Bounds bounds;
  bool isEditable = false;
};
struct AXNotSelected {
  bool isEditable = false;
};
struct AXUnavailable {};
using AXDetectionResult = std::variant<AXSelected, AXNotSelected, AXUnavailable>;

// The gesture that scheduled a detection.
enum class DetectionTrigger { mouseDrag, mouseClickClear, doubleClick, tripleClick, shiftSelection };
const char* triggerName(DetectionTrigger trigger);

// The context flags that the host sets; written on the reader's thread.
struct ContextFlags {
  std::atomic<bool> watchEnabled{true};
  std::atomic<bool> eventTapEnabled{false};
  std::atomic<bool> browserProbeEnabled{true};
};

// The presence probe for a browser: Safari's own form for ids starting with "com.apple.Safari",
// the generic one for the others.
std::string presenceProbeScript(const std::string& bundleId);

// The shortest decimal text that reads back as the same double.
std::string shortestDouble(double value);

// The quiet period after the last selection change before the application is examined, and the
// delay of a gesture-driven detection.
inline constexpr std::chrono::milliseconds kSelectionChangeDelay{150};
inline constexpr std::chrono::milliseconds kGestureDetectionDelay{50};
inline constexpr std::int64_t kBrowserProbePermissionNoticeCooldownMs = 8000;
inline constexpr double kDragThresholdPoints = 5.0;
// Safari's bundle ids start with this; its error 8 means JavaScript from Apple Events is off.
inline constexpr const char* kSafariBundlePrefix = "com.apple.Safari";
inline constexpr const char* kSafariPermissionNotice = "Enable \"Allow JavaScript from Apple Events\" in Safari.";

struct DetectorIo {
  std::function<void(const helpers::HelperEvent&)> emit;
  std::function<void(std::string_view)> debugLog;
  std::function<std::int64_t()> nowMs = [] { return helpers::helperTimestampMs(); };
};

class SelectionDetector {
 public:
  SelectionDetector(helpers::MainLoop& loop, Platform platform, const ContextFlags& flags,
                    const std::set<std::string>& browsers, DetectorIo io);

  // ---- Accessibility queries
  AXDetectionResult tryAXDetection(const AXElement& application);
  Bounds queryBoundsForSelection(const AXElement& element);
  Rect convertFromBottomLeftToTopLeft(const Rect& rect);
  Bounds mousePositionBounds();
  void enableAccessibilityEnhancements(const AXElement& application, std::int32_t pid);
  void examineApplication(std::int32_t pid);

  // ---- the observer on the frontmost application
  void start();  // workspace registrations, then the frontmost application as an activation
  void observeApp(std::int32_t pid);
  void subscribeToFocusedElement(AXObserverId observer, const AXElement& application);
  void teardownCurrentObserver();
  void handleFocusChange();
  void handleSelectionChange();
  void axObserverCallback(const AXElement& element, const std::string& notification);
  void stopWorkspaceObservation();  // removes the workspace registrations

  // The refresh that "refresh_selection_context" asks for.
  void refresh();

  // ---- reporting
  void reportDetection(bool hasSelection, const std::optional<Bounds>& bounds, bool isEditable);
  void emitDetection(bool hasSelection, const std::optional<Bounds>& bounds, bool isEditable);
  void emitBrowserProbePermissionNotice(const std::string& browser, const std::string& message);

  // ---- gestures
  void eventTapCallback(const TapEvent& event, EventTap* tap);
  void scheduleDetection(DetectionTrigger trigger);
  void runDetection(DetectionTrigger trigger);
  // Cancels a pending detection and forgets the gesture state (the tap is going away).
  void resetGestureState();

  bool suppressEventTap = false;

  std::int32_t currentPid() const { return currentPid_; }
  bool hasObserver() const { return currentObserver_.has_value(); }
  const std::optional<std::string>& lastEmissionKey() const { return lastEmissionKey_; }
  bool lastEmittedHasSelection() const { return lastEmittedHasSelection_; }
  const std::set<std::int32_t>& axEnhancedPids() const { return axEnhancedPids_; }

 private:
  void handleActivation(const std::optional<RunningApplication>& app);
  void handleDeactivation(const std::optional<RunningApplication>& app);
  // The presence probe; nothing when it gave no answer.
  std::optional<bool> runPresenceProbe(const std::string& bundleId);

  helpers::MainLoop& loop_;
  Platform platform_;
  const ContextFlags& flags_;
  const std::set<std::string>& browsers_;
  DetectorIo io_;

  std::set<std::int32_t> axEnhancedPids_;

  std::optional<WorkspaceObserverId> activationObserver_;
  std::optional<WorkspaceObserverId> deactivationObserver_;
  std::int32_t currentPid_ = 0;
  std::optional<AXObserverId> currentObserver_;
  std::optional<AXElement> observedFocusedElement_;
  helpers::WorkItem pendingWork_;

  std::optional<std::string> lastEmissionKey_;
  bool lastEmittedHasSelection_ = false;

  std::map<std::string, std::int64_t> lastNoticeAtMs_;

  helpers::WorkItem pendingQuery_;
  std::optional<Point> lastMouseDownLocation_;
  bool wasShiftDown_ = false;
  bool sawKeyUpWhileShiftDown_ = false;
};

}  // namespace ring::textsel
