// Selection detection over the scripted desktop on a manual clock: the Accessibility queries,
// the reporting without repeats, the observer that follows the frontmost application, the
// gestures seen by the event tap and the detection they schedule.
#include "helpers/textsel-monitor/selection_detector.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/textsel-monitor/monitor.h"
#include "helpers/textsel-monitor/scripted_desktop.h"

namespace ring::textsel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// These pids identify the four scripted applications in standardDesktop; Rig makes kEditor
// frontmost unless a test passes another pid or nullopt.
constexpr std::int32_t kEditor = 501;   // Accessibility reads its selection
constexpr std::int32_t kBrowser = 502;  // Accessibility finds no focused element
// Safari also has no focused element; tests make its observer fail or give its probe script a
// scripted answer.
constexpr std::int32_t kSafari = 503;
constexpr std::int32_t kPlain = 504;    // no bundle id, no name, no focused element

// The selected range always starts at 0, so length alone decides the case: 0 or a negative length
// reads as nothing selected (see QueryTable), and a missing bounds stands for bounds that cannot
// be read.
ScriptedElement selection(std::int64_t length, std::optional<Rect> bounds, bool settable = false) {
  ScriptedElement element;
  element.selectedRange = TextRange{0, length};
  element.boundsForRange = bounds;
  element.valueSettable = settable;
  return element;
}

// bundle and name may be absent, which is how kPlain models an application without either.
ScriptedApplication application(std::int32_t pid, std::optional<std::string> bundle, std::optional<std::string> name,
                                std::optional<ScriptedElement> focused) {
  ScriptedApplication app;
  app.app = RunningApplication{pid, std::move(bundle), std::move(name)};
  app.focused = std::move(focused);
  return app;
}

// Permissions are all granted, so no test is stopped by a permission check. The single 1440×900
// screen is what flips y values, and the mouse at (100, 300) is what the 1×1 fallback bounds are
// built from.
DesktopScript standardDesktop() {
  DesktopScript script;
  script.accessibilityTrusted = true;
  script.listenAccess = ListenAccess::granted;
  script.eventTapAvailable = true;
  script.applications = {
      application(kEditor, "com.apple.TextEdit", "TextEdit", selection(5, Rect{10, 20, 30, 12})),
      application(kBrowser, "com.google.Chrome", "Google Chrome", std::nullopt),
      application(kSafari, "com.apple.Safari", "Safari", std::nullopt),
      application(kPlain, std::nullopt, std::nullopt, std::nullopt),
  };
  script.screens = {Rect{0, 0, 1440, 900}};
  script.mouse = Point{100, 300};
  return script;
}

// The key names match the "bounds" object of a selection_detected event.
json boundsJson(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// The detector over a scripted desktop, on a loop whose clock only moves when told.
class Rig {
 public:
  // Members initialize in declaration order, so flags, now_ and wallMs_ exist before loop_ reads
  // the clock and before detector_ is given flags. front overrides the script's frontmost pid, and
  // nullopt means nothing is frontmost.
  explicit Rig(DesktopScript script = standardDesktop(), std::optional<std::int32_t> front = kEditor)
      : loop_([this] { return now_; }), desktop_(loop_, withFront(std::move(script), front)),
        detector_(loop_, desktop_.platform(), flags, browserBundleIDs(), io()) {}

  // Public so tests can change watch, heuristic and probe switches after construction; the tests
  // expect the detector to act on the changed values.
  ContextFlags flags;

  SelectionDetector& detector() { return detector_; }
  ScriptedDesktop& desktop() { return desktop_; }

  // Runs what is due now.
  void settle() { loop_.runReady(); }
  // Both clocks move by the same step, so loop timers and event timestamps stay in step. For
  // example, advance(150ms) after a selection change made now runs the 150 ms debounce.
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    wallMs_ += by.count();
    loop_.runReady();
  }

  // A live listen-only tap that hands its events to the detector.
  void installTap() {
    // The callback reads tap_ only when an event arrives, after this assignment has finished, so
    // the detector is handed the tap created here. The mask limits events to the gesture kinds the
    // detector handles.
    tap_ = desktop_.createListenOnlyTap(kSelectionGestureEventMask,
                                        [this](const TapEvent& event) { detector_.eventTapCallback(event, tap_.get()); });
    ASSERT_TRUE(tap_);
    ASSERT_TRUE(tap_->addToMainLoop());
    // Tests inject events only after the tap is attached and enabled here.
    tap_->setEnabled(true);
  }
  // settle() after each injected event runs whatever the detector does synchronously or schedules
  // for the current time before the next step starts. clickState carries the click count and flags
  // carries modifier bits.
  void tapEvent(std::uint32_t type, Point at = {}, std::int64_t clickState = 0, std::uint64_t flags = 0) {
    TapEvent event;
    event.type = type;
    event.location = at;
    event.clickState = clickState;
    event.flags = flags;
    desktop_.injectTapEvent(event);
    settle();
  }
  // Down and up share one click state, and the distance between the two points decides drag versus
  // click in MouseTable.
  void click(Point down, Point up, std::int64_t clickState) {
    tapEvent(tap_event::leftMouseDown, down, clickState);
    tapEvent(tap_event::leftMouseUp, up, clickState);
  }

  // Swapping in an empty vector means each check sees only what happened since the previous take.
  std::vector<json> takeEvents() { return std::exchange(events_, {}); }
  std::vector<std::string> takeDebug() { return std::exchange(debug_, {}); }

 private:
  // Only frontmostPid is replaced; the rest of the script is kept.
  static DesktopScript withFront(DesktopScript script, std::optional<std::int32_t> front) {
    script.frontmostPid = front;
    return script;
  }
  // emit sends each event through the helper encoding and JSON parsing, so tests compare what
  // would actually be written. A "ts" field must equal the rig's wall clock and is then erased, so
  // expected events carry no timestamp.
  DetectorIo io() {
    DetectorIo io;
    io.emit = [this](const helpers::HelperEvent& event) {
      auto line = helpers::encodeHelperEvent(event);
      // ASSERT_TRUE here returns only from the lambda: the failure is recorded and that event is
      // not stored.
      ASSERT_TRUE(line);
      auto parsed = json::parse(*line);
      if (parsed.contains("ts")) {
        EXPECT_EQ(parsed["ts"], wallMs_);
        parsed.erase("ts");
      }
      events_.push_back(parsed);
    };
    io.debugLog = [this](std::string_view text) { debug_.emplace_back(text); };
    // The detector's wall time is the same clock the ts check uses, so cooldowns measured through
    // nowMs move only when advance is called.
    io.nowMs = [this] { return wallMs_; };
    return io;
  }

  // Starts at the clock's epoch; advance is the only thing that moves it.
  helpers::MainLoop::Clock::time_point now_{};
  // A fixed starting wall time, so every ts value a test sees is predictable.
  std::int64_t wallMs_ = 1'700'000'000'000;
  helpers::MainLoop loop_;
  ScriptedDesktop desktop_;
  SelectionDetector detector_;
  // Empty until installTap; owned by the rig so the tap stays alive for the whole test.
  std::unique_ptr<EventTap> tap_;
  std::vector<json> events_;
  std::vector<std::string> debug_;
};

