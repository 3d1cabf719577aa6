/*
 * Tests the scripted desktop of textsel-monitor: parseDesktopScript and loadDesktopScript turn a
 * JSON fixture into a DesktopScript, and ScriptedDesktop answers accessibility, activation and
 * event-tap calls from that script. The parse tests check each key's value, the defaults when a
 * key is absent, and that each malformed key is refused with an error naming its path. The desktop
 * tests hand a script and a MainLoop to ScriptedDesktop and call loop.runReady() to deliver what
 * the desktop queued, so the order between a call and its notification can be checked.
 */
#include "helpers/textsel-monitor/scripted_desktop.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ring::textsel {
namespace {

// Three applications: 501 has a focused element with a selection and is frontmost, 502 is not
// observable and has no name or focused element, 503 has an empty focused element; input
// monitoring starts denied and is granted after a request.
constexpr const char* kFixture = R"({
  "accessibilityTrusted": true,
  "inputMonitoring": "denied",
  "inputMonitoringAfterRequest": "granted",
  "eventTap": true,
  "screens": [{"x": 0, "y": 0, "width": 1440, "height": 900}],
  "mouse": {"x": 100, "y": 300},
  "frontmost": 501,
  "applications": [
    {"pid": 501, "bundleId": "com.apple.TextEdit", "name": "TextEdit",
     "focused": {"selectedRange": {"location": 3, "length": 5}, "selectedText": "hello",
                 "boundsForRange": {"x": 10, "y": 20, "width": 30, "height": 12}, "valueSettable": true}},
    {"pid": 502, "observable": false},
    {"pid": 503, "bundleId": "com.google.Chrome", "name": "Google Chrome", "focused": {}}
  ]
})";

TEST(DesktopFixture, ReadsApplicationsElementsAndPermissions) {
  auto script = parseDesktopScript(kFixture);
  ASSERT_TRUE(script) << script.error();
  EXPECT_TRUE(script->accessibilityTrusted);
  EXPECT_EQ(script->listenAccess, ListenAccess::denied);
  EXPECT_EQ(script->listenAccessAfterRequest, ListenAccess::granted);
  EXPECT_TRUE(script->eventTapAvailable);
  EXPECT_EQ(script->frontmostPid, 501);
  ASSERT_EQ(script->screens.size(), 1u);
  // Rect and Point take their fields in the fixture's order: x, y, then width and height.
  EXPECT_EQ(script->screens[0], (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(script->mouse, (Point{100, 300}));
  ASSERT_EQ(script->applications.size(), 3u);
  const auto& textEdit = script->applications[0];
  EXPECT_EQ(textEdit.app.bundleId, "com.apple.TextEdit");
  EXPECT_EQ(textEdit.app.localizedName, "TextEdit");
  ASSERT_TRUE(textEdit.focused);
  EXPECT_EQ(textEdit.focused->selectedRange, (TextRange{3, 5}));
  EXPECT_EQ(textEdit.focused->selectedText, "hello");
  EXPECT_EQ(textEdit.focused->boundsForRange, (Rect{10, 20, 30, 12}));
  EXPECT_TRUE(textEdit.focused->valueSettable);
  // Keys an application leaves out read as empty, so the bare entry has no bundle id, name or
  // focused element.
  const auto& bare = script->applications[1];
  EXPECT_FALSE(bare.app.bundleId);
  EXPECT_FALSE(bare.app.localizedName);
  EXPECT_FALSE(bare.focused);
  EXPECT_FALSE(bare.observable);
}

// With "{}" no permission is given and no frontmost pid is set; when eventTap is absent it follows
// inputMonitoring, false when denied by default and true when granted.
TEST(DesktopFixture, DefaultsGrantNothingAndTheTapFollowsListenAccess) {
  auto empty = parseDesktopScript("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->accessibilityTrusted);
  EXPECT_EQ(empty->listenAccess, ListenAccess::denied);
  EXPECT_FALSE(empty->eventTapAvailable);
  EXPECT_FALSE(empty->frontmostPid);
  auto granted = parseDesktopScript(R"({"inputMonitoring":"granted"})");
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->eventTapAvailable);
}

TEST(DesktopFixture, RejectsMalformedFixturesWithTheKeyAtFault) {
  // Each pair is a fixture and text its error must contain. A pid is taken only as a whole number
  // from 1 to 2147483647, so 2147483648, -501, 0, 501.5 and "501" all fail, as does a selection
  // location one past the largest int64.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "not valid JSON"},
      {"[]", "expected a JSON object"},
      {R"({"accessibilityTrusted":"yes"})", "fixture.accessibilityTrusted"},
      {R"({"inputMonitoring":"maybe"})", "inputMonitoring"},
      {R"({"applications":{}})", "applications"},
      {R"({"applications":[{"bundleId":"x"}]})", "applications[0].pid"},
      {R"({"applications":[{"pid":1,"focused":{"selectedRange":{"location":0}}}]})",
       "applications[0].focused.selectedRange"},
      {R"({"applications":[{"pid":1,"focused":{"boundsForRange":{"x":0}}}]})",
       "applications[0].focused.boundsForRange.y"},
      {R"({"frontmost":7})", "frontmost: no application with pid 7"},
      {R"({"screens":[{"x":0,"y":0,"width":"wide","height":1}]})", "screens[0].width"},
      {R"({"mouse":[1,2]})", "mouse"},
      // Numbers out of range are refused, never narrowed: 4294967797 would become 501.
      {R"({"applications":[{"pid":4294967797}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":2147483648}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":-501}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":0}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":501.5}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":"501"}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":501}],"frontmost":4294967797})", "frontmost: expected a process id"},
      {R"({"applications":[{"pid":1,"focused":{"selectedRange":{"location":9223372036854775808,"length":1}}}]})",
       "applications[0].focused.selectedRange"},
  };
  // find, not equality, so the message may carry more text around the key path.
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto script = parseDesktopScript(text);
    ASSERT_FALSE(script);
    EXPECT_NE(script.error().find(fault), std::string::npos) << script.error();
  }
  // A path that cannot be opened fails as well.
  EXPECT_FALSE(loadDesktopScript("/nonexistent/desktop.json"));
}

