/*
 * Tests hotkey-tap running over a scripted desktop: how the permission checks at startup decide
 * the lines written and the exit status, how each command changes the engine, and how a disabled
 * tap is handled. The Harness builds a ScriptedDesktop and a HotkeyTap on one loop and records
 * every line the program writes. A test either runs the program on its own thread with earlyLines
 * ending in a shutdown, or starts it on another thread and drives it with send, key and fn. In
 * that case sync and onLoop run code on the loop thread so the engine is only read there, and take
 * returns only the lines written since the previous call.
 */
#include "helpers/hotkey-tap/hotkey_tap.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/shared/desktop/scripted_desktop.h"
#include "helpers/tests/program_harness.h"

namespace ring::hotkey {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using desktop::ListenAccess;
using K = ActivationShortcutKey;

// A status line such as {"type":"status","state":"ready"}.
json status(const char* state) { return {{"type", "status"}, {"state", state}}; }

// The message is looked up by kind; map::at throws for an unknown kind, so a misspelt kind makes
// the test fail instead of comparing against an empty message.
json permissionError(const std::string& kind) {
  static const std::map<std::string, std::string> messages = {
      {"input_monitoring", "Input Monitoring permission is required to capture the global activation shortcut."},
      {"accessibility", "Accessibility permission is required to capture the activation shortcut globally."},
      {"event_tap", "Unable to create event tap. Grant Accessibility permission and restart the app."},
  };
  return {{"type", "permission_error"}, {"kind", kind}, {"message", messages.at(kind)}};
}

// afterRequest is the listen access the scripted desktop reports once access has been requested;
// it is left empty unless a case passes one.
desktop::DesktopPermissions permissions(bool trusted, ListenAccess access, bool tap,
                                        std::optional<ListenAccess> afterRequest = std::nullopt) {
  desktop::DesktopPermissions p;
  p.accessibilityTrusted = trusted;
  p.listenAccess = access;
  p.listenAccessAfterRequest = afterRequest;
  p.eventTapAvailable = tap;
  return p;
}

// hotkey-tap over a scripted desktop, with its standard streams and signals captured in memory.
class Harness : public helpers::testing::ProgramHarness {
 public:
  // One application with pid 501 is listed and made frontmost, which is where the appName and
  // bundleId of fn_down come from. desktop_ fills all four platform roles, and it must be built
  // before tap_, which the member order guarantees.
  explicit Harness(desktop::DesktopPermissions p)
      : desktop_(loop_, p, {{501, "com.apple.TextEdit", "TextEdit"}}, 501),
        tap_(loop_, HotkeyPlatform{desktop_, desktop_, desktop_, desktop_}, io()) {}

  // The program may still be running on the thread that start() began, so it is stopped and joined
  // before tap_ and desktop_ are destroyed.
  ~Harness() { stopAndJoin(); }

  // Runs the program on the calling thread and returns its exit status; used together with
  // earlyLines so that the run ends by itself.
  int runHere() { return tap_.run(); }

  // Tests that call start() usually call take() next, to drop the starting and ready lines.
  void start() { startOn([this] { return tap_.run(); }, status("ready")); }

  // A key event from the desktop, then a wait until the loop has handled it.
  void key(std::uint32_t type, std::int64_t code, std::int64_t autorepeat = 0) {
    desktop::TapEvent event;
    event.type = type;
    event.keyCode = code;
    event.autorepeat = autorepeat;
    desktop_.injectTapEvent(event);
    sync();
  }
  // One flagsChanged event with key code 63, which these tests treat as pressing Fn.
  void fn() { key(key_event::flagsChanged, 63); }

  // Runs `check` on the main loop once everything posted before it has run.
  template <class F>
  auto onLoop(F check) {
    // The posted lambda holds task by reference. That stays valid because result.get() blocks
    // until the task has run, even after wait_for times out and only records a failure.
    std::packaged_task<decltype(check())()> task(check);
    auto result = task.get_future();
    loop_.post([&task] { task(); });
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    return result.get();
  }
  void sync() {
    onLoop([] { return 0; });
  }

