/*
 * Tests the shared desktop fixture reader, the control-line reader and ScriptedDesktop's tap
 * playback. parseDesktopFixture turns a JSON text into typed permissions, a frontmost pid, file
 * paths and application entries, and it keeps both the whole document and each raw entry. Absent
 * keys take the FixtureDefaults passed in, and a refusal comes back as an error naming the key
 * path. loadDesktopFixture reads the same format from a file, and fixtureErrorLine formats a
 * refusal for output. parseHappening reads one control line into a kind and a tap event, which
 * ScriptedDesktop.play then delivers to an active tap whose verdicts go to the effects log.
 */
#include "helpers/shared/desktop/fixture.h"

#include <cstdio>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/shared/desktop/scripted_desktop.h"

namespace ring::desktop {
namespace {

TEST(SharedDesktopFixture, ReadsTheCommonPartAndKeepsTheRest) {
  // inputMonitoring is read into listenAccess, eventTap into eventTapAvailable and frontmost into
  // frontmostPid. Unknown keys such as extra and screens are kept rather than refused.
  auto fixture = parseDesktopFixture(R"({
    "accessibilityTrusted": false, "inputMonitoring": "unknown", "inputMonitoringAfterRequest": "granted",
    "eventTap": true, "frontmost": 502, "controlPipe": "/tmp/control", "effectsLog": "/tmp/effects",
    "applications": [{"pid": 501}, {"pid": 502, "bundleId": "com.apple.TextEdit", "name": "TextEdit", "extra": 1}],
    "screens": []})");
  ASSERT_TRUE(fixture) << fixture.error();
  EXPECT_FALSE(fixture->accessibilityTrusted);
  EXPECT_EQ(fixture->listenAccess, ListenAccess::unknown);
  EXPECT_EQ(fixture->listenAccessAfterRequest, ListenAccess::granted);
  EXPECT_TRUE(fixture->eventTapAvailable);
  EXPECT_EQ(fixture->frontmostPid, 502);
  EXPECT_EQ(fixture->controlPipe, "/tmp/control");
  EXPECT_EQ(fixture->effectsLog, "/tmp/effects");
  ASSERT_EQ(fixture->applications.size(), 2u);
  EXPECT_EQ(fixture->applications[1].app.bundleId, "com.apple.TextEdit");
  EXPECT_EQ(fixture->applications[1].app.localizedName, "TextEdit");
  EXPECT_EQ(fixture->applications[1].entry["extra"], 1);
  // where records the entry's position in the document, the same form that errors such as
  // "applications[0].pid: ..." use.
  EXPECT_EQ(fixture->applications[1].where, "applications[1]");
  EXPECT_TRUE(fixture->document.contains("screens"));
}

TEST(SharedDesktopFixture, AbsentKeysTakeTheProgramsDefaults) {
  struct Case {
    const char* text;
    FixtureDefaults defaults;
    bool trusted;
    ListenAccess access;
    bool tap;
  };
  // Absent keys follow the defaults. The rows also show that an absent eventTap follows listen
  // access rather than trust: a granted default gives true even with accessibilityTrusted false,
  // and inputMonitoring denied gives false.
  const Case cases[] = {
      {"{}", {false, ListenAccess::denied}, false, ListenAccess::denied, false},
      {"{}", {true, ListenAccess::granted}, true, ListenAccess::granted, true},
      {R"({"inputMonitoring":"denied"})", {true, ListenAccess::granted}, true, ListenAccess::denied, false},
      {R"({"eventTap":false})", {true, ListenAccess::granted}, true, ListenAccess::granted, false},
      {R"({"accessibilityTrusted":false})", {true, ListenAccess::granted}, false, ListenAccess::granted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fixture = parseDesktopFixture(c.text, c.defaults);
    ASSERT_TRUE(fixture) << fixture.error();
    EXPECT_EQ(fixture->accessibilityTrusted, c.trusted);
    EXPECT_EQ(fixture->listenAccess, c.access);
    EXPECT_EQ(fixture->eventTapAvailable, c.tap);
  }
  // FixtureDefaults::permissions() gives the permissions used when there is no fixture; with
  // trusted and granted as defaults, both trust and the tap come out true.
  const auto none = FixtureDefaults{true, ListenAccess::granted}.permissions();
  EXPECT_TRUE(none.accessibilityTrusted);
  EXPECT_TRUE(none.eventTapAvailable);
}

TEST(SharedDesktopFixture, RefusesBadPathsAndNumbersOutOfRange) {
  // Paths are refused when empty, when not a string, or when they contain a NUL. Process ids are
  // refused rather than narrowed: 4294967797 is 2^32 + 501, 18446744073709551615 is 2^64 − 1, and
  // −4294967295 wraps to 1 in 32 bits, which is the listed pid.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"controlPipe":""})", "controlPipe: expected a file path"},
      {R"({"controlPipe":7})", "controlPipe: expected a file path"},
      {R"({"effectsLog":"a\u0000b"})", "effectsLog: expected a file path"},
      {R"({"applications":[{"pid":4294967797}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":18446744073709551615}]})", "applications[0].pid: expected a process id"},
      {R"({"applications":[{"pid":1}],"frontmost":-4294967295})", "frontmost: expected a process id"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto fixture = parseDesktopFixture(text);
    ASSERT_FALSE(fixture);
    // Only the key path and fault must appear, so the wording around them may change.
    EXPECT_NE(fixture.error().find(fault), std::string::npos) << fixture.error();
  }
}