// Builds the expected selection_detected event. bounds is added only when given. A null bundle
// leaves out both bundleId and appName (nothing frontmost), while "" keeps both as empty strings
// (an application without them).
json detected(bool has, bool editable, std::optional<json> bounds, const char* bundle = "com.apple.TextEdit",
              const char* name = "TextEdit") {
  json event = {{"type", "selection_detected"}, {"hasSelection", has}, {"isEditable", editable}};
  if (bounds) event["bounds"] = *bounds;
  if (bundle) {
    event["bundleId"] = bundle;
    event["appName"] = name;
  }
  return event;
}

// ---- Accessibility queries --------------------------------------------------------------------

TEST(SelectionDetection, QueryTable) {
  // Each case varies the editor's focused element and whether any screen exists, and states the
  // outcome as one comparable string.
  struct Case {
    const char* name;
    std::optional<ScriptedElement> focused;
    bool screen;
    std::string expected;  // "unavailable", "notSelected editable=<b>", "selected <x>:<y>:<w>:<h> editable=<b>"
  };
  // Has no selected range but a settable value, so it reads as editable with nothing selected.
  ScriptedElement noRange;
  noRange.valueSettable = true;
  // Flipping uses the 900-point screen height: 900 − 20 − 12 = 868. Unreadable bounds, or bounds
  // with zero width or height, fall back to a 1×1 rect at the mouse, flipped the same way: 900 −
  // 300 − 1 = 599. With no screen, nothing is flipped, so 10:20 and 100:300 pass through
  // unchanged.
  const std::vector<Case> cases = {
      {"no focused element", std::nullopt, true, "unavailable"},
      {"no range, settable", noRange, true, "notSelected editable=true"},
      {"length 0", selection(0, Rect{10, 20, 30, 12}), true, "notSelected editable=false"},
      {"negative length", selection(-1, Rect{10, 20, 30, 12}, true), true, "notSelected editable=true"},
      {"selected, flipped", selection(5, Rect{10, 20, 30, 12}, true), true, "selected 10:868:30:12 editable=true"},
      {"unreadable bounds", selection(5, std::nullopt), true, "selected 100:599:1:1 editable=false"},
      {"empty width", selection(5, Rect{10, 20, 0, 12}), true, "selected 100:599:1:1 editable=false"},
      {"empty height", selection(5, Rect{10, 20, 30, 0}), true, "selected 100:599:1:1 editable=false"},
      {"no screen", selection(5, Rect{10, 20, 30, 12}), false, "selected 10:20:30:12 editable=false"},
      {"no screen, mouse", selection(1, std::nullopt), false, "selected 100:300:1:1 editable=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = standardDesktop();
    // Index 0 of standardDesktop's applications is kEditor, so only the editor's focus changes.
    script.applications[0].focused = c.focused;
    // Clearing the screens is what turns off the y flip.
    if (!c.screen) script.screens.clear();
    Rig rig(script);
    // The query runs straight against the editor's application element, without going through the
    // observer.
    const auto result = rig.detector().tryAXDetection(rig.desktop().applicationElement(kEditor));
    std::string text;
    // The result holds one alternative at a time, so text is set once. An alternative not handled
    // here leaves text empty, and the comparison then fails.
    if (std::holds_alternative<AXUnavailable>(result)) text = "unavailable";
    if (const auto* n = std::get_if<AXNotSelected>(&result)) {
      text = std::string("notSelected editable=") + (n->isEditable ? "true" : "false");
    }
    if (const auto* s = std::get_if<AXSelected>(&result)) {
      text = "selected " + shortestDouble(s->bounds.x) + ":" + shortestDouble(s->bounds.y) + ":" +
             shortestDouble(s->bounds.width) + ":" + shortestDouble(s->bounds.height) +
             " editable=" + (s->isEditable ? "true" : "false");
    }
    EXPECT_EQ(text, c.expected);
    // examineApplication reports what the query found, and nothing when no element is focused.
    rig.detector().examineApplication(kEditor);
    // examineApplication emits one event for both the selected and the not-selected outcomes.
    EXPECT_EQ(rig.takeEvents().size(), c.expected == "unavailable" ? 0u : 1u);
  }
}

// Examining the editor twice issues its two enhancement writes only once, the browser gets its own
// pair, and axEnhancedPids ends up holding both pids.
TEST(SelectionDetection, EnhancementsAreSwitchedOnOncePerProcess) {
  Rig rig;
  rig.detector().examineApplication(kEditor);
  rig.detector().examineApplication(kEditor);
  rig.detector().examineApplication(kBrowser);
  std::vector<std::string> sets;
  for (const auto& call : rig.desktop().calls()) {
    // rfind starting at position 0 works as a prefix test.
    if (call.rfind("setAttributeValue", 0) == 0) sets.push_back(call);
  }
  EXPECT_EQ(sets, (std::vector<std::string>{
                      "setAttributeValue 501:0 AXManualAccessibility", "setAttributeValue 501:0 AXEnhancedUserInterface",
                      "setAttributeValue 502:0 AXManualAccessibility", "setAttributeValue 502:0 AXEnhancedUserInterface"}));
  EXPECT_EQ(rig.detector().axEnhancedPids(), (std::set<std::int32_t>{kEditor, kBrowser}));
}

// ---- reporting --------------------------------------------------------------------------------

TEST(SelectionReporting, RepeatsAreDroppedAndEveryDifferenceIsReported) {
  Rig rig;
  auto& d = rig.detector();
  const Rect b{1, 2, 3, 4};
  // The first report is emitted. The second has the same key (bundle, hasSelection, isEditable,
  // bounds) and is dropped.
  d.reportDetection(true, b, false);
  d.reportDetection(true, b, false);  // same key
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(true, false, boundsJson(1, 2, 3, 4))}));
  // The key joins bundle id, hasSelection, isEditable and x:y:width:height with '|'.
  EXPECT_EQ(d.lastEmissionKey(), std::optional<std::string>("com.apple.TextEdit|true|false|1:2:3:4"));
  EXPECT_TRUE(d.lastEmittedHasSelection());

  // Any change in a bound, even a height from 4 to 4.5, makes a new key. Missing bounds appear in
  // the key as nil.
  d.reportDetection(true, Rect{1, 2, 3, 4.5}, false);  // bounds changed
  d.reportDetection(true, std::nullopt, false);        // bounds gone
  EXPECT_EQ(rig.takeEvents().size(), 2u);
  EXPECT_EQ(d.lastEmissionKey(), std::optional<std::string>("com.apple.TextEdit|true|false|nil"));

  // The detector needs settle() to see Chrome as frontmost. The selection state is unchanged, but
  // the bundle in the key differs, so the event is emitted.
  rig.desktop().activate(kBrowser);
  rig.settle();
  d.reportDetection(true, std::nullopt, false);  // another frontmost bundle
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(true, false, std::nullopt, "com.google.Chrome", "Google Chrome")}));

  // Shortest round-trip text of the doubles in the key.
  d.reportDetection(false, Rect{0.1, 1e21, 1.0 / 3, -0.0}, true);
  EXPECT_EQ(d.lastEmissionKey(),
            std::optional<std::string>("com.google.Chrome|false|true|0.1:1e+21:0.3333333333333333:-0"));
  // Tracks the hasSelection of the latest emitted event, which here is false.
  EXPECT_FALSE(d.lastEmittedHasSelection());
}

