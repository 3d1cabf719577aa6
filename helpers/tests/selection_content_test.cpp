// Selection content over the scripted desktop with a manual monotonic clock: the order in which the
// strategies are tried and cached, the synthetic copy with the pasteboard and the alert volume put
// back, the alert-volume reading, the cut of long answers and Safari's permission notice.
#include "helpers/textsel-monitor/selection_content.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/shared/utf8.h"
#include "helpers/textsel-monitor/monitor.h"
#include "helpers/textsel-monitor/scripted_desktop.h"

namespace ring::textsel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Zero stands for no frontmost application: withFront leaves the script's frontmostPid untouched
// for it, and the table's cases with kNone expect no strategy to be tried.
constexpr std::int32_t kNone = 0;
constexpr std::int32_t kTextEdit = 701;   // Accessibility has its selected text
constexpr std::int32_t kChrome = 702;     // a browser whose page script answers; its Command-C copies too
constexpr std::int32_t kBraveAx = 703;    // a browser whose selection Accessibility reads
constexpr std::int32_t kBraveDark = 704;  // the same browser where nothing works
constexpr std::int32_t kCanvas = 705;     // Command-C copies after 30 ms
constexpr std::int32_t kCanvasIdle = 706; // the same application, whose Command-C does nothing
constexpr std::int32_t kUntitled = 707;   // no bundle id; Command-C copies
constexpr std::int32_t kSafari = 708;     // JavaScript from Apple Events switched off

// Builds a focused element with the given selected text; a TextRange{0, 5} is added only when
// there is text, so the nullopt element (Chrome's) has neither text nor range.
ScriptedElement textElement(std::optional<std::string> text) {
  ScriptedElement element;
  element.selectedText = std::move(text);
  if (element.selectedText) element.selectedRange = TextRange{0, 5};
  return element;
}

// The localized name is "App " plus the pid, e.g. "App 708", which contentDesktop overrides for
// Safari; without a focused element the application has nothing for Accessibility to read.
ScriptedApplication application(std::int32_t pid, std::optional<std::string> bundle,
                                std::optional<ScriptedElement> focused = std::nullopt) {
  ScriptedApplication app;
  app.app = RunningApplication{pid, std::move(bundle), std::string("App ") + std::to_string(pid)};
  app.focused = std::move(focused);
  return app;
}

// Scripted reaction to Command-C: one pasteboard item holding the text as plain text, which
// appears delayMs milliseconds of monotonic time after the key press.
ScriptedCopy copiesText(std::string text, std::int64_t delayMs = 0) {
  return ScriptedCopy{{{kPlainTextPasteboardType, std::move(text)}}, delayMs};
}

// A script outcome of kind text, with no error number and no message.
ScriptOutcome scriptText(std::string text) { return ScriptOutcome{ScriptOutcome::Kind::text, std::move(text), {}, {}}; }
// An error outcome with the given number, or none, and a fixed message; number 8 from Safari is
// the one the notice tests look for.
ScriptOutcome scriptError(std::optional<std::int64_t> number) {
  return ScriptOutcome{ScriptOutcome::Kind::error, "", number, "script error"};
}

// The pasteboard the user had: text with HTML, an image, and an item whose only type cannot be read.
std::vector<PasteboardItem> userPasteboard() {
  // Three items; nullopt data marks a type that cannot be read. The third item has only such a
  // type, so after the restore it comes back as an empty item.
  return {
      {{kPlainTextPasteboardType, "saved words"},
       {"com.example.promised", std::nullopt},
       {"public.html", "<b>saved</b>"}},
      {{"public.png", std::string("\x89PNG\0\x01", 6)}},
      {{"com.example.promised", std::nullopt}},
  };
}
// What it holds again after a synthetic copy: the same items, without the data that could not be read.
std::vector<PasteboardItem> restoredPasteboard() {
  // The empty third item keeps the count at three, which matches the "pasteboardWrite 3" call the
  // clipboard table expects.
  return {
      {{kPlainTextPasteboardType, "saved words"}, {"public.html", "<b>saved</b>"}},
      {{"public.png", std::string("\x89PNG\0\x01", 6)}},
      {},
  };
}

