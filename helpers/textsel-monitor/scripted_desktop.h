// A desktop played from a script: the applications, their focused elements and the permissions
// that the process holds. It stands in for the real desktop services, in unit tests (built in
// code, with injected events and a log of calls) and in the program itself (read from the JSON
// fixture file named by RING_DESKTOP_FIXTURE; see helpers/README.md). The part that every helper
// shares (permissions, applications, the event tap, the control pipe) is the shared scripted
// desktop; this adds Accessibility, the workspace notifications, screens and the mouse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/desktop/scripted_desktop.h"
#include "helpers/shared/desktop/scripted_keyboard.h"
#include "helpers/shared/main_loop.h"
#include "helpers/textsel-monitor/platform.h"

namespace ring::textsel {

// The focused UI element of a scripted application.
struct ScriptedElement {
  std::optional<TextRange> selectedRange;   // "AXSelectedTextRange"
  std::optional<std::string> selectedText;  // "AXSelectedText"
  std::optional<Rect> boundsForRange;       // "AXBoundsForRange" of the selected range
  bool valueSettable = false;               // "AXValue" can be set
};

// What Command-C does in an application: after `delayMs` the pasteboard holds one new item.
struct ScriptedCopy {
  PasteboardPairs item;
  std::int64_t delayMs = 0;
};

struct ScriptedApplication {
  RunningApplication app;
  std::optional<ScriptedElement> focused;  // absent: Accessibility finds no focused element
  bool observable = true;                  // whether an Accessibility observer can be created
  // What a script addressed to the application answers; absent: an error without a number.
  std::optional<ScriptOutcome> appleScript;
  // What a script that fetches the selected text answers; absent: the same as `appleScript`.
  std::optional<ScriptOutcome> selectionScript;
  // What Command-C does; absent: nothing.
  std::optional<ScriptedCopy> copy;
};

// The osascript tool of the scripted desktop: what reading the alert volume prints and with which
// status it ends. Setting the volume succeeds and changes what the next read prints.
struct ScriptedOsascript {
  std::string alertVolume = "75\n";
  int readStatus = 0;
};

// The permissions (accessibilityTrusted, listenAccess, listenAccessAfterRequest,
// eventTapAvailable) come from the shared fixture part.
struct DesktopScript : desktop::DesktopPermissions {
  std::vector<ScriptedApplication> applications;
  std::optional<std::int32_t> frontmostPid;
  std::vector<Rect> screens;
  Point mouse;
  std::optional<std::string> controlPipe;
  std::optional<std::string> effectsLog;
  // The general pasteboard's items at the start.
  std::vector<PasteboardItem> pasteboard;
  // Absent: the tool cannot be started.
  std::optional<ScriptedOsascript> osascript;
  desktop::KeyboardScript keyboard;
};

using desktop::kMaxDesktopFixtureBytes;

// Reads a fixture (JSON text). Errors name the offending key.
ring::Result<DesktopScript, std::string> parseDesktopScript(std::string_view json);
// Reads the fixture file at `path`; a larger file than kMaxDesktopFixtureBytes is refused.
ring::Result<DesktopScript, std::string> loadDesktopScript(const std::string& path);

class ScriptedDesktop final : public Accessibility,
                              public InputMonitoring,
                              public EventTaps,
                              public Workspace,
                              public AppleScriptRunner,
                              public Pasteboard,
                              public desktop::Keystrokes,
                              public ToolRunner,
                              public MonotonicClock {
 public:
  ScriptedDesktop(helpers::MainLoop& loop, DesktopScript script);
  ~ScriptedDesktop() override;

  Platform platform() { return Platform{*this, *this, *this, *this, *this, *this, *this, *this, *this}; }

  // Appends the desktop's effects (tap verdicts, posted keystrokes, tool runs, pasteboard clears
  // and writes) to the file, one JSON line each; an error text when it cannot be opened.
  std::optional<std::string> openEffectsLog(const std::string& path);

  // Every platform call in order, as short texts ("checkListenEventAccess", "createListenOnlyTap 0x1806", ...).
  std::vector<std::string> calls() const { return core_.calls(); }

  // The shared part: injected tap events, the control pipe and the effects log.
  desktop::ScriptedDesktop& core() { return core_; }

  // Injected events, delivered on the main loop like the real ones.
  // A tap event reaches the callback of the live tap when it is enabled and on the main loop.
  void injectTapEvent(const TapEvent& event) { core_.injectTapEvent(event); }
  // The tap is disabled by the system (time-out); the tap callback sees the notification.
  void disableTapByTimeout() { core_.disableTap(tap_event::tapDisabledByTimeout); }
  bool tapEnabled() const { return core_.tapEnabled(); }
  bool tapOnMainLoop() const { return core_.tapOnMainLoop(); }
  // Application `pid` becomes frontmost (activation observers see it; the previous one deactivates).
  void activate(std::int32_t pid) { core_.activate(pid); }
  // The focused element of `pid` becomes a new element (absent: none); observers registered for
  // focus changes on the application see "AXFocusedUIElementChanged".
  void changeFocus(std::int32_t pid, std::optional<ScriptedElement> element);
  // The selection of the focused element of `pid` changes to `element`'s; observers registered on
  // the focused element see "AXSelectedTextChanged".
  void changeSelection(std::int32_t pid, ScriptedElement element);
  // A deactivation notice of `pid` without a change of the frontmost application.
  void deactivate(std::int32_t pid);
  // The live registrations of all observers, as "pid:element notification", sorted.
  std::vector<std::string> registrations() const;
  // Screens and the mouse may change while the program runs.
  void setScreens(std::vector<Rect> screens);
  void setMouse(Point mouse);
  // Scripts run so far (their source texts).
  std::vector<std::string> scriptsRun() const;
  // From now on the monotonic clock stands still but for sleeps (which advance it) and
  // advanceClock; `hook` runs inside every sleep.
  void useManualClock(std::function<void()> sleepHook = {});
  void advanceClock(std::int64_t ns);
  // The pasteboard's items now (without logging a call or applying a copy that is due).
  std::vector<PasteboardItem> pasteboardContents() const;
  std::vector<desktop::KeyboardEvent> postedKeys() const;
  // What reading the alert volume would print now; absent without the tool.
  std::optional<std::string> alertVolume() const;

  // Accessibility
  bool isProcessTrusted() override;
  AXElement applicationElement(std::int32_t pid) override;
  AXResult<AXValue> copyAttributeValue(const AXElement& element, const std::string& attribute) override;
  AXResult<AXValue> copyParameterizedAttributeValue(const AXElement& element, const std::string& attribute,
                                                    const AXValue& parameter) override;
  bool isAttributeSettable(const AXElement& element, const std::string& attribute) override;
  AXResult<void> setAttributeValue(const AXElement& element, const std::string& attribute,
                                   const AXValue& value) override;
  AXResult<AXObserverId> createObserver(std::int32_t pid, AXNotificationCallback callback) override;
  AXResult<void> addNotification(AXObserverId observer, const AXElement& element,
                                 const std::string& notification) override;
  AXResult<void> removeNotification(AXObserverId observer, const AXElement& element,
                                    const std::string& notification) override;
  void scheduleObserver(AXObserverId observer) override;
  void unscheduleObserver(AXObserverId observer) override;

  // InputMonitoring
  ListenAccess checkListenEventAccess() override;
  bool requestListenEventAccess() override;

  // EventTaps
  std::unique_ptr<EventTap> createListenOnlyTap(std::uint64_t eventMask, TapCallback callback) override;
  std::unique_ptr<EventTap> createActiveTap(std::uint64_t eventMask, desktop::ActiveTapCallback callback) override;

  // Workspace
  std::optional<RunningApplication> frontmostApplication() override;
  WorkspaceObserverId addActivationObserver(AppNotificationCallback callback) override;
  WorkspaceObserverId addDeactivationObserver(AppNotificationCallback callback) override;
  void removeObserver(WorkspaceObserverId observer) override;
  std::vector<Rect> screenFrames() override;
  Point mouseLocation() override;

  // AppleScriptRunner: a script is addressed by `tell application id "<bundle id>"` or
  // `tell application "<name>"`; the application's scripted answer is the result.
  std::optional<CompiledScriptId> compile(const std::string& source) override;
  ScriptOutcome run(CompiledScriptId script) override;

  // Pasteboard: `plainTextString` is the data of the first item that has the plain-text type.
  std::vector<PasteboardItem> items() override;
  void clearContents() override;
  std::int64_t changeCount() override;
  std::optional<std::string> plainTextString() override;
  bool writeItems(const std::vector<PasteboardPairs>& items) override;

  // Keystrokes: a posted Command-C key-down makes the frontmost application copy as its script
  // says.
  bool preflightPostEventAccess() override;
  std::optional<desktop::KeyboardEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) override;
  std::uint64_t keyDownCount() override;
  void post(const desktop::KeyboardEvent& event) override;