TEST(SelectionReporting, ApplicationsWithoutBundleOrNothingFrontmost) {
  // With no bundle id or name, the event carries empty bundleId and appName, while the key uses
  // <unknown>.
  Rig rig(standardDesktop(), kPlain);
  rig.detector().reportDetection(false, std::nullopt, false);
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(false, false, std::nullopt, "", "")}));
  EXPECT_EQ(rig.detector().lastEmissionKey(), std::optional<std::string>("<unknown>|false|false|nil"));

  // With nothing frontmost, the event has no bundle fields at all, yet the key still reads
  // <unknown>.
  Rig none(standardDesktop(), std::nullopt);
  none.detector().reportDetection(true, Rect{1, 1, 1, 1}, false);
  EXPECT_EQ(none.takeEvents(), (std::vector<json>{detected(true, false, boundsJson(1, 1, 1, 1), nullptr)}));
  EXPECT_EQ(none.detector().lastEmissionKey(), std::optional<std::string>("<unknown>|true|false|1:1:1:1"));
}

TEST(SelectionReporting, BrowserNoticeHasACooldownPerKey) {
  Rig rig;
  const std::string message = "Enable \"Allow JavaScript from Apple Events\" in Safari.";
  // Notices cool down for 8000 ms per browser key. At 7999 ms the second "safari" notice is
  // dropped, "other" is emitted because its key is unused, and at exactly 8000 ms "safari" is
  // emitted again.
  rig.detector().emitBrowserProbePermissionNotice("safari", message);
  rig.advance(7999ms);
  rig.detector().emitBrowserProbePermissionNotice("safari", message);
  rig.detector().emitBrowserProbePermissionNotice("other", message);  // its own key
  rig.advance(1ms);
  rig.detector().emitBrowserProbePermissionNotice("safari", message);
  const json notice = {{"type", "browser_probe_permission_required"}, {"browser", "safari"}, {"message", message}};
  json other = notice;
  other["browser"] = "other";
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{notice, other, notice}));
}