  // The lines written since the last call.
  std::vector<json> take() {
    // events_ is filled from the program's side while tests read it, so it is read under the lock.
    // taken_ marks the first line not yet returned; with five lines recorded and taken_ at 3, two
    // lines are returned and taken_ becomes 5.
    std::lock_guard lock(mutex_);
    std::vector<json> out(events_.begin() + static_cast<std::ptrdiff_t>(taken_), events_.end());
    taken_ = events_.size();
    return out;
  }
  std::vector<std::string> takeTypes() {
    std::vector<std::string> types;
    for (const auto& e : take()) types.push_back(e.at("type").get<std::string>());
    return types;
  }

  desktop::ScriptedDesktop& desktop() { return desktop_; }
  HotkeyTap& program() { return tap_; }

 private:
  // The reader is handed to the harness, so sent lines reach the program. No signal handler is
  // installed, and the timestamp is fixed so emitted lines compare exactly.
  HotkeyIo io() {
    HotkeyIo io;
    io.emit = [this](const helpers::HelperEvent& event) { record(event); };
    io.startReader = [this](helpers::LineHandler handler) { startReader(std::move(handler)); };
    io.installSigterm = [](helpers::MainLoop&) {};
    io.timestampMs = [] { return std::int64_t{1'700'000'000'000}; };
    return io;
  }

  desktop::ScriptedDesktop desktop_;
  std::size_t taken_ = 0;
  HotkeyTap tap_;  // last: built over everything above
};

// Each case gives the desktop calls in order. Listen access is requested only when it was not
// granted at first, and a tap is always attempted. Without a tap the program checks access again
// and, when access is granted, whether the process is trusted. The exit status is 4 for input
// monitoring, 2 for accessibility, 3 for no event tap and 0 on success.
TEST(HotkeyTapStartup, PermissionsDecideTheLinesAndTheExitStatus) {
  const auto G = ListenAccess::granted;
  const auto D = ListenAccess::denied;
  const auto U = ListenAccess::unknown;
  const std::string tap = "createActiveTap 0x1c00";
  struct Case {
    const char* name;
    desktop::DesktopPermissions permissions;
    std::vector<json> lines;
    int exitStatus;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"listen access denied, trusted", permissions(true, D, false), {status("starting"), permissionError("input_monitoring")},
       4, {"checkListenEventAccess", "requestListenEventAccess", tap, "checkListenEventAccess"}},
      {"listen access unknown, not trusted", permissions(false, U, false),
       {status("starting"), permissionError("input_monitoring")}, 4,
       {"checkListenEventAccess", "requestListenEventAccess", tap, "checkListenEventAccess"}},
      {"listen access granted, not trusted", permissions(false, G, false),
       {status("starting"), permissionError("accessibility")}, 2,
       {"checkListenEventAccess", tap, "checkListenEventAccess", "isProcessTrusted"}},
      {"listen access granted on request, not trusted", permissions(false, D, false, G),
       {status("starting"), permissionError("accessibility")}, 2,
       {"checkListenEventAccess", "requestListenEventAccess", tap, "checkListenEventAccess", "isProcessTrusted"}},
      {"granted and trusted, but no tap", permissions(true, G, false),
       {status("starting"), permissionError("event_tap")}, 3,
       {"checkListenEventAccess", tap, "checkListenEventAccess", "isProcessTrusted"}},
      {"granted, trusted and a tap", permissions(true, G, true), {status("starting"), status("ready")}, 0,
       {"checkListenEventAccess", tap, "tapAddToMainLoop", "tapEnable"}},
      {"a tap although listen access is denied", permissions(false, D, true), {status("starting"), status("ready")}, 0,
       {"checkListenEventAccess", "requestListenEventAccess", tap, "tapAddToMainLoop", "tapEnable"}},
  };
  // A fresh harness per case, so calls() and events() hold only that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.permissions);
    h.earlyLines = {R"({"type":"shutdown"})"};  // stops the program as soon as its loop would run
    EXPECT_EQ(h.runHere(), c.exitStatus);
    auto expected = c.lines;
    // The stopped line is only expected after a successful start, because only then does the loop
    // run and see the shutdown.
    if (c.exitStatus == 0) expected.push_back(status("stopped"));
    EXPECT_EQ(h.events(), expected);
    // The tap is released at the end without being disabled or taken off the loop first.
    EXPECT_EQ(h.desktop().calls(), c.calls);
    EXPECT_FALSE(h.program().hasEventTap());
  }
}