// The desktop every test starts from: Accessibility trusted, listen access granted, an event tap
// available, eight applications, the user's pasteboard, an alert volume of "50\n", one 1440x900
// screen and the mouse at (100, 300).
DesktopScript contentDesktop() {
  DesktopScript script;
  script.accessibilityTrusted = true;
  script.listenAccess = ListenAccess::granted;
  script.eventTapAvailable = true;
  script.applications = {
      application(kTextEdit, "com.apple.TextEdit", textElement("hello world")),
      application(kChrome, "com.google.Chrome", textElement(std::nullopt)),
      application(kBraveAx, "com.brave.Browser", textElement("brave text")),
      application(kBraveDark, "com.brave.Browser"),
      application(kCanvas, "org.example.Canvas"),
      application(kCanvasIdle, "org.example.Canvas"),
      application(kUntitled, std::nullopt),
      application(kSafari, "com.apple.Safari"),
  };
  // Indices follow the applications list above: 1 is Chrome, 4 the canvas that copies, 6 the
  // application without a bundle id and 7 Safari.
  script.applications[1].selectionScript = scriptText("page text");
  script.applications[1].appleScript = scriptText("true");
  script.applications[1].copy = copiesText("copied in chrome");
  // The canvas copies only 30 ms after Command-C, so the strategy must wait for it; index 5, the
  // idle canvas, has no copy, and its Command-C changes nothing.
  script.applications[4].copy = copiesText("canvas text", 30);
  script.applications[6].copy = copiesText("untitled text");
  script.applications[7].app.localizedName = "Safari";  // Safari's script addresses it by name
  // Error number 8 from Safari's page script is the case that gives the permission notice; Safari
  // has no scripted copy either.
  script.applications[7].selectionScript = scriptError(8);
  script.pasteboard = userPasteboard();
  // The volume tool prints "50" and a line break and exits with status 0; the restore later uses
  // the parsed "50".
  script.osascript = ScriptedOsascript{"50\n", 0};
  script.screens = {Rect{0, 0, 1440, 900}};
  script.mouse = Point{100, 300};
  return script;
}

// The detector and the content strategies over a scripted desktop whose clocks move only when told
// (the monotonic clock also moves while the strategies sleep).
class Rig {
 public:
  // The loop reads now_ as its clock, so loop time moves only in advanceLoop. Members are built in
  // declaration order (flags, loop_, desktop_, detector_, content_) and each takes the ones before
  // it, so that order must stay. The front application is set in the script before the desktop is
  // built.
  explicit Rig(DesktopScript script = contentDesktop(), std::int32_t front = kTextEdit)
      : loop_([this] { return now_; }), desktop_(loop_, withFront(std::move(script), front)),
        detector_(loop_, desktop_.platform(), flags, browserBundleIDs(), detectorIo()),
        content_(desktop_.platform(), flags, browserBundleIDs(), detector_, contentIo()) {
    // With the manual clock, the desktop's monotonic time moves inside the strategies' sleeps
    // instead of waiting; the hook lets a test look or act in each sleep.
    desktop_.useManualClock([this] {
      if (duringSleep) duringSleep();
    });
  }

  // Tests change these after construction, e.g. browserProbeEnabled before the last request, and
  // expect the strategies to follow.
  ContextFlags flags;
  // Runs inside every sleep of the strategies.
  std::function<void()> duringSleep;

  SelectionDetector& detector() { return detector_; }
  SelectionContent& content() { return content_; }
  ScriptedDesktop& desktop() { return desktop_; }

  // Runs the loop's ready work right after the switch, so the detector has seen the new front
  // application before the next request.
  void activate(std::int32_t pid) {
    desktop_.activate(pid);
    loop_.runReady();
  }
  // Moves only loop time and runs what is now due; the wall clock given as nowMs stays put.
  void advanceLoop(std::chrono::milliseconds by) {
    now_ += by;
    loop_.runReady();
  }
  // Moves only the wall clock that stamps "ts", on which the Safari notice's cooldown is measured.
  void advanceWall(std::int64_t ms) { wallMs_ += ms; }

  // Answers one request; returns the answer (without "ts", which must be the wall clock).
  json request(const std::optional<std::string>& requestId = std::nullopt) {
    // Marks where this request's desktop calls begin, so strategyCalls and callsOfLastRequest see
    // only its calls.
    callsBefore_ = desktop_.calls().size();
    const auto before = events_.size();
    content_.answerContentRequest(requestId);
    std::vector<json> answers;
    // The same request may emit other events, such as Safari's notice; only selection_content
    // answers count, and exactly one is expected.
    for (auto i = before; i < events_.size(); ++i) {
      if (events_[i]["type"] == "selection_content") answers.push_back(events_[i]);
    }
    EXPECT_EQ(answers.size(), 1u);
    // Gives a null json when no answer came, so the caller's comparison fails without an
    // out-of-range access.
    return answers.empty() ? json() : answers.back();
  }
  // The strategies the last request tried, in order: "ax" (the focused element asked for),
  // "applescript" (a script run), "command-c" (a key press posted).
  std::vector<std::string> strategyCalls() const {
    std::vector<std::string> out;
    const auto calls = desktop_.calls();
    for (auto i = callsBefore_; i < calls.size(); ++i) {
      const auto& call = calls[i];
      // rfind with position 0 is a prefix test; only the read of the focused element marks
      // Accessibility, not the reads of its text, range and bounds that follow.
      if (call.rfind("copyAttributeValue", 0) == 0 && call.find("AXFocusedUIElement") != std::string::npos) {
        out.push_back("ax");
      } else if (call == "runScript") {
        out.push_back("applescript");
      } else if (call == "postKeyboardEvent 8 down 0x100000") {
        out.push_back("command-c");
      }
    }
    return out;
  }
  std::vector<std::string> callsOfLastRequest() const {
    const auto calls = desktop_.calls();
    // Copies the calls from the mark set by the last request to the end.
    return {calls.begin() + static_cast<std::ptrdiff_t>(callsBefore_), calls.end()};
  }
  std::vector<json> takeEvents() { return std::exchange(events_, {}); }
  std::vector<std::string> takeDebug() { return std::exchange(debug_, {}); }
  std::map<std::string, std::string> cache() const {
    std::map<std::string, std::string> out;
    // The cache is keyed by bundle id, with each strategy turned into its raw name, e.g.
    // {"com.apple.TextEdit": "ax"}.
    for (const auto& [bundle, strategy] : content_.appStrategyCache()) out[bundle] = strategyRawValue(strategy);
    return out;
  }