  // ToolRunner: only /usr/bin/osascript exists, and it knows the two alert-volume scripts.
  std::optional<ToolExit> runTool(const std::string& executable, const std::vector<std::string>& arguments,
                                  bool captureOutput) override;

  // MonotonicClock: the steady clock, or the manual one.
  std::int64_t nowNs() override;
  void sleepMicroseconds(std::int64_t microseconds) override;

 private:
  struct Observer {
    std::int32_t pid = 0;
    AXNotificationCallback callback;
    bool scheduled = false;
    std::set<std::tuple<std::uint64_t, std::string>> registrations;  // (element id, notification)
  };

  struct PendingCopy {
    std::int64_t dueNs = 0;
    PasteboardPairs item;
  };

  void log(std::string call) { core_.log(std::move(call)); }
  // Under mutex_: a copy whose time has come lands on the pasteboard.
  void applyDueCopy();
  void writeEffect(const nlohmann::json& line);
  void notifyActivation(const std::optional<RunningApplication>& previous,
                        const std::optional<RunningApplication>& next);
  const ScriptedApplication* findApp(std::int32_t pid) const;
  const ScriptedElement* focusedOf(const AXElement& element) const;
  ScriptedApplication* findMutableApp(std::int32_t pid);
  // The control lines "focusChanged", "selectionChanged" (with "focused") and "deactivate".
  std::optional<std::string> playInApplication(const desktop::Happening& happening);
  // Calls the scheduled observers of `pid` registered for (element id, notification), on the loop.
  void notifyObservers(std::int32_t pid, std::uint64_t elementId, const std::string& notification);

  helpers::MainLoop& loop_;
  desktop::ScriptedDesktop core_;
  mutable std::mutex mutex_;
  DesktopScript script_;  // the list of applications never changes; the frontmost one is the core's
  std::map<std::int32_t, std::uint64_t> focusedIds_;  // the id of each application's focused element (1 at first)
  std::map<CompiledScriptId, std::string> compiled_;
  std::vector<std::string> scriptsRun_;
  std::map<AXObserverId, Observer> observers_;
  AXObserverId nextObserver_ = 1;
  std::map<WorkspaceObserverId, std::pair<bool, AppNotificationCallback>> workspaceObservers_;  // (activation?, cb)
  WorkspaceObserverId nextWorkspaceObserver_ = 1;

  desktop::ScriptedKeyboard keyboard_;
  std::int64_t changeCount_ = 0;
  std::optional<PendingCopy> pendingCopy_;
  std::atomic<bool> manualClock_{false};
  std::atomic<std::int64_t> manualNs_{0};
  std::function<void()> sleepHook_;
  int effectsFd_ = -1;
};

}  // namespace ring::textsel