// ---- the observer -----------------------------------------------------------------------------

std::vector<std::string> registrationsOf(Rig& rig) { return rig.desktop().registrations(); }

// start records the frontmost pid and registers focus changes on pid 501's element 0 and selection
// changes on its focused element 1. It then reports the editor's selection at once, with y flipped
// to 868.
TEST(SelectionObserver, StartObservesAndExaminesTheFrontmostApplication) {
  Rig rig;
  rig.detector().start();
  EXPECT_EQ(rig.detector().currentPid(), kEditor);
  EXPECT_EQ(registrationsOf(rig),
            (std::vector<std::string>{"501:0 AXFocusedUIElementChanged", "501:1 AXSelectedTextChanged"}));
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(true, false, boundsJson(10, 868, 30, 12))}));
}

TEST(SelectionObserver, ActivationMovesTheObserverOnlyWhenItMust) {
  auto script = standardDesktop();
  // Chrome gets a selection so its examination has something to report. Safari's observer creation
  // is scripted to fail.
  script.applications[1].focused = selection(3, Rect{0, 0, 50, 10});
  script.applications[2].observable = false;
  Rig rig(script);
  rig.detector().start();
  rig.takeEvents();

  // The editor's registrations are removed and Chrome's are added. Chrome's bounds flip to 900 − 0
  // − 10 = 890.
  rig.desktop().activate(kBrowser);
  rig.settle();
  EXPECT_EQ(rig.detector().currentPid(), kBrowser);
  EXPECT_EQ(registrationsOf(rig),
            (std::vector<std::string>{"502:0 AXFocusedUIElementChanged", "502:1 AXSelectedTextChanged"}));
  // The editor's deactivation is reported against the application frontmost by then.
  EXPECT_EQ(rig.takeEvents(),
            (std::vector<json>{detected(false, false, std::nullopt, "com.google.Chrome", "Google Chrome"),
                               detected(true, false, boundsJson(0, 890, 50, 10), "com.google.Chrome", "Google Chrome")}));

  // The same application again, with its observer: nothing at all.
  const auto callsBefore = rig.desktop().calls().size();
  // Re-activating the application that is already observed makes no desktop calls, so the call
  // count is unchanged.
  rig.desktop().activate(kBrowser);
  rig.settle();
  EXPECT_EQ(rig.desktop().calls().size(), callsBefore);

  // An application whose observer cannot be created: no observer, retried at its next activation.
  rig.desktop().activate(kSafari);
  rig.settle();
  EXPECT_EQ(rig.detector().currentPid(), 0);
  EXPECT_FALSE(rig.detector().hasObserver());
  EXPECT_TRUE(registrationsOf(rig).empty());
  // Two createObserver calls for Safari show the failure is not remembered and creation is tried
  // again.
  int creations = 0;
  rig.desktop().activate(kSafari);
  rig.settle();
  // The bool comparison adds 0 or 1 per recorded call.
  for (const auto& call : rig.desktop().calls()) creations += call == "createObserver 503";
  EXPECT_EQ(creations, 2);
}

TEST(SelectionObserver, FocusChangeMovesTheSelectionRegistration) {
  Rig rig;
  rig.detector().start();
  rig.takeEvents();
  rig.flags.watchEnabled = false;  // focus changes are examined whatever the flag says
  ScriptedElement field;
  field.valueSettable = true;
  // The new focused element has a settable value and no range. The selection registration moves to
  // it (element 2), and it is reported as editable with nothing selected.
  rig.desktop().changeFocus(kEditor, field);
  rig.settle();
  EXPECT_EQ(registrationsOf(rig),
            (std::vector<std::string>{"501:0 AXFocusedUIElementChanged", "501:2 AXSelectedTextChanged"}));
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(false, true, std::nullopt)}));

  // Focus moves to nothing: no registration, nothing reported.
  rig.desktop().changeFocus(kEditor, std::nullopt);
  rig.settle();
  EXPECT_EQ(registrationsOf(rig), (std::vector<std::string>{"501:0 AXFocusedUIElementChanged"}));
  EXPECT_TRUE(rig.takeEvents().empty());
}