 private:
  static DesktopScript withFront(DesktopScript script, std::int32_t front) {
    if (front != kNone) script.frontmostPid = front;
    return script;
  }
  // Every emitted event must encode to a line; on failure the dump, with invalid UTF-8 replaced,
  // shows which event. The line's "ts" must equal the wall clock and is then dropped, so answers
  // compare without it.
  void record(const helpers::HelperEvent& event) {
    auto line = helpers::encodeHelperEvent(event);
    ASSERT_TRUE(line) << event.dump(-1, ' ', false, json::error_handler_t::replace);
    auto parsed = json::parse(*line);
    EXPECT_EQ(parsed["ts"], wallMs_);
    parsed.erase("ts");
    events_.push_back(parsed);
  }
  // Both io sets write into the same events and debug lists, so the detector's gesture events and
  // the content answers keep one order.
  DetectorIo detectorIo() {
    DetectorIo io;
    io.emit = [this](const helpers::HelperEvent& event) { record(event); };
    io.debugLog = [this](std::string_view text) { debug_.emplace_back(text); };
    io.nowMs = [this] { return wallMs_; };
    return io;
  }
  ContentIo contentIo() {
    ContentIo io;
    io.emit = [this](const helpers::HelperEvent& event) { record(event); };
    io.debugLog = [this](std::string_view text) { debug_.emplace_back(text); };
    io.nowMs = [this] { return wallMs_; };
    return io;
  }

  // Loop time starts at the clock's epoch.
  helpers::MainLoop::Clock::time_point now_{};
  // The wall clock in milliseconds, fixed until advanceWall.
  std::int64_t wallMs_ = 1'700'000'000'000;
  helpers::MainLoop loop_;
  ScriptedDesktop desktop_;
  SelectionDetector detector_;
  SelectionContent content_;
  std::vector<json> events_;
  std::vector<std::string> debug_;
  std::size_t callsBefore_ = 0;
};

// The expected answer without "ts"; strategy and requestId keys exist only when given, so an
// absent one must be missing from the real answer too, not null.
json answer(bool hasContent, const std::string& text, std::optional<std::string> strategy = std::nullopt,
            std::optional<std::string> requestId = std::nullopt) {
  json event = {{"type", "selection_content"}, {"hasContent", hasContent}, {"text", text}};
  if (strategy) event["strategy"] = *strategy;
  if (requestId) event["requestId"] = *requestId;
  return event;
}

// ---- the order of the strategies ------------------------------------------------------------