TEST(DesktopFixture, ReadsThePasteboardTheToolAndWhatCommandCDoes) {
  // Pasteboard entries give data as text or as hex digits turned into bytes; an entry with only a
  // type keeps no data, and the second item is an empty list.
  auto script = parseDesktopScript(R"({
    "pasteboard": [[{"type": "public.utf8-plain-text", "text": "saved"}, {"type": "public.png", "hex": "89504E47"},
                    {"type": "com.example.promised"}], []],
    "osascript": {"alertVolume": "50\n", "readStatus": 1},
    "keyboardEvents": false,
    "applications": [
      {"pid": 1, "copy": {"text": "copied", "delayMs": 20},
       "selectionScript": {"result": "page text"}, "appleScript": {"result": "true"}},
      {"pid": 2, "copy": {"type": "public.tiff", "hex": "4d4d"}},
      {"pid": 3, "copy": {"type": "public.rtf", "text": "{\\rtf1}", "delayMs": 60000}}
    ]
  })");
  ASSERT_TRUE(script) << script.error();
  // Each inner vector is one pasteboard item of type and data pairs; the outer vector keeps the
  // items in order.
  const std::vector<PasteboardItem> pasteboard = {
      {{"public.utf8-plain-text", "saved"}, {"public.png", "\x89PNG"}, {"com.example.promised", std::nullopt}}, {}};
  EXPECT_EQ(script->pasteboard, pasteboard);
  ASSERT_TRUE(script->osascript);
  EXPECT_EQ(script->osascript->alertVolume, "50\n");
  EXPECT_EQ(script->osascript->readStatus, 1);
  // keyboardEvents false turns off eventsAvailable but leaves postEventAccess true, so the two are
  // separate settings.
  EXPECT_FALSE(script->keyboard.eventsAvailable);
  EXPECT_TRUE(script->keyboard.postEventAccess);
  const auto& apps = script->applications;
  ASSERT_TRUE(apps[0].copy);
  EXPECT_EQ(apps[0].copy->item, (PasteboardPairs{{"public.utf8-plain-text", "copied"}}));
  EXPECT_EQ(apps[0].copy->delayMs, 20);
  ASSERT_TRUE(apps[0].selectionScript);
  EXPECT_EQ(apps[0].selectionScript->text, "page text");
  EXPECT_EQ(apps[0].appleScript->text, "true");
  EXPECT_EQ(apps[1].copy->item, (PasteboardPairs{{"public.tiff", "MM"}}));
  // delayMs is 0 when absent; 60000 is accepted here while 60001 is refused in the next test.
  EXPECT_EQ(apps[1].copy->delayMs, 0);
  EXPECT_EQ(apps[2].copy->item, (PasteboardPairs{{"public.rtf", "{\\rtf1}"}}));

  // Defaults: an empty pasteboard, no tool, keystrokes allowed, Command-C does nothing.
  auto empty = parseDesktopScript(R"({"applications":[{"pid":1}]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pasteboard.empty());
  EXPECT_FALSE(empty->osascript);
  EXPECT_TRUE(empty->keyboard.eventsAvailable);
  EXPECT_FALSE(empty->applications[0].copy);
  EXPECT_FALSE(empty->applications[0].selectionScript);
  // An empty osascript object still gives a tool, with alertVolume "75\n" and readStatus 0 as its
  // defaults.
  auto tool = parseDesktopScript(R"({"osascript":{}})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->osascript->alertVolume, "75\n");
  EXPECT_EQ(tool->osascript->readStatus, 0);
}

TEST(DesktopFixture, RejectsMalformedContentKeys) {
  // Each content key is checked on its own: hex must have an even number of hex digits, an entry
  // may not give both hex and text, readStatus fails at 256, -1 and 1.5, and delayMs fails at -1,
  // 60001 and 1e30.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pasteboard":{}})", "pasteboard: expected an array"},
      {R"({"pasteboard":[{}]})", "pasteboard[0]: expected an array"},
      {R"({"pasteboard":[[{"text":"x"}]]})", "pasteboard[0][0].type"},
      {R"({"pasteboard":[[{"type":"t","hex":"abc"}]]})", "pasteboard[0][0].hex: expected an even number"},
      {R"({"pasteboard":[[{"type":"t","hex":"zz"}]]})", "pasteboard[0][0].hex: expected a string of hex digits"},
      {R"({"pasteboard":[[{"type":"t","hex":"00","text":"x"}]]})", "pasteboard[0][0]: expected either"},
      {R"({"pasteboard":[[{"type":"t","text":1}]]})", "pasteboard[0][0].text"},
      {R"({"osascript":"yes"})", "osascript: expected an object"},
      {R"({"osascript":{"alertVolume":50}})", "osascript.alertVolume"},
      {R"({"osascript":{"readStatus":256}})", "osascript.readStatus"},
      {R"({"osascript":{"readStatus":-1}})", "osascript.readStatus"},
      {R"({"osascript":{"readStatus":1.5}})", "osascript.readStatus"},
      {R"({"keyboardEvents":"no"})", "keyboardEvents"},
      {R"({"applications":[{"pid":1,"copy":"text"}]})", "applications[0].copy: expected an object"},
      {R"({"applications":[{"pid":1,"copy":{}}]})", "applications[0].copy.text"},
      {R"({"applications":[{"pid":1,"copy":{"type":"t"}}]})", "applications[0].copy: expected text or hex"},
      {R"({"applications":[{"pid":1,"copy":{"text":"x","delayMs":-1}}]})", "applications[0].copy.delayMs"},
      {R"({"applications":[{"pid":1,"copy":{"text":"x","delayMs":60001}}]})", "applications[0].copy.delayMs"},
      {R"({"applications":[{"pid":1,"copy":{"text":"x","delayMs":1e30}}]})", "applications[0].copy.delayMs"},
      {R"({"applications":[{"pid":1,"selectionScript":{"result":5}}]})", "applications[0].selectionScript.result"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto script = parseDesktopScript(text);
    ASSERT_FALSE(script);
    EXPECT_NE(script.error().find(fault), std::string::npos) << script.error();
  }
}

// 2147483647 is kept unchanged both as a pid and as frontmost; with 2147483648 refused above, this
// fixes the upper bound.
TEST(DesktopFixture, TheLargestProcessIdIsKept) {
  auto script = parseDesktopScript(R"({"applications":[{"pid":2147483647},{"pid":1}],"frontmost":2147483647})");
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->applications[0].app.pid, 2147483647);
  EXPECT_EQ(script->applications[1].app.pid, 1);
  EXPECT_EQ(script->frontmostPid, 2147483647);
}

