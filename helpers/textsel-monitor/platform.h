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

#include "helpers/shared/desktop/keystrokes.h"
#include "helpers/shared/desktop/platform.h"
#include "ring-core/src/util/result.h"

namespace ring::textsel {

using desktop::Point;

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

// ---- Input Monitoring and event taps (shared with the other helpers) --------------------------

using desktop::EventTap;
using desktop::EventTaps;
using desktop::InputMonitoring;
using desktop::ListenAccess;
using desktop::TapCallback;
using desktop::TapEvent;
namespace tap_event = desktop::tap_event;

// ---- Workspace, screens and mouse ---------------------------------------------------------

using desktop::RunningApplication;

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

// ---- AppleScript ---------------------------------------------------------------------------

// What running a compiled script gives: a string result, a result without a string value, or
// the error information (its number when it holds one, and its description).
struct ScriptOutcome {
  enum class Kind { text, nonString, error };
  Kind kind = Kind::nonString;
  std::string text;                       // text
  std::optional<std::int64_t> errorNumber;  // error
  std::string errorDescription;           // error
};

using CompiledScriptId = std::uint64_t;

class AppleScriptRunner {
 public:
  virtual ~AppleScriptRunner() = default;
  // Nothing when the source does not compile.
  virtual std::optional<CompiledScriptId> compile(const std::string& source) = 0;
  // Runs a compiled script synchronously on the calling thread.
  virtual ScriptOutcome run(CompiledScriptId script) = 0;
};

// ---- Pasteboard ------------------------------------------------------------------------------

// The type under which a pasteboard item carries plain text.
inline constexpr const char* kPlainTextPasteboardType = "public.utf8-plain-text";

// One type of a pasteboard item with its data: absent when the data cannot be read.
struct PasteboardEntry {
  std::string type;
  std::optional<std::string> data;  // bytes
  bool operator==(const PasteboardEntry&) const = default;
};
// The types of one item, in the item's order.
using PasteboardItem = std::vector<PasteboardEntry>;
// An item as written back: (type, bytes) pairs in order.
using PasteboardPairs = std::vector<std::pair<std::string, std::string>>;

// The general pasteboard.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The items it lists now (none when it lists nothing).
  virtual std::vector<PasteboardItem> items() = 0;
  virtual void clearContents() = 0;
  // Moves whenever the contents change (by this process or another).
  virtual std::int64_t changeCount() = 0;
  // The plain-text string of the contents, if any.
  virtual std::optional<std::string> plainTextString() = 0;
  // Writes new items, one per entry, in one call; whether the pasteboard took them.
  virtual bool writeItems(const std::vector<PasteboardPairs>& items) = 0;
};

// ---- Tools ---------------------------------------------------------------------------------

// How a tool run ended: its exit status and, when it was captured, its standard output.
struct ToolExit {
  int status = 0;
  std::string output;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `executable` with `arguments` (no shell) and waits for it to end. Standard error goes to
  // the null device; standard output to a pipe read to its end when `captureOutput`, otherwise to
  // the null device. Nothing when the tool cannot be started.
  virtual std::optional<ToolExit> runTool(const std::string& executable, const std::vector<std::string>& arguments,
                                          bool captureOutput) = 0;
};

// ---- Monotonic clock -------------------------------------------------------------------------

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::int64_t nowNs() = 0;
  // Blocks the calling thread.
  virtual void sleepMicroseconds(std::int64_t microseconds) = 0;
};

// The services of one desktop, as the program receives them.
struct Platform {
  Accessibility& accessibility;
  InputMonitoring& inputMonitoring;
  EventTaps& eventTaps;
  Workspace& workspace;
  AppleScriptRunner& appleScript;
  Pasteboard& pasteboard;
  desktop::Keystrokes& keystrokes;
  ToolRunner& tools;
  MonotonicClock& clock;
};

}  // namespace ring::textsel