TEST(SelectionContentStrategies, StrategyTable) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> fronts;  // one request per entry, with this application frontmost
    bool browserProbe;
    std::optional<std::string> requestId;  // of the last request
    json answer;                           // to the last request
    std::vector<std::string> strategies;   // tried by the last request
    // The whole cache after the last request, keyed by bundle id.
    std::map<std::string, std::string> cache;
  };
  // Both Brave pids share one bundle id, so the dark one starts from the ax entry cached by the
  // first request, falls through to Command-C and leaves that entry as it was. An application with
  // no bundle id caches nothing.
  const Case cases[] = {
      {"Accessibility text", {kTextEdit}, true, "r-7", answer(true, "hello world", "ax", "r-7"), {"ax"},
       {{"com.apple.TextEdit", "ax"}}},
      {"a browser with ax cached tries Accessibility, AppleScript, then the clipboard",
       {kBraveAx, kBraveDark}, true, "r-2", answer(false, "", std::nullopt, "r-2"),
       {"ax", "applescript", "command-c"}, {{"com.brave.Browser", "ax"}}},
      {"a browser's page script is cached", {kChrome}, true, std::nullopt, answer(true, "page text", "applescript"),
       {"ax", "applescript"}, {{"com.google.Chrome", "applescript"}}},
      {"a cached applescript is tried first and stays cached", {kChrome, kChrome}, true, std::nullopt,
       answer(true, "page text", "applescript"), {"ax", "applescript"}, {{"com.google.Chrome", "applescript"}}},
      {"a cached applescript is not run while browser probes are off", {kChrome, kChrome}, false, std::nullopt,
       answer(true, "copied in chrome", "clipboard"), {"ax", "command-c"}, {{"com.google.Chrome", "clipboard"}}},
      {"a cached clipboard copy is tried first", {kCanvas, kCanvas}, true, std::nullopt,
       answer(true, "canvas text", "clipboard"), {"ax", "command-c"}, {{"org.example.Canvas", "clipboard"}}},
      {"a failing cached clipboard copy posts Command-C twice", {kCanvas, kCanvasIdle}, true, std::nullopt,
       answer(false, ""), {"ax", "command-c", "command-c"}, {{"org.example.Canvas", "clipboard"}}},
      {"browser probes off skip AppleScript", {kChrome}, false, std::nullopt,
       answer(true, "copied in chrome", "clipboard"), {"ax", "command-c"}, {{"com.google.Chrome", "clipboard"}}},
      {"no bundle id: the clipboard, nothing cached", {kUntitled}, true, "u",
       answer(true, "untitled text", "clipboard", "u"), {"ax", "command-c"}, {}},
      {"no frontmost application", {kNone}, true, "n", answer(false, "", std::nullopt, "n"), {}, {}},
      {"an empty requestId is echoed", {kNone}, true, "", answer(false, "", std::nullopt, ""), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case keeps cache, pasteboard and volume from leaking between cases; the first
    // front application is set before construction.
    Rig rig(contentDesktop(), c.fronts.front());
    json last;
    for (std::size_t i = 0; i < c.fronts.size(); ++i) {
      // Browser probes change only for the last request, so earlier requests can cache applescript
      // before probes are turned off.
      if (i + 1 == c.fronts.size()) rig.flags.browserProbeEnabled = c.browserProbe;
      if (i > 0) rig.activate(c.fronts[i]);
      // Only the last request carries the case's requestId; earlier ones send none.
      last = rig.request(i + 1 == c.fronts.size() ? c.requestId : std::nullopt);
    }
    EXPECT_EQ(last, c.answer);
    EXPECT_EQ(rig.strategyCalls(), c.strategies);
    EXPECT_EQ(rig.cache(), c.cache);
    // Whatever was tried, the user's pasteboard and alert volume are as they were, and the tap listens.
    if (!c.strategies.empty() && c.strategies.back() == "command-c") {
      EXPECT_EQ(rig.desktop().pasteboardContents(), restoredPasteboard());
    }
    // Whatever the case, the volume reads "50\n" again, the tap is no longer suppressed and no
    // volume is left saved.
    EXPECT_EQ(rig.desktop().alertVolume(), "50\n");
    EXPECT_FALSE(rig.detector().suppressEventTap);
    EXPECT_EQ(rig.content().savedAlertVolume(), std::nullopt);
  }
}

TEST(SelectionContentStrategies, AccessibilityAnswerAsksForTheBoundsAndSwitchesOnEnhancements) {
  Rig rig;
  rig.request("a");
  const auto calls = rig.callsOfLastRequest();
  // The two enhancement attributes are set before the focused element is read, and the bounds are
  // asked for after its text and range.
  const std::vector<std::string> expected = {
      "setAttributeValue 701:0 AXManualAccessibility",
      "setAttributeValue 701:0 AXEnhancedUserInterface",
      "copyAttributeValue 701:0 AXFocusedUIElement",
      "copyAttributeValue 701:1 AXSelectedText",
      "copyAttributeValue 701:1 AXSelectedTextRange",
      "copyParameterizedAttributeValue 701:1 AXBoundsForRange",
  };
  EXPECT_EQ(calls, expected);
  // A second request does not switch the enhancements on again.
  rig.request("b");
  // No call of the second request contains "setAttributeValue" anywhere.
  for (const auto& call : rig.callsOfLastRequest()) EXPECT_EQ(call.find("setAttributeValue"), std::string::npos);
  // One debug line per answer, naming the strategy and the requestId.
  EXPECT_EQ(rig.takeDebug(), (std::vector<std::string>{"Emit content: hasContent=true, strategy=ax, requestId=a",
                                                       "Emit content: hasContent=true, strategy=ax, requestId=b"}));
}