TEST(DesktopFixture, FilesAreReadUpToALimit) {
  // An endless file ends at the limit with a clear error instead of filling memory.
  auto endless = loadDesktopScript("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "larger than 1048576 bytes");

  const auto path = ::testing::TempDir() + "desktop-fixture-limit.json";
  // "wb" truncates, so each call replaces the file rather than adding to it; a failed ASSERT here
  // leaves only the lambda.
  const auto write = [&](const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  };
  // White space pads a valid fixture to exactly the limit, then one byte past it.
  std::string fixture = R"({"accessibilityTrusted":true})";
  fixture.resize(kMaxDesktopFixtureBytes, ' ');
  write(fixture);
  auto atLimit = loadDesktopScript(path);
  ASSERT_TRUE(atLimit) << atLimit.error();
  EXPECT_TRUE(atLimit->accessibilityTrusted);
  write(fixture + " ");
  auto overLimit = loadDesktopScript(path);
  ASSERT_FALSE(overLimit);
  EXPECT_EQ(overLimit.error(), "larger than 1048576 bytes");
  std::remove(path.c_str());

  // A directory cannot be read as a file, and the error begins with "cannot be read"; rfind at
  // position 0 checks that prefix.
  auto directory = loadDesktopScript(::testing::TempDir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().rfind("cannot be read", 0), 0u) << directory.error();
}

TEST(ScriptedDesktop, AnswersAccessibilityQueriesFromTheScript) {
  auto script = parseDesktopScript(kFixture);
  ASSERT_TRUE(script);
  helpers::MainLoop loop;
  ScriptedDesktop desktop(loop, *script);
  Accessibility& ax = desktop;
  // The application element of 501 leads to its focused element, whose selected range {3, 5} is
  // passed back as the parameter of AXBoundsForRange to get the fixture's rect.
  const auto app = ax.applicationElement(501);
  auto focused = ax.copyAttributeValue(app, "AXFocusedUIElement");
  ASSERT_TRUE(focused);
  const auto element = std::get<AXElement>(*focused);
  auto range = ax.copyAttributeValue(element, "AXSelectedTextRange");
  ASSERT_TRUE(range);
  EXPECT_EQ(std::get<TextRange>(*range), (TextRange{3, 5}));
  auto bounds = ax.copyParameterizedAttributeValue(element, "AXBoundsForRange", *range);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(std::get<Rect>(*bounds), (Rect{10, 20, 30, 12}));
  EXPECT_TRUE(ax.isAttributeSettable(element, "AXValue"));

  // An element without a selection, a process without a focused element, an unknown process.
  const auto chrome = std::get<AXElement>(*ax.copyAttributeValue(ax.applicationElement(503), "AXFocusedUIElement"));
  // A known element or process lacking the attribute gives noValue; a pid absent from the script
  // gives invalidElement.
  EXPECT_EQ(ax.copyAttributeValue(chrome, "AXSelectedTextRange").error(), AXError::noValue);
  EXPECT_FALSE(ax.isAttributeSettable(chrome, "AXValue"));
  EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(502), "AXFocusedUIElement").error(), AXError::noValue);
  EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(9), "AXFocusedUIElement").error(), AXError::invalidElement);

  // Observers: one per observable process; a second registration reports that it exists.
  EXPECT_FALSE(ax.createObserver(502, {}));
  auto observer = ax.createObserver(501, {});
  ASSERT_TRUE(observer);
  EXPECT_TRUE(ax.addNotification(*observer, element, "AXSelectedTextChanged"));
  // Registering the same notification twice, or removing it twice, is reported rather than
  // ignored, so each registration is tracked for its observer, element and name.
  EXPECT_EQ(ax.addNotification(*observer, element, "AXSelectedTextChanged").error(),
            AXError::notificationAlreadyRegistered);
  EXPECT_TRUE(ax.removeNotification(*observer, element, "AXSelectedTextChanged"));
  EXPECT_EQ(ax.removeNotification(*observer, element, "AXSelectedTextChanged").error(),
            AXError::notificationNotRegistered);
}