TEST(SelectionObserver, ABurstOfSelectionChangesIsExaminedOnce150msAfterTheLast) {
  Rig rig;
  rig.detector().start();
  rig.takeEvents();
  // Changes at 0, 100 and 200 ms each restart the 150 ms wait, so none of them fires during the
  // 100 ms gaps.
  for (int i = 1; i <= 3; ++i) {
    rig.desktop().changeSelection(kEditor, selection(i, Rect{10, 20, 30.0 + i, 12}));
    rig.settle();
    if (i < 3) rig.advance(100ms);
  }
  EXPECT_TRUE(rig.takeEvents().empty());
  // This reaches 349 ms. The last change was at 200 ms, so its examination is due at 350 ms.
  rig.advance(149ms);
  EXPECT_TRUE(rig.takeEvents().empty());
  rig.advance(1ms);
  // Only the final state is reported: width 30 + 3 = 33, at the flipped y of 868.
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(true, false, boundsJson(10, 868, 33, 12))}));
  // The burst leads to a single examination, with no later repeat.
  rig.advance(1000ms);
  EXPECT_TRUE(rig.takeEvents().empty());

  // With watchEnabled false selection changes are not examined, but a refresh still is.
  rig.flags.watchEnabled = false;
  rig.desktop().changeSelection(kEditor, selection(0, std::nullopt));
  rig.advance(1000ms);
  EXPECT_TRUE(rig.takeEvents().empty());
  rig.detector().refresh();
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(false, false, std::nullopt)}));
}

TEST(SelectionObserver, DeactivationReportsNoSelectionThenTearsDown) {
  Rig rig;
  rig.detector().start();
  rig.takeEvents();
  // The change schedules an examination 150 ms out, which is still pending when deactivation
  // arrives.
  rig.desktop().changeSelection(kEditor, selection(2, std::nullopt));  // pending examination
  rig.settle();
  // Deactivating an application other than the observed one leaves the observer in place.
  rig.desktop().deactivate(kBrowser);  // not the observed one
  rig.settle();
  EXPECT_EQ(rig.detector().currentPid(), kEditor);
  // Deactivating the observed application reports no selection immediately, then removes its
  // registrations and clears currentPid.
  rig.desktop().deactivate(kEditor);
  rig.settle();
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{detected(false, false, std::nullopt)}));
  EXPECT_EQ(rig.detector().currentPid(), 0);
  EXPECT_TRUE(registrationsOf(rig).empty());
  rig.advance(1000ms);  // the pending examination went with the observer
  EXPECT_TRUE(rig.takeEvents().empty());
}

TEST(SelectionObserver, TeardownLeavesNoRegistration) {
  Rig rig;
  rig.detector().start();
  // Tearing down the observer and stopping workspace observation leaves no registration, and later
  // activations are not followed.
  rig.detector().teardownCurrentObserver();
  rig.detector().stopWorkspaceObservation();
  EXPECT_TRUE(registrationsOf(rig).empty());
  EXPECT_FALSE(rig.detector().hasObserver());
  rig.takeEvents();
  rig.desktop().activate(kBrowser);  // no longer watched
  rig.settle();
  EXPECT_EQ(rig.detector().currentPid(), 0);
  EXPECT_TRUE(rig.takeEvents().empty());
}

// ---- gestures ---------------------------------------------------------------------------------

// The trigger names of the detections that ran, from their first debug line (the Accessibility
// outcome, which every run that reaches an application logs).
std::vector<std::string> detectionsRun(const std::vector<std::string>& debug) {
  std::vector<std::string> out;
  for (const auto& line : debug) {
    // Only outcome lines are counted, so the later lines of the same run do not count it twice.
    if (line.rfind("Detection ", 0) == 0 && (line.find(": AX ") != std::string::npos ||
                                             line.find(": editable target") != std::string::npos)) {
      // "Detection " is 10 characters, so the text from index 10 up to the next space is the
      // trigger name; for example "Detection mouseDrag for …" gives "mouseDrag".
      out.push_back(line.substr(10, line.find(' ', 10) - 10));
    }
  }
  return out;
}