TEST(SelectionContentStrategies, ContentScripts) {
  // The Technology Preview bundle's script still addresses the application by the name "Safari",
  // not by its bundle id.
  const std::string safari = contentScript("com.apple.SafariTechnologyPreview");
  EXPECT_EQ(safari,
            "  tell application \"Safari\"\n"
            "    do JavaScript \"window.getSelection().toString()\" in front document\n"
            "  end tell");
  // 109 characters, the length of the script shown above: 28 for the first line, 71 for the second
  // and 10 for the third.
  EXPECT_EQ(contentScript("com.apple.Safari").size(), 109u);
  const std::string chrome = contentScript("com.google.Chrome");
  EXPECT_EQ(chrome,
            "  tell application id \"com.google.Chrome\"\n"
            "    execute front window's active tab javascript \"window.getSelection().toString()\"\n"
            "  end tell");
  // The fixed parts take 119 characters: 25 for the first line without the bundle id, 84 for the
  // second and 10 for the third, so only the bundle id adds to the length.
  EXPECT_EQ(chrome.size(), 119u + std::string("com.google.Chrome").size());

  // The page script's answer: a non-empty string is the text; anything else is nothing.
  struct Case {
    const char* name;
    std::optional<ScriptOutcome> outcome;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"text", scriptText("page text"), "page text"},
      {"empty text", scriptText(""), std::nullopt},
      {"no string value", ScriptOutcome{ScriptOutcome::Kind::nonString, "", {}, {}}, std::nullopt},
      {"error", scriptError(-1728), std::nullopt},
      {"no answer at all", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = contentDesktop();
    // Only Chrome's page-script outcome varies between cases; its plain AppleScript answer is
    // cleared.
    script.applications[1].selectionScript = c.outcome;
    script.applications[1].appleScript.reset();
    Rig rig(script, kChrome);
    // Called directly, so no Accessibility read or Command-C takes part.
    const auto result = rig.content().tryAppleScriptStrategy("com.google.Chrome");
    EXPECT_EQ(result ? std::optional<std::string>(result->text) : std::nullopt, c.text);
    if (result) {
      EXPECT_EQ(result->strategy, SelectionStrategy::appleScript);
      EXPECT_EQ(result->bounds, (Rect{100, 599, 1, 1}));
    }
    // Each case, failing or not, ran exactly one script, the Chrome page script.
    EXPECT_EQ(rig.desktop().scriptsRun(), std::vector<std::string>{chrome});
  }
}

TEST(SelectionContentStrategies, RawValues) {
  for (auto strategy : {SelectionStrategy::ax, SelectionStrategy::appleScript, SelectionStrategy::clipboardCopy}) {
    // Each strategy survives the round trip to its raw name and back.
    EXPECT_EQ(strategyFromRawValue(strategyRawValue(strategy)), strategy);
  }
  EXPECT_STREQ(strategyRawValue(SelectionStrategy::appleScript), "applescript");
  EXPECT_STREQ(strategyRawValue(SelectionStrategy::clipboardCopy), "clipboard");
  // Other spellings, an empty string and a trailing space all map to no strategy.
  for (const char* other : {"", "AX", "appleScript", "clipboardCopy", "ax "}) {
    EXPECT_EQ(strategyFromRawValue(other), std::nullopt) << other;
  }
}

// ---- the synthetic copy -------------------------------------------------------------------------