TEST(ScriptedDesktop, WithoutTrustEveryQueryIsRefused) {
  auto script = parseDesktopScript(kFixture);
  ASSERT_TRUE(script);
  // Trust is cleared after parsing, so the same process that answers in the test above is now
  // refused with apiDisabled.
  script->accessibilityTrusted = false;
  helpers::MainLoop loop;
  ScriptedDesktop desktop(loop, *script);
  EXPECT_FALSE(desktop.isProcessTrusted());
  EXPECT_EQ(desktop.copyAttributeValue(desktop.applicationElement(501), "AXFocusedUIElement").error(),
            AXError::apiDisabled);
  EXPECT_EQ(desktop.createObserver(501, {}).error(), AXError::apiDisabled);
}

TEST(ScriptedDesktop, ActivationNotifiesOnTheMainLoop) {
  auto script = parseDesktopScript(kFixture);
  ASSERT_TRUE(script);
  helpers::MainLoop loop;
  ScriptedDesktop desktop(loop, *script);
  std::vector<std::string> seen;
  desktop.addActivationObserver([&](const auto& app) { seen.push_back("activate " + std::to_string(app->pid)); });
  const auto deactivation =
      desktop.addDeactivationObserver([&](const auto& app) { seen.push_back("deactivate " + std::to_string(app->pid)); });
  // activate only queues; runReady delivers the old frontmost's deactivation first and the new
  // one's activation second.
  desktop.activate(503);
  EXPECT_TRUE(seen.empty());  // delivered by the loop, not inline
  loop.runReady();
  EXPECT_EQ(seen, (std::vector<std::string>{"deactivate 501", "activate 503"}));
  EXPECT_EQ(desktop.frontmostApplication()->bundleId, "com.google.Chrome");
  desktop.removeObserver(deactivation);
  // With the deactivation observer removed, leaving 503 is not seen, so only "activate 501" is
  // added and seen grows to three.
  desktop.activate(501);
  loop.runReady();
  EXPECT_EQ(seen.back(), "activate 501");
  EXPECT_EQ(seen.size(), 3u);
}