// In the first block the capture and set_context lines around the shutdown write nothing, so only
// the three status lines appear.
TEST(HotkeyTapCommands, ShutdownBeforeAndAfterReady) {
  {
    SCOPED_TRACE("before ready, among other commands");
    Harness h(permissions(true, ListenAccess::granted, true));
    h.earlyLines = {R"({"type":"begin_shortcut_capture"})", R"({"type":"shutdown"})",
                    R"({"type":"set_context","shortcutEnabled":false})"};
    EXPECT_EQ(h.runHere(), 0);
    EXPECT_EQ(h.events(), (std::vector<json>{status("starting"), status("ready"), status("stopped")}));
  }
  {
    SCOPED_TRACE("after ready");
    Harness h(permissions(true, ListenAccess::granted, true));
    h.start();
    h.send(R"({"type":"shutdown"})");
    EXPECT_EQ(h.waitForExit(), 0);
    EXPECT_EQ(h.events().back(), status("stopped"));
    // starting, ready and stopped.
    EXPECT_EQ(h.events().size(), 3u);
  }
}

// The non-list fields of the context, gathered so that a whole row compares with the defaulted ==.
struct ContextView {
  bool sessionActive, assistantShortcutEnabled, allowSpaceToggle, swallowSpace, shortcutEnabled;
  FnInterceptionMode mode;
  bool operator==(const ContextView&) const = default;
};

ContextView viewOf(const ListenerContext& c) {
  return {c.sessionActive, c.assistantShortcutEnabled, c.allowSpaceToggle, c.swallowSpace, c.shortcutEnabled,
          c.fnInterceptionMode};
}

// Each row builds on the state left by the previous one. The first row shows the defaults, and the
// wrong-typed values in the third row leave every field as it was. The mode names must match
// exactly: a different case or a trailing space is ignored, while other fields in the same line
// still apply. Unknown fields such as keys are ignored.
TEST(HotkeyTapCommands, SetContextStoresOnlyValuesOfTheRightType) {
  using M = FnInterceptionMode;
  struct Case {
    const char* line;
    ContextView after;
  };
  // Applied one after another to the same program.
  const Case cases[] = {
      {R"({"type":"set_context"})", {false, true, false, false, true, M::off}},
      {R"({"type":"set_context","sessionActive":true,"assistantShortcutEnabled":false,"allowSpaceToggle":true,)"
       R"("swallowSpace":true,"shortcutEnabled":false,"fnInterceptionMode":"pure_fn_only"})",
       {true, false, true, true, false, M::pureFnOnly}},
      {R"({"type":"set_context","sessionActive":"false","assistantShortcutEnabled":1,"allowSpaceToggle":null,)"
       R"("swallowSpace":[false],"shortcutEnabled":"true","fnInterceptionMode":true})",
       {true, false, true, true, false, M::pureFnOnly}},
      {R"({"type":"set_context","fnInterceptionMode":"Aggressive_All_Fn"})", {true, false, true, true, false, M::pureFnOnly}},
      {R"({"type":"set_context","fnInterceptionMode":"aggressive_all_fn ","shortcutEnabled":true})",
       {true, false, true, true, true, M::pureFnOnly}},
      {R"({"type":"set_context","fnInterceptionMode":"aggressive_all_fn","assistantShortcutEnabled":true})",
       {true, true, true, true, true, M::aggressiveAllFn}},
      {R"({"type":"set_context","fnInterceptionMode":"off","sessionActive":false,"keys":["space"]})",
       {false, true, true, true, true, M::off}},
  };
  Harness h(permissions(true, ListenAccess::granted, true));
  h.start();
  h.take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    h.send(c.line);
    EXPECT_EQ(h.onLoop([&] { return viewOf(h.program().engine().context()); }), c.after);
    // The shortcut lists are untouched.
    EXPECT_EQ(h.onLoop([&] { return h.program().engine().context().activationShortcut; }),
              (std::vector<ActivationShortcutKey>{K::fn}));
  }
  // set_context never writes a line, in any of these rows.
  EXPECT_TRUE(h.take().empty());
}