TEST(SelectionContentClipboard, ClipboardTable) {
  struct Case {
    const char* name;
    std::optional<ScriptedCopy> copy;
    std::optional<std::string> text;
    std::int64_t elapsedMs;  // monotonic time the copy took
  };
  // The strategy looks until 100 ms of monotonic time: a copy at 90 ms is read, one at 95 ms falls
  // after the last look, and a copy of non-text data ends the wait at 20 ms without text.
  const Case cases[] = {
      {"copied at once", copiesText("at once"), "at once", 0},
      {"copied within 100 ms", copiesText("late but in time", 90), "late but in time", 90},
      {"no change within 100 ms", std::nullopt, std::nullopt, 100},
      {"a change after the last look", copiesText("too late", 95), std::nullopt, 100},
      {"copied empty text", copiesText(""), std::nullopt, 0},
      {"non-text data fails at once", ScriptedCopy{{{"public.png", "\x89PNG"}}, 20}, std::nullopt, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = contentDesktop();
    script.applications[4].copy = c.copy;
    Rig rig(script, kCanvas);
    // Starts true and is and-ed in every sleep, so it stays true only if the tap was suppressed in
    // each sleep.
    bool suppressedWhilePolling = true;
    std::optional<std::string> savedWhilePolling;
    std::optional<std::string> volumeWhilePolling;
    rig.duringSleep = [&] {
      suppressedWhilePolling = suppressedWhilePolling && rig.detector().suppressEventTap;
      savedWhilePolling = rig.content().savedAlertVolume();
      volumeWhilePolling = rig.desktop().alertVolume();
    };
    const auto start = rig.desktop().nowNs();
    const auto result = rig.content().tryClipboardCopyStrategy();
    // Nanoseconds to whole milliseconds; the manual clock moves only in sleeps, so this is the
    // time slept, e.g. 90 for the late copy.
    EXPECT_EQ((rig.desktop().nowNs() - start) / 1'000'000, c.elapsedMs);
    EXPECT_EQ(result ? std::optional<std::string>(result->text) : std::nullopt, c.text);
    if (result) {
      EXPECT_EQ(result->strategy, SelectionStrategy::clipboardCopy);
      EXPECT_EQ(result->bounds, (Rect{100, 599, 1, 1}));
    }
    // Command-C went out as a key press of C with the Command flag only.
    const std::vector<desktop::KeyboardEvent> keys = {{8, true, 0x100000}, {8, false, 0x100000}};
    EXPECT_EQ(rig.desktop().postedKeys(), keys);
    // The pasteboard ends with the saved items (count, types and bytes), the tap listens again,
    // and the volume is back.
    EXPECT_EQ(rig.desktop().pasteboardContents(), restoredPasteboard());
    EXPECT_FALSE(rig.detector().suppressEventTap);
    EXPECT_EQ(rig.desktop().alertVolume(), "50\n");
    EXPECT_EQ(rig.content().savedAlertVolume(), std::nullopt);
    // Checked only when a sleep ran: during the wait the tap is suppressed, the saved volume is
    // "50" without its line break, and the tool reports 0.
    if (c.elapsedMs > 0) {
      EXPECT_TRUE(suppressedWhilePolling);
      EXPECT_EQ(savedWhilePolling, "50");
      EXPECT_EQ(volumeWhilePolling, "0\n");
    }
    // The order of the desktop calls.
    std::vector<std::string> calls;
    for (const auto& call : rig.desktop().calls()) {
      if (call.rfind("pasteboard", 0) == 0 || call.rfind("runTool", 0) == 0 || call.rfind("postKeyboard", 0) == 0) {
        calls.push_back(call);
      }
    }
    // Before the key press the pasteboard items are read, the volume is read and set to 0, and the
    // pasteboard is cleared.
    std::vector<std::string> expected = {
        "pasteboardItems",
        "runTool /usr/bin/osascript -e alert volume of (get volume settings)",
        "runTool /usr/bin/osascript -e set volume alert volume 0",
        "pasteboardClear",
        "postKeyboardEvent 8 down 0x100000",
        "postKeyboardEvent 8 up 0x100000",
    };
    // The text is read back only in the cases that ended before 100 ms.
    if (c.elapsedMs < 100) expected.push_back("pasteboardString");
    // Afterwards the pasteboard is cleared, the three saved items are written back, and the volume
    // is set to the saved 50.
    for (const char* tail :
         {"pasteboardClear", "pasteboardWrite 3", "runTool /usr/bin/osascript -e set volume alert volume 50"}) {
      expected.push_back(tail);
    }
    EXPECT_EQ(calls, expected);
  }
}

// With no saved items the pasteboard is cleared after the copy and nothing is written, so the
// copied text does not stay; that clear comes just before the volume restore.
TEST(SelectionContentClipboard, AnEmptyPasteboardIsClearedAndNotWritten) {
  auto script = contentDesktop();
  script.pasteboard.clear();
  Rig rig(script, kCanvas);
  const auto result = rig.content().tryClipboardCopyStrategy();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "canvas text");
  EXPECT_TRUE(rig.desktop().pasteboardContents().empty());
  const auto calls = rig.desktop().calls();
  EXPECT_EQ(calls.back(), "runTool /usr/bin/osascript -e set volume alert volume 50");
  EXPECT_EQ(calls[calls.size() - 2], "pasteboardClear");
}

// No key is posted, yet the pasteboard and the volume still end as they were.
TEST(SelectionContentClipboard, WithoutKeyboardEventsNothingIsPostedAndTheCopyFails) {
  auto script = contentDesktop();
  script.keyboard.eventsAvailable = false;
  Rig rig(script, kCanvas);
  EXPECT_FALSE(rig.content().tryClipboardCopyStrategy());
  EXPECT_TRUE(rig.desktop().postedKeys().empty());
  EXPECT_EQ(rig.desktop().pasteboardContents(), restoredPasteboard());
  EXPECT_EQ(rig.desktop().alertVolume(), "50\n");
}