// Opening a FIFO that has no writer can block, so this test would hang unless the loader returns.
TEST(SharedDesktopFixture, ReadingAFifoWithoutWriterDoesNotBlock) {
  const auto path = ::testing::TempDir() + "desktop-fixture-fifo";
  // Clears any leftover from an earlier run, because mkfifo fails if the path already exists.
  std::remove(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fixture = loadDesktopFixture(path);
  ASSERT_FALSE(fixture);
  EXPECT_EQ(fixture.error(), "not valid JSON");  // read as empty
  std::remove(path.c_str());
}

TEST(SharedDesktopFixture, TheReportOfAFixtureThatCannotBeUsed) {
  // The format is the program name in brackets, then the path exactly as given (relative and with
  // spaces, unquoted), then the fault, ending in a newline.
  EXPECT_EQ(fixtureErrorLine("access-probe", "/tmp/desktop.json", "not valid JSON"),
            "[access-probe] desktop fixture /tmp/desktop.json: not valid JSON\n");
  EXPECT_EQ(fixtureErrorLine("textsel-monitor", "relative dir/d.json", "expected a JSON object"),
            "[textsel-monitor] desktop fixture relative dir/d.json: expected a JSON object\n");
}

TEST(ControlHappenings, ReadsEachKindAndRefusesTheRest) {
  struct Good {
    const char* line;
    Happening::Kind kind;
    std::uint32_t type;
    std::int64_t keyCode, autorepeat;
    std::int32_t pid;
  };
  // autorepeat defaults to 0 when absent, and a mouse event carries keyCode 0. 65535 is the
  // highest key code accepted, and 2147483647 is the largest 32-bit pid. activate has its own
  // kind, while focusChanged, selectionChanged and deactivate share the application kind.
  const Good good[] = {
      {R"({"event":"flagsChanged","keyCode":63})", Happening::Kind::tapEvent, tap_event::flagsChanged, 63, 0, 0},
      {R"({"event":"keyDown","keyCode":49,"autorepeat":1})", Happening::Kind::tapEvent, tap_event::keyDown, 49, 1, 0},
      {R"({"event":"keyDown","keyCode":0})", Happening::Kind::tapEvent, tap_event::keyDown, 0, 0, 0},
      {R"({"event":"keyUp","keyCode":65535})", Happening::Kind::tapEvent, tap_event::keyUp, 65535, 0, 0},
      {R"({"event":"leftMouseDown","x":1.5,"y":2})", Happening::Kind::tapEvent, tap_event::leftMouseDown, 0, 0, 0},
      {R"({"event":"tapDisabledByTimeout"})", Happening::Kind::tapDisabled, tap_event::tapDisabledByTimeout, 0, 0, 0},
      {R"({"event":"tapDisabledByUserInput"})", Happening::Kind::tapDisabled, tap_event::tapDisabledByUserInput, 0,
       0, 0},
      {R"({"event":"activate","pid":502})", Happening::Kind::activate, 0, 0, 0, 502},
      {R"({"event":"focusChanged","pid":501,"focused":null})", Happening::Kind::application, 0, 0, 0, 501},
      {R"({"event":"selectionChanged","pid":2147483647,"focused":{}})", Happening::Kind::application, 0, 0, 0,
       2147483647},
      {R"({"event":"deactivate","pid":7})", Happening::Kind::application, 0, 0, 0, 7},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.line);
    auto happening = parseHappening(c.line);
    ASSERT_TRUE(happening) << happening.error();
    EXPECT_EQ(happening->kind, c.kind);
    EXPECT_EQ(happening->event.type, c.type);
    EXPECT_EQ(happening->event.keyCode, c.keyCode);
    EXPECT_EQ(happening->event.autorepeat, c.autorepeat);
    EXPECT_EQ(happening->pid, c.pid);
  }
  // 65536 is one past the key-code range, and 4294967359 is 2^32 + 63, which must not wrap to 63.
  // autorepeat must be an integer, not a boolean. pid is required for both activate and
  // application events, and 0 is refused.
  const std::pair<const char*, const char*> bad[] = {
      {"[]", "expected a JSON object"},
      {R"({"keyCode":63})", "event: expected a name"},
      {R"({"event":"keyPress","keyCode":63})", "unknown happening"},
      {R"({"event":"keyDown"})", "keyCode: missing"},
      {R"({"event":"keyDown","keyCode":65536})", "keyCode: expected an integer from 0 to 65535"},
      {R"({"event":"keyUp","keyCode":-1})", "keyCode: expected an integer"},
      {R"({"event":"keyUp","keyCode":4294967359})", "keyCode: expected an integer"},
      {R"({"event":"keyDown","keyCode":49,"autorepeat":true})", "autorepeat"},
      {R"({"event":"flagsChanged","keyCode":63,"flags":-1})", "flags"},
      {R"({"event":"leftMouseDown","x":"left"})", "x: expected a number"},
      {R"({"event":"activate","pid":4294967797})", "pid: expected a process id"},
      {R"({"event":"activate"})", "pid: missing"},
      {R"({"event":"selectionChanged"})", "pid: missing"},
      {R"({"event":"focusChanged","pid":0})", "pid: expected a process id"},
  };
  for (const auto& [line, fault] : bad) {
    SCOPED_TRACE(line);
    auto happening = parseHappening(line);
    ASSERT_FALSE(happening);
    EXPECT_NE(happening.error().find(fault), std::string::npos) << happening.error();
  }
}