TEST(SelectionGestures, MouseTable) {
  struct Case {
    const char* name;
    Point up;
    std::int64_t clickState;
    bool selectionShown;
    std::vector<std::string> detections;
  };
  // The mouse goes down at (100, 100). Moving more than 5 points is a drag: 5.0 is not, 5.01 is,
  // and (104, 104) counts as one although neither axis alone moves more than 5. Without a drag,
  // click states 2 and 3 are double and triple clicks, while 0 and 1 trigger only when a selection
  // is shown, as a clear.
  const std::vector<Case> cases = {
      {"5.0 points is no drag", {105, 100}, 1, false, {}},
      {"5.01 points is a drag", {105.01, 100}, 2, false, {"mouseDrag"}},
      {"diagonal drag", {104, 104}, 3, false, {"mouseDrag"}},
      {"click state 0, nothing shown", {100, 100}, 0, false, {}},
      {"click state 1, nothing shown", {100, 100}, 1, false, {}},
      {"click state 0, selection shown", {100, 100}, 0, true, {"mouseClickClear"}},
      {"click state 1, selection shown", {100, 100}, 1, true, {"mouseClickClear"}},
      {"click state 2", {100, 100}, 2, false, {"doubleClick"}},
      {"click state 3", {100, 100}, 3, false, {"tripleClick"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chrome is frontmost and Accessibility finds no focused element there, so every run logs an
    // "AX unavailable" outcome line that detectionsRun can count.
    Rig rig(standardDesktop(), kBrowser);
    rig.installTap();
    // A selection is marked as shown, so a plain click counts as clearing it.
    if (c.selectionShown) rig.detector().reportDetection(true, std::nullopt, false);
    rig.click({100, 100}, c.up, c.clickState);
    // Gesture detections wait 50 ms, so advancing by exactly that lets them run.
    rig.advance(50ms);
    EXPECT_EQ(detectionsRun(rig.takeDebug()), c.detections);
  }
}

TEST(SelectionGestures, OnlyTheLastGestureWithin50msIsExamined) {
  Rig rig(standardDesktop(), kBrowser);
  rig.installTap();
  // The double click at 0 ms schedules a run at 50 ms. The triple click at 30 ms replaces it with
  // one at 80 ms.
  rig.click({100, 100}, {100, 100}, 2);
  rig.advance(30ms);
  rig.click({100, 100}, {100, 100}, 3);
  // At 79 ms only the two gesture signal lines have been logged.
  rig.advance(49ms);
  auto debug = rig.takeDebug();
  EXPECT_EQ(debug, (std::vector<std::string>{"Gesture signal: double click mouseUp", "Gesture signal: triple click mouseUp"}));
  // At 80 ms the one remaining run, for the triple click, takes place.
  rig.advance(1ms);
  EXPECT_EQ(detectionsRun(rig.takeDebug()), (std::vector<std::string>{"tripleClick"}));
}

TEST(SelectionGestures, ShiftStateMachine) {
  struct Step {
    std::uint32_t type;
    std::uint64_t flags;
  };
  // Shift going down is a flagsChanged event carrying the shift bit; shift going up is a
  // flagsChanged event with no bits.
  const auto shiftDown = Step{tap_event::flagsChanged, tap_event::shiftFlag};
  const auto shiftUp = Step{tap_event::flagsChanged, 0};
  const auto keyUp = Step{tap_event::keyUp, tap_event::shiftFlag};
  const auto keyDown = Step{tap_event::keyDown, tap_event::shiftFlag};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int detections;
  };
  // A key seen while shift is held, followed by shift going up, makes one run. Shift alone, or a
  // key seen before shift goes down, makes none. Two sequences within 50 ms are coalesced into one
  // run.
  const std::vector<Case> cases = {
      {"shift, key, shift up", {shiftDown, keyDown, keyUp, shiftUp}, 1},
      {"shift alone", {shiftDown, shiftUp}, 0},
      {"key up before shift", {keyUp, shiftDown, shiftUp}, 0},
      {"shift twice", {shiftDown, keyUp, shiftUp, shiftDown, keyUp, shiftUp}, 1},  // coalesced within 50 ms
      {"shift held through another modifier", {shiftDown, keyUp, Step{tap_event::flagsChanged, 0x120000}, shiftUp}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(standardDesktop(), kBrowser);
    rig.installTap();
    // Every step is injected at the origin with click state 0; only the type and flags differ.
    for (const auto& step : c.steps) rig.tapEvent(step.type, {}, 0, step.flags);
    rig.advance(50ms);
    const auto runs = detectionsRun(rig.takeDebug());
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(c.detections));
    for (const auto& run : runs) EXPECT_EQ(run, "shiftSelection");
  }
}

TEST(SelectionGestures, SuppressedEventsAreIgnoredButTheTapIsStillSwitchedOn) {
  Rig rig(standardDesktop(), kBrowser);
  rig.installTap();
  // Suppression is switched on after the tap is installed, so the tap itself is live.
  rig.detector().suppressEventTap = true;
  rig.click({0, 0}, {100, 100}, 1);
  rig.tapEvent(tap_event::flagsChanged, {}, 0, tap_event::shiftFlag);
  rig.tapEvent(tap_event::keyUp);
  // A timeout disable still reaches the tap callback, and the test expects the tap to be enabled
  // again even under suppression.
  rig.desktop().disableTapByTimeout();
  rig.settle();
  EXPECT_TRUE(rig.desktop().tapEnabled());
  // After 100 ms, none of the ignored click, shift or key events has logged or emitted anything.
  rig.advance(100ms);
  EXPECT_TRUE(rig.takeDebug().empty());
  EXPECT_TRUE(rig.takeEvents().empty());
}

// ---- the detection work item ------------------------------------------------------------------

TEST(SelectionDetectionWork, Table) {
  ScriptedElement editable;
  editable.valueSettable = true;
  // Builds a scripted AppleScript answer: its kind, its text, and an optional error number with a
  // description.
  const auto probe = [](ScriptOutcome::Kind kind, std::string text, std::optional<std::int64_t> number = std::nullopt,
                        std::string description = "") {
    return std::optional<ScriptOutcome>(ScriptOutcome{kind, std::move(text), number, std::move(description)});
  };
  using K = ScriptOutcome::Kind;
  // Fallback bounds are a 1×1 rect at the mouse, flipped: 900 − 300 − 1 = 599.
  const json mouse = boundsJson(100, 599, 1, 1);
  struct Case {
    const char* name;
    std::int32_t front;  // 0: nothing frontmost
    DetectionTrigger trigger;
    std::optional<ScriptedElement> focused;  // of the frontmost application
    std::optional<ScriptOutcome> answer;     // of the frontmost application's scripts
    // By default watch is on, the heuristic is off, the probe is on and no selection is shown.
    bool watch = true, heuristic = false, probeEnabled = true, selectionShown = false;
    std::vector<json> events;
    std::vector<std::string> debug;
  };
  const char* chrome = "Detection mouseDrag for com.google.Chrome";
  // With watch off, no selection is emitted and nothing is logged. Accessibility decides the
  // result when it finds a selection or an editable target. Otherwise the browser probe answers;
  // its text is read without regard to case but is not trimmed. When the probe fails, the
  // heuristic answers true at the mouse, and in these cases it does so only for a drag. A click
  // that clears a shown selection reports none.
  const std::vector<Case> cases = {
      {"watch off", kBrowser, DetectionTrigger::mouseDrag, std::nullopt, std::nullopt, false, false, true, false,
       {detected(false, false, std::nullopt, "com.google.Chrome", "Google Chrome")}, {}},
      {"no frontmost app", 0, DetectionTrigger::mouseDrag, std::nullopt, std::nullopt, true, false, true, false,
       {detected(false, false, std::nullopt, nullptr)}, {}},
      {"AX selected", kBrowser, DetectionTrigger::doubleClick, selection(4, Rect{10, 20, 30, 12}, true), std::nullopt,
       true, false, true, false,
       {detected(true, true, boundsJson(10, 868, 30, 12), "com.google.Chrome", "Google Chrome")},
       {"Detection doubleClick for com.google.Chrome: AX selected"}},
      {"editable without selection", kBrowser, DetectionTrigger::mouseDrag, editable, std::nullopt, true, false, true,
       false, {detected(false, true, std::nullopt, "com.google.Chrome", "Google Chrome")},
       {std::string(chrome) + ": editable target without selection"}},
      {"probe true", kBrowser, DetectionTrigger::mouseDrag, std::nullopt, probe(K::text, "true"), true, false, true,
       false, {detected(true, false, mouse, "com.google.Chrome", "Google Chrome")},
       {std::string(chrome) + ": AX unavailable, continuing",
        "AppleScript presence probe for com.google.Chrome: true", std::string(chrome) + ": browser probe -> true"}},
      {"probe TRUE", kBrowser, DetectionTrigger::mouseDrag, selection(0, std::nullopt), probe(K::text, "TRUE"), true,
       false, true, false, {detected(true, false, mouse, "com.google.Chrome", "Google Chrome")},
       {std::string(chrome) + ": AX reported notSelected, continuing",
        "AppleScript presence probe for com.google.Chrome: true", std::string(chrome) + ": browser probe -> true"}},
      {"probe false", kBrowser, DetectionTrigger::mouseDrag, std::nullopt, probe(K::text, "False"), true, true, true,
       false, {detected(false, false, std::nullopt, "com.google.Chrome", "Google Chrome")},
       {std::string(chrome) + ": AX unavailable, continuing",
        "AppleScript presence probe for com.google.Chrome: false", std::string(chrome) + ": browser probe -> false"}},
      {"probe with a leading space", kBrowser, DetectionTrigger::mouseDrag, std::nullopt, probe(K::text, " true"),
       true, false, true, false, {},
       {std::string(chrome) + ": AX unavailable, continuing",
        "AppleScript presence probe for com.google.Chrome returned unexpected value:  true",
        std::string(chrome) + ": no probe succeeded (browserProbeEnabled=true, heuristic=false)"}},
      {"probe non-string", kBrowser, DetectionTrigger::mouseDrag, std::nullopt, probe(K::nonString, ""), true, false,
       true, false, {},
       {std::string(chrome) + ": AX unavailable, continuing",
        "AppleScript presence probe returned non-string for com.google.Chrome",
        std::string(chrome) + ": no probe succeeded (browserProbeEnabled=true, heuristic=false)"}},
      {"other error", kBrowser, DetectionTrigger::mouseDrag, std::nullopt, probe(K::error, "", 8, "not allowed"), true,
       true, true, false, {detected(true, false, mouse, "com.google.Chrome", "Google Chrome")},
       {std::string(chrome) + ": AX unavailable, continuing",
        "AppleScript presence probe failed for com.google.Chrome: not allowed",
        std::string(chrome) + ": heuristic fallback -> true"}},
      {"probe off", kBrowser, DetectionTrigger::mouseDrag, std::nullopt, probe(K::text, "true"), true, false, false,
       false, {},
       {std::string(chrome) + ": AX unavailable, continuing",
        std::string(chrome) + ": no probe succeeded (browserProbeEnabled=false, heuristic=false)"}},
      {"deselection", kPlain, DetectionTrigger::mouseClickClear, std::nullopt, std::nullopt, true, true, true, true,
       {detected(false, false, std::nullopt, "", "")},
       {"Detection mouseClickClear for <unknown>: AX unavailable, continuing",
        "Detection mouseClickClear for <unknown>: treating as deselection"}},
      {"drag, heuristic on, not a browser", kPlain, DetectionTrigger::mouseDrag, std::nullopt, probe(K::text, "true"),
       true, true, true, false, {detected(true, false, mouse, "", "")},
       {"Detection mouseDrag for <unknown>: AX unavailable, continuing",
        "Detection mouseDrag for <unknown>: heuristic fallback -> true"}},
      {"drag, heuristic off", kPlain, DetectionTrigger::mouseDrag, std::nullopt, std::nullopt, true, false, true,
       false, {},
       {"Detection mouseDrag for <unknown>: AX unavailable, continuing",
        "Detection mouseDrag for <unknown>: no probe succeeded (browserProbeEnabled=true, heuristic=false)"}},
      {"double click, heuristic on", kPlain, DetectionTrigger::doubleClick, std::nullopt, std::nullopt, true, true,
       true, false, {},
       {"Detection doubleClick for <unknown>: AX unavailable, continuing",
        "Detection doubleClick for <unknown>: no probe succeeded (browserProbeEnabled=true, heuristic=true)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = standardDesktop();
    // Only the frontmost application gets the case's focus and script answer. A front of 0 matches
    // no pid, so every application keeps its defaults.
    for (auto& app : script.applications) {
      if (app.app.pid == c.front) {
        app.focused = c.focused;
        app.appleScript = c.answer;
      }
    }
    Rig rig(script, c.front == 0 ? std::nullopt : std::optional<std::int32_t>(c.front));
    rig.flags.watchEnabled = c.watch;
    // The heuristic fallback is switched by eventTapEnabled.
    rig.flags.eventTapEnabled = c.heuristic;
    rig.flags.browserProbeEnabled = c.probeEnabled;
    // A shown selection is set up through a real report, whose event and log lines are then
    // discarded.
    if (c.selectionShown) {
      rig.detector().reportDetection(true, Rect{1, 1, 1, 1}, false);
      rig.takeEvents();
      rig.takeDebug();
    }
    rig.detector().runDetection(c.trigger);
    std::vector<std::string> debug;
    // "Emit detection" lines are dropped, so the expected debug lists only the decision steps.
    for (auto& line : rig.takeDebug()) {
      if (line.rfind("Emit detection", 0) != 0) debug.push_back(line);
    }
    EXPECT_EQ(rig.takeEvents(), c.events);
    EXPECT_EQ(debug, c.debug);
  }
}

TEST(SelectionDetectionWork, SafariError8GivesOneNoticePerCooldown) {
  auto script = standardDesktop();
  // Safari's probe fails with error number 8, which turns into the permission notice.
  script.applications[2].appleScript = ScriptOutcome{ScriptOutcome::Kind::error, "", 8, "JavaScript not allowed"};
  Rig rig(script, kSafari);
  const json notice = {{"type", "browser_probe_permission_required"},
                       {"browser", "safari"},
                       {"message", "Enable \"Allow JavaScript from Apple Events\" in Safari."}};
  // The first run emits only the notice, with no selection event.
  rig.detector().runDetection(DetectionTrigger::doubleClick);
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{notice}));
  // 7999 ms later the notice is still cooling down. After 1 ms more, it is emitted again.
  rig.advance(7999ms);
  rig.detector().runDetection(DetectionTrigger::doubleClick);
  EXPECT_TRUE(rig.takeEvents().empty());
  rig.advance(1ms);
  rig.detector().runDetection(DetectionTrigger::doubleClick);
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{notice}));
  // All three runs log the failure, including the run whose notice was held back.
  const auto debug = rig.takeDebug();
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "AppleScript presence probe failed for com.apple.Safari: JavaScript not allowed"),
            3);
  // The probe is Safari's own script.
  const std::string expected =
      "  tell application \"Safari\"\n    tell front window\n      do JavaScript \"String(window.getSelection && "
      "window.getSelection().toString().length > 0)\" in current tab\n    end tell\n  end tell";
  // The first script run is Safari's probe, which names the application rather than a bundle id.
  ASSERT_FALSE(rig.desktop().scriptsRun().empty());
  EXPECT_EQ(rig.desktop().scriptsRun().front(), expected);
}

TEST(SelectionDetectionWork, ProbeScriptLengths) {
  EXPECT_EQ(presenceProbeScript("com.apple.Safari").size(), 185u);
  // Safari Technology Preview gets the same script as Safari.
  EXPECT_EQ(presenceProbeScript("com.apple.SafariTechnologyPreview"), presenceProbeScript("com.apple.Safari"));
  const std::string chrome = presenceProbeScript("com.google.Chrome");
  // Chrome's script is a fixed 161 characters plus its bundle id, which is written into the
  // opening tell line.
  EXPECT_EQ(chrome.size(), 161u + std::string("com.google.Chrome").size());
  EXPECT_EQ(chrome.rfind("  tell application id \"com.google.Chrome\"\n", 0), 0u);
  // The script ends with the 'l' of "end tell", with no line feed after it.
  EXPECT_EQ(chrome.back(), 'l');  // no line feed after "end tell"
}

}  // namespace
}  // namespace ring::textsel