// The rejected lines include an unknown key, an empty list, no list, a string instead of a list, a
// non-string entry, a key name in the wrong case and a command name in the wrong case. The default
// assistant shortcut is fn plus space.
TEST(HotkeyTapCommands, ShortcutListsAreReplacedOnlyByValidKeys) {
  Harness h(permissions(true, ListenAccess::granted, true));
  h.start();
  h.fn();  // Fn held: the activation shortcut is down
  EXPECT_EQ(h.takeTypes(), (std::vector<std::string>{"status", "status", "fn_down"}));
  // Ignored: nothing changes, nothing is reset, nothing is written.
  for (const char* line : {R"({"type":"set_activation_shortcut","keys":["fn","caps_lock"]})",
                           R"({"type":"set_activation_shortcut","keys":[]})",
                           R"({"type":"set_activation_shortcut"})",
                           R"({"type":"set_activation_shortcut","keys":"fn"})",
                           R"({"type":"set_activation_shortcut","keys":["fn",63]})",
                           R"({"type":"set_assistant_shortcut","keys":["Space"]})",
                           R"({"type":"Set_activation_shortcut","keys":["space"]})"}) {
    SCOPED_TRACE(line);
    h.send(line);
    // The held shortcut stays down, so a rejected line does not reset the tracking.
    EXPECT_TRUE(h.onLoop([&] { return h.program().engine().shortcutActive(); }));
    EXPECT_EQ(h.onLoop([&] { return h.program().engine().context().activationShortcut; }),
              (std::vector<ActivationShortcutKey>{K::fn}));
    EXPECT_EQ(h.onLoop([&] { return h.program().engine().context().assistantShortcut; }),
              (std::vector<ActivationShortcutKey>{K::fn, K::space}));
  }
  EXPECT_TRUE(h.take().empty());
  // Repeats collapse and the order of the input does not matter; the reset writes fn_up.
  h.send(R"({"type":"set_activation_shortcut","keys":["space","fn","fn"]})");
  EXPECT_EQ(h.onLoop([&] { return h.program().engine().context().activationShortcut; }),
            (std::vector<ActivationShortcutKey>{K::fn, K::space}));
  EXPECT_EQ(h.takeTypes(), (std::vector<std::string>{"fn_up"}));
  // The stored order is left_shift, right_command, key_k, digit_0, whatever order the input uses.
  h.send(R"({"type":"set_assistant_shortcut","keys":["key_k","right_command","left_shift","digit_0"]})");
  EXPECT_EQ(h.onLoop([&] { return h.program().engine().context().assistantShortcut; }),
            (std::vector<ActivationShortcutKey>{K::leftShift, K::rightCommand, K::keyK, K::digit0}));
  EXPECT_TRUE(h.take().empty());  // nothing was held any more
}