TEST(SelectionContentClipboard, AFailedVolumeReadMutesAndRestoresNothing) {
  struct Case {
    const char* name;
    std::optional<ScriptedOsascript> tool;
  };
  // 9223372036854775808 is one past the largest signed 64-bit value, and -9223372036854775809 one
  // below the smallest.
  const Case cases[] = {
      {"the tool does not start", std::nullopt},
      {"status other than 0", ScriptedOsascript{"50\n", 1}},
      {"not a number", ScriptedOsascript{"abc\n", 0}},
      {"empty output", ScriptedOsascript{"", 0}},
      {"only white space", ScriptedOsascript{" \n\t", 0}},
      {"beyond the 64-bit range", ScriptedOsascript{"9223372036854775808\n", 0}},
      {"below the 64-bit range", ScriptedOsascript{"-9223372036854775809", 0}},
      {"a decimal fraction", ScriptedOsascript{"50.5\n", 0}},
      {"not UTF-8", ScriptedOsascript{"5\xff", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = contentDesktop();
    script.osascript = c.tool;
    Rig rig(script, kCanvas);
    // A sentinel that the hook overwrites in each sleep, so nullopt shows a sleep ran while no
    // volume was saved.
    std::optional<std::string> savedWhilePolling = "unset";
    rig.duringSleep = [&] { savedWhilePolling = rig.content().savedAlertVolume(); };
    // The copy still succeeds: an unreadable volume only skips the mute.
    EXPECT_TRUE(rig.content().tryClipboardCopyStrategy());
    EXPECT_EQ(savedWhilePolling, std::nullopt);
    std::vector<std::string> runs;
    for (const auto& call : rig.desktop().calls()) {
      if (call.rfind("runTool", 0) == 0) runs.push_back(call);
    }
    EXPECT_EQ(runs, std::vector<std::string>{"runTool /usr/bin/osascript -e alert volume of (get volume settings)"});
    // Only the one read ran, so the scripted volume is untouched; when the tool does not start it
    // stays nullopt.
    EXPECT_EQ(rig.desktop().alertVolume(), c.tool ? std::optional<std::string>(c.tool->alertVolume) : std::nullopt);
  }
}

TEST(SelectionContentClipboard, AlertVolumeReadings) {
  // White space around the number is trimmed, including a no-break space and a line separator; a
  // sign is kept as printed, and the value must fit 64 bits: 9223372036854775807 passes, one more
  // does not.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"50\n", "50"},
      {"  75 \r\n", "75"},
      {"+7", "+7"},
      {"-3", "-3"},
      {"0", "0"},
      {"\u00a0100\u2028", "100"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808\n", "-9223372036854775808"},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"\xc3", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // an Arabic-Indic digit is no decimal digit here
  };
  for (const auto& [output, volume] : cases) {
    EXPECT_EQ(parseAlertVolume(output), volume) << output;
  }
  // A volume read as 50 and a line break is restored with "set volume alert volume 50".
  auto script = contentDesktop();
  Rig rig(script, kCanvas);
  // The mute returns the volume read without its line break and leaves the tool reporting 0.
  EXPECT_EQ(rig.content().muteAlertVolume(), "50");
  EXPECT_EQ(rig.desktop().alertVolume(), "0\n");
  rig.content().restoreAlertVolume("50");
  EXPECT_EQ(rig.desktop().calls().back(), "runTool /usr/bin/osascript -e set volume alert volume 50");
  EXPECT_EQ(rig.desktop().alertVolume(), "50\n");
  // Teardown puts back only a volume that is still saved.
  rig.content().restoreSavedAlertVolume();
  EXPECT_EQ(rig.desktop().calls().back(), "runTool /usr/bin/osascript -e set volume alert volume 50");
}

TEST(SelectionContentClipboard, ATapGestureDuringTheCopyIsIgnored) {
  Rig rig(contentDesktop(), kCanvas);
  const auto drag = [&] {
    // Left mouse down at (10, 10) and up at (60, 10), a drag of 50 points.
    rig.detector().eventTapCallback(TapEvent{tap_event::leftMouseDown, {10, 10}, 1, 0, 0, 0}, nullptr);
    rig.detector().eventTapCallback(TapEvent{tap_event::leftMouseUp, {60, 10}, 1, 0, 0, 0}, nullptr);
  };
  rig.flags.eventTapEnabled = true;  // a drag would be reported by the heuristic
  int drags = 0;
  // The drag is fed only in the first sleep, while the copy has the tap suppressed; the counter
  // also counts every sleep.
  rig.duringSleep = [&] {
    if (drags++ == 0) drag();
  };
  EXPECT_TRUE(rig.content().tryClipboardCopyStrategy());
  EXPECT_EQ(drags, 3);  // the copy landed after 30 ms
  // Loop time moves 100 ms so any pending gesture work would run; no event and no debug line
  // appear.
  rig.advanceLoop(100ms);
  EXPECT_TRUE(rig.takeEvents().empty());
  EXPECT_TRUE(rig.takeDebug().empty());
  // The same drag after the copy is a gesture.
  drag();
  rig.advanceLoop(100ms);
  // Outside the copy the same drag is reported, with one debug line and one event.
  EXPECT_EQ(rig.takeDebug().front(), "Gesture signal: drag selection mouseUp");
  EXPECT_EQ(rig.takeEvents().size(), 1u);
}

// ---- the answer ------------------------------------------------------------------------------

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The 2000-character limit counts user-perceived characters: an emoji with its modifier, a letter
// with combining marks, a flag pair, a joined family and CR LF each count once, so the cut never
// splits them.
TEST(SelectionContentAnswer, LongTextIsCutAtCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string thumbs = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";                          // thumbs up, skin tone
  const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // ZWJ family
  const std::string accented = "e\xcc\x81\xcc\xa3";                                       // e + two combining marks
  const std::string flag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";                            // regional indicator pair
  // For the family case, 1999 letters and the family make 2000 characters, so only the final "b"
  // is cut.
  const Case cases[] = {
      {"2500 letters", repeat("a", 2500), repeat("a", 2000)},
      {"exactly 2000", repeat("b", 2000), repeat("b", 2000)},
      {"short", "hello", "hello"},
      {"emoji with modifiers", repeat(thumbs, 2500), repeat(thumbs, 2000)},
      {"combining marks", repeat(accented, 2001), repeat(accented, 2000)},
      {"a family at the cut", repeat("a", 1999) + family + "b", repeat("a", 1999) + family},
      {"flags", repeat(flag, 2100), repeat(flag, 2000)},
      {"CR LF is one character", repeat("\r\n", 2001), repeat("\r\n", 2000)},
      {"text that is not UTF-8 is repaired", "ok\xff\xc3", "ok\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Emitted directly, so no strategy runs; every case gets one answer with requestId "id".
    rig.content().emitContentResponse("id", c.text, SelectionStrategy::ax);
    const auto events = rig.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], answer(true, c.expected, "ax", "id"));
  }
}

TEST(SelectionContentAnswer, NoTextAndEmptyTextAnswerWithoutContent) {
  Rig rig;
  // Missing text and empty text both answer hasContent false with empty text, and an absent
  // strategy or requestId is logged as "nil".
  rig.content().emitContentResponse(std::nullopt, std::nullopt, std::nullopt);
  rig.content().emitContentResponse("e", std::string(), std::nullopt);
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{answer(false, ""), answer(false, "", std::nullopt, "e")}));
  EXPECT_EQ(rig.takeDebug(), (std::vector<std::string>{"Emit content: hasContent=false, strategy=nil, requestId=nil",
                                                       "Emit content: hasContent=false, strategy=nil, requestId=e"}));
}