TEST(SharedScriptedDesktop, AnActiveTapsVerdictsGoToTheEffectsLog) {
  const auto path = ::testing::TempDir() + "desktop-effects.log";
  std::remove(path.c_str());
  helpers::MainLoop loop;
  DesktopPermissions permissions;
  permissions.eventTapAvailable = true;
  // The scripted desktop lists one application, pid 501, which is also the frontmost one.
  ScriptedDesktop desktop(loop, permissions, {{501, "com.apple.TextEdit", "TextEdit"}}, 501);
  ASSERT_EQ(desktop.openEffectsLog(path), std::nullopt);
  std::vector<std::int64_t> seen;
  auto tap = desktop.createActiveTap(0x1C00, [&](const TapEvent& event) {
    seen.push_back(event.keyCode);
    return event.keyCode == 63 ? TapVerdict::withhold : TapVerdict::pass;
  });
  ASSERT_TRUE(tap);
  tap->addToMainLoop();
  for (const char* line : {R"({"event":"flagsChanged","keyCode":63})", R"({"event":"keyDown","keyCode":49})",
                           R"({"event":"leftMouseDown"})", R"({"event":"tapDisabledByTimeout"})",
                           R"({"event":"keyUp","keyCode":49})", R"({"event":"activate","pid":9})"}) {
    // Dereferences the parse result directly, so each line here must be accepted by
    // parseHappening.
    desktop.play(*parseHappening(line));
  }
  // Work queued on the loop by play() is run here, before anything below inspects its effects.
  loop.runReady();
  // The mouse event is outside the mask, and nothing reaches the tap once it is disabled.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{63, 49, 0}));
  EXPECT_FALSE(desktop.tapEnabled());
  EXPECT_EQ(desktop.frontmostApplication(), std::nullopt);  // pid 9 is no listed application
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char buffer[1024] = {};
  const auto n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  // Logged keys appear in sorted order and autorepeat only on keyDown. The disable is logged with
  // verdict pass. The keyUp after the disable and the activate line leave no entry.
  EXPECT_EQ(std::string(buffer, n),
            "{\"keyCode\":63,\"tap\":\"flagsChanged\",\"verdict\":\"withhold\"}\n"
            "{\"autorepeat\":0,\"keyCode\":49,\"tap\":\"keyDown\",\"verdict\":\"pass\"}\n"
            "{\"tap\":\"tapDisabledByTimeout\",\"verdict\":\"pass\"}\n");
  // calls() records the platform calls in order, with the mask written in lowercase hex.
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"createActiveTap 0x1c00", "tapAddToMainLoop"}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ring::desktop
