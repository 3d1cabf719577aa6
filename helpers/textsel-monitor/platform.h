// The desktop services that textsel-monitor works through. Each is a small interface of our own;
// the program's logic sees nothing else of the platform. Callbacks that an implementation
// delivers (event-tap events, Accessibility notifications, workspace notifications) run on the
// main loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring::textsel {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A rectangle in screen points; Accessibility and the mouse use a bottom-left origin.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// ---- Accessibility -------------------------------------------------------------------------

// An Accessibility element of a process: its application element (id 0) or one of its UI elements.
struct AXElement {
  std::int32_t pid = 0;
  std::uint64_t id = 0;
  bool operator==(const AXElement&) const = default;
};

// An attribute value: the kinds the selection queries read and write.
using AXValue = std::variant<bool, std::int64_t, double, std::string, TextRange, Rect, AXElement>;

// The failure classes of the Accessibility calls.
enum class AXError {
  failure,
  illegalArgument,
  invalidElement,
  cannotComplete,
  attributeUnsupported,
  noValue,
  notificationUnsupported,
  notificationAlreadyRegistered,  // the registration exists already (counts as success for callers)
  notificationNotRegistered,
  apiDisabled,
};

template <class T>
using AXResult = ring::Result<T, AXError>;

using AXObserverId = std::uint64_t;
// An observer notification: the element it concerns and the notification name.
using AXNotificationCallback = std::function<void(const AXElement& element, const std::string& notification)>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process is trusted for Accessibility (never prompts).
  virtual bool isProcessTrusted() = 0;
  virtual AXElement applicationElement(std::int32_t pid) = 0;
  virtual AXResult<AXValue> copyAttributeValue(const AXElement& element, const std::string& attribute) = 0;
  virtual AXResult<AXValue> copyParameterizedAttributeValue(const AXElement& element, const std::string& attribute,
                                                            const AXValue& parameter) = 0;
  // Whether the attribute can be set (false also when the call fails).
  virtual bool isAttributeSettable(const AXElement& element, const std::string& attribute) = 0;
  virtual AXResult<void> setAttributeValue(const AXElement& element, const std::string& attribute,
                                           const AXValue& value) = 0;
  // Observers of one process. Notifications reach the callback once the observer is scheduled on
  // the main loop, until it is unscheduled (which also releases it).
  virtual AXResult<AXObserverId> createObserver(std::int32_t pid, AXNotificationCallback callback) = 0;
  virtual AXResult<void> addNotification(AXObserverId observer, const AXElement& element,
                                         const std::string& notification) = 0;
  virtual AXResult<void> removeNotification(AXObserverId observer, const AXElement& element,
                                            const std::string& notification) = 0;
  virtual void scheduleObserver(AXObserverId observer) = 0;
  virtual void unscheduleObserver(AXObserverId observer) = 0;
};

// ---- Input Monitoring (listen-event access) -------------------------------------------------

enum class ListenAccess { granted, denied, unknown };

class InputMonitoring {
 public:
  virtual ~InputMonitoring() = default;
  virtual ListenAccess checkListenEventAccess() = 0;
  // Lets the system ask the user; the answer says whether access is granted now.
  virtual bool requestListenEventAccess() = 0;
};

// ---- Event taps -------------------------------------------------------------------------------

// Event types and masks as the tap reports them.
namespace tap_event {
inline constexpr std::uint32_t leftMouseDown = 1;
inline constexpr std::uint32_t leftMouseUp = 2;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFFu;
inline constexpr std::uint64_t shiftFlag = 0x20000;
inline constexpr std::uint64_t commandFlag = 0x100000;
}  // namespace tap_event

struct TapEvent {
  std::uint32_t type = 0;
  Point location;               // screen coordinates of the event
  std::int64_t clickState = 0;  // mouse click count
  std::uint64_t flags = 0;      // modifier flags
};

using TapCallback = std::function<void(const TapEvent& event)>;

// A listen-only tap at the session level, appended after existing taps.
class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void setEnabled(bool enabled) = 0;
  // Whether the tap's source is on the main loop; events reach the callback only then.
  virtual bool addToMainLoop() = 0;
  virtual void removeFromMainLoop() = 0;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // A listen-only tap for the event types in `eventMask` (bit n = type n); nothing when the
  // system refuses one.
  virtual std::unique_ptr<EventTap> createListenOnlyTap(std::uint64_t eventMask, TapCallback callback) = 0;
};

// ---- Workspace, screens and mouse ---------------------------------------------------------

struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> localizedName;
};

using WorkspaceObserverId = std::uint64_t;
// An activation or deactivation; nothing when the notification names no running application.
using AppNotificationCallback = std::function<void(const std::optional<RunningApplication>& app)>;

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  virtual WorkspaceObserverId addActivationObserver(AppNotificationCallback callback) = 0;
  virtual WorkspaceObserverId addDeactivationObserver(AppNotificationCallback callback) = 0;
  virtual void removeObserver(WorkspaceObserverId observer) = 0;
  // Frames of the screens, the main screen first.
  virtual std::vector<Rect> screenFrames() = 0;
  virtual Point mouseLocation() = 0;
};

// The services of one desktop, as the program receives them.
struct Platform {
  Accessibility& accessibility;
  InputMonitoring& inputMonitoring;
  EventTaps& eventTaps;
  Workspace& workspace;
};

}  // namespace ring::textsel