TEST(SelectionContentAnswer, AnAnswerThatCannotBeWrittenBecomesOneWithoutContent) {
  Rig rig;
  // The answer comes out without content or strategy, with the requestId's bad byte replaced by
  // one replacement character.
  rig.content().emitContentResponse(std::string("bad\xff"), std::string("text"), SelectionStrategy::clipboardCopy);
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{answer(false, "", std::nullopt, "bad\xef\xbf\xbd")}));
}

// ---- Safari's permission notice -----------------------------------------------------------------

TEST(SelectionContentSafari, ErrorEightGivesOneNoticePerCooldown) {
  const json notice = {{"type", "browser_probe_permission_required"},
                       {"browser", "safari"},
                       {"message", "Enable \"Allow JavaScript from Apple Events\" in Safari."}};
  // 54 characters: 7 for "Enable ", 36 for the quoted setting and 11 for " in Safari.".
  EXPECT_EQ(notice["message"].get<std::string>().size(), 54u);
  Rig rig(contentDesktop(), kSafari);
  // Safari's Command-C copies nothing here: each request ends without content.
  EXPECT_EQ(rig.request("1"), answer(false, "", std::nullopt, "1"));
  EXPECT_EQ(rig.strategyCalls(), (std::vector<std::string>{"ax", "applescript", "command-c"}));
  // The notice comes before the answer of the same request.
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{notice, answer(false, "", std::nullopt, "1")}));
  // 7999 ms later the notice is still held back; one more millisecond, 8000 in all, lets the next
  // one out.
  rig.advanceWall(7999);
  rig.request("2");
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{answer(false, "", std::nullopt, "2")}));
  rig.advanceWall(1);
  rig.request("3");
  EXPECT_EQ(rig.takeEvents(), (std::vector<json>{notice, answer(false, "", std::nullopt, "3")}));
  // Safari's failures cache no strategy.
  EXPECT_TRUE(rig.cache().empty());
}

// Only error 8 from Safari gives the notice; another number, no number, or error 8 from Chrome
// fail the strategy without any event.
TEST(SelectionContentSafari, OnlySafarisErrorEightIsANotice) {
  struct Case {
    const char* name;
    std::int32_t pid;
    std::string bundle;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {
      {"Safari, another error", kSafari, "com.apple.Safari", -1743},
      {"Safari, no error number", kSafari, "com.apple.Safari", std::nullopt},
      {"Chrome, error 8", kChrome, "com.google.Chrome", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = contentDesktop();
    for (auto& app : script.applications) {
      // Only the case's application gets the error; the others keep their scripted outcomes.
      if (app.app.pid == c.pid) app.selectionScript = scriptError(c.number);
    }
    Rig rig(script, c.pid);
    EXPECT_FALSE(rig.content().tryAppleScriptStrategy(c.bundle));
    EXPECT_TRUE(rig.takeEvents().empty());
  }
}

}  // namespace
}  // namespace ring::textsel