// The capture records Left Command and K and writes them once, when the last key is released, in
// the engine's key order.
TEST(HotkeyTapCommands, CaptureCommands) {
  Harness h(permissions(true, ListenAccess::granted, true));
  h.start();
  h.take();
  // Begin with the shortcut held: fn_up first, then the capture runs.
  h.fn();
  h.send(R"({"type":"begin_shortcut_capture"})");
  h.sync();
  EXPECT_EQ(h.takeTypes(), (std::vector<std::string>{"fn_down", "fn_up"}));
  h.key(key_event::flagsChanged, 55);  // Left Command
  h.key(key_event::keyDown, 40);       // K
  h.key(key_event::keyUp, 40);
  h.key(key_event::flagsChanged, 55);
  const auto captured = h.take();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], (json{{"type", "shortcut_captured"}, {"keys", {"left_command", "key_k"}}}));
  // The capture changes no shortcut.
  EXPECT_EQ(h.onLoop([&] { return h.program().engine().context().activationShortcut; }),
            (std::vector<ActivationShortcutKey>{K::fn}));

  // Cancel while a shortcut is held: silent, and the tracking is cleared.
  h.fn();
  EXPECT_EQ(h.takeTypes(), (std::vector<std::string>{"fn_down"}));
  h.send(R"({"type":"begin_shortcut_capture"})");
  h.send(R"({"type":"cancel_shortcut_capture"})");
  h.sync();
  EXPECT_EQ(h.takeTypes(), (std::vector<std::string>{"fn_up"}));  // from the begin, none from the cancel
  h.fn();
  EXPECT_EQ(h.takeTypes(), (std::vector<std::string>{"fn_down"}));
  // Even with no capture running, the cancel clears the held state without writing fn_up, as the
  // two checks below show.
  h.send(R"({"type":"cancel_shortcut_capture"})");  // no capture running
  h.sync();
  EXPECT_TRUE(h.take().empty());
  EXPECT_FALSE(h.onLoop([&] { return h.program().engine().shortcutActive(); }));
  EXPECT_FALSE(h.onLoop([&] { return h.program().engine().isCapturingShortcut(); }));
}

// After a timeout disables the tap, the program writes tap_disabled once and does not enable it
// again. The two later Fn events write nothing, and only changing the shortcut resets the held Fn,
// which writes fn_up.
TEST(HotkeyTapTap, ADisabledTapStaysOff) {
  Harness h(permissions(true, ListenAccess::granted, true));
  h.start();
  h.take();
  h.fn();
  h.desktop().disableTap(key_event::tapDisabledByTimeout);
  h.sync();
  EXPECT_FALSE(h.desktop().tapEnabled());
  h.fn();
  h.fn();
  h.send(R"({"type":"set_activation_shortcut","keys":["left_shift"]})");
  h.sync();
  const auto lines = h.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["type"], "fn_down");
  EXPECT_EQ(lines[0]["appName"], "TextEdit");
  EXPECT_EQ(lines[0]["bundleId"], "com.apple.TextEdit");
  EXPECT_EQ(lines[1], status("tap_disabled"));
  // Later key events reach nothing; the held state stayed as it was until the reset.
  EXPECT_EQ(lines[2]["type"], "fn_up");
  EXPECT_FALSE(h.desktop().tapEnabled());
}

// Malformed JSON, non-objects, a non-string or missing type, unknown or wrongly cased commands and
// truncated lines are all dropped: none of them writes a line or stops the loop.
TEST(HotkeyTapCommands, IgnoredLinesProduceNothing) {
  Harness h(permissions(true, ListenAccess::granted, true));
  h.start();
  h.take();
  for (const char* line : {"[1,2]", "42", R"("shutdown")", R"({"type":1})", R"({"type":["shutdown"]})",
                           R"({"kind":"shutdown"})", R"({"type":"unknown_command"})", R"({"type":"shutdown)",
                           R"({"type":"Shutdown"})", R"({"type":"set_context",)"}) {
    h.send(line);
  }
  h.sync();
  EXPECT_TRUE(h.take().empty());
  EXPECT_FALSE(h.loop().stopRequested());
}

}  // namespace
}  // namespace ring::hotkey