// Builds a TapEvent with only its type set, every other field left at its default.
TapEvent eventOf(std::uint32_t type) {
  TapEvent event;
  event.type = type;
  return event;
}

// A tap receives events only once it is on the loop and only while enabled when the loop delivers:
// the leftMouseDown injected before addToMainLoop never arrives, so flagsChanged is the only event
// seen.
TEST(ScriptedDesktop, TapEventsReachOnlyAnEnabledTapOnTheLoop) {
  DesktopScript script;
  script.eventTapAvailable = true;
  helpers::MainLoop loop;
  ScriptedDesktop desktop(loop, script);
  std::vector<std::uint32_t> seen;
  auto tap = desktop.createListenOnlyTap(0x1806, [&](const TapEvent& e) { seen.push_back(e.type); });
  ASSERT_TRUE(tap);
  EXPECT_FALSE(desktop.createListenOnlyTap(0x1806, {}));  // one tap at a time
  desktop.injectTapEvent(eventOf(tap_event::leftMouseDown));
  loop.runReady();
  EXPECT_TRUE(seen.empty());  // not on the loop yet
  tap->addToMainLoop();
  desktop.injectTapEvent(eventOf(tap_event::leftMouseUp));
  // leftMouseUp was injected while the tap was enabled, yet it is dropped, because the tap is
  // disabled by the time runReady delivers it.
  tap->setEnabled(false);
  desktop.injectTapEvent(eventOf(tap_event::keyUp));
  loop.runReady();
  EXPECT_TRUE(seen.empty());  // disabled by the time the loop delivers
  tap->setEnabled(true);
  desktop.injectTapEvent(eventOf(tap_event::flagsChanged));
  loop.runReady();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{tap_event::flagsChanged}));
  // Destroying the tap frees the single slot, so a new tap can be created.
  tap.reset();
  EXPECT_TRUE(desktop.createListenOnlyTap(0x1806, {}));  // the first one is gone
}

}  // namespace
}  // namespace ring::textsel
