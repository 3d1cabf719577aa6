/*
 * Tests drive TextselMonitor over a ScriptedDesktop through Harness, which keeps emitted events,
 * debug lines, input lines and the SIGTERM hook in memory. Start-up tests call run() on the test
 * thread with a shutdown queued in earlyLines, so run() returns as soon as start-up is done. Other
 * tests start the program on its own thread until "ready", send command lines, and use sync() as a
 * barrier before they check. Permission cases compare both the emitted JSON lines and the order of
 * platform calls that the scripted desktop records.
 */
#include "helpers/textsel-monitor/monitor.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/tests/program_harness.h"
#include "helpers/textsel-monitor/scripted_desktop.h"

namespace ring::textsel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Expected events are compared with JSON equality, so these keys must match what
// TextselMonitor::emitStatus writes.
json status(const char* state) { return {{"type", "status"}, {"state", state}}; }

// The texts must equal those in TextselMonitor::run(); at() throws on an unknown kind, so a
// mistyped kind fails the test instead of expecting an empty message.
json permissionError(const std::string& kind) {
  static const std::map<std::string, std::string> messages = {
      {"accessibility", "Accessibility permission is required to watch text selection."},
      {"input_monitoring", "Input Monitoring permission is required to observe selection gestures."},
      {"event_tap", "Unable to create event tap. Restart the app to retry."},
  };
  return {{"type", "permission_error"}, {"kind", kind}, {"message", messages.at(kind)}};
}

// The monitor over a scripted desktop, with its standard streams, environment and signals
// captured in memory.
class Harness : public helpers::testing::ProgramHarness {
 public:
  // desktop_ is declared before monitor_, so monitor_ is built over a desktop that already exists;
  // io() only captures this, and its hooks read the members when they are called.
  explicit Harness(DesktopScript script, std::optional<std::string> debugEnv = std::nullopt)
      : desktop_(loop_, std::move(script)), debugEnv_(std::move(debugEnv)), monitor_(loop_, desktop_.platform(), io()) {}

  // Runs before the members are destroyed, so a program thread started by start() is stopped
  // before monitor_ and desktop_ go away.
  ~Harness() { stopAndJoin(); }

  // Deliver a SIGTERM right after the handler is installed (before "ready" and the main loop).
  bool sigtermAtInstall = false;

  // Runs the program on the calling thread; start-up tests queue a shutdown in earlyLines so this
  // returns once the loop would run.
  int runHere() { return monitor_.run(); }

  // Runs the program on its own thread (the main thread of the process) until "ready".
  void start() { startOn([this] { return monitor_.run(); }, status("ready")); }

  // Sends a content request as a marker and waits for its answer: everything the lines before
  // it produced has then been written.
  void sync() {
    // Each call uses a new id, e.g. "sync-2" on the second call, so the wait cannot match an
    // earlier sync answer.
    const std::string id = "sync-" + std::to_string(++syncCount_);
    send(json{{"type", "get_selection_content"}, {"requestId", id}}.dump());
    // Requests are read in order and the answer is posted to the main loop, so when it is the last
    // event, work from earlier lines is done.
    ASSERT_TRUE(waitFor([&] {
      return !events_.empty() && events_.back().value("requestId", "") == id;
    }));
  }

  // Events without the sync answers.
  std::vector<json> eventsWithoutSync() {
    std::vector<json> out;
    for (auto& e : events()) {
      // value() defaults to "" for events without a requestId; rfind at position 0 is a prefix
      // test, so only answers whose id starts with "sync-" are dropped.
      if (e.value("requestId", "").rfind("sync-", 0) != 0) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> debugLines() {
    // The lock is needed because writeDebug appends from the program's threads while the test
    // reads.
    std::lock_guard lock(mutex_);
    return debug_;
  }
  // Number of events written when the SIGTERM hook ran; empty when run() never reached it.
  std::optional<std::size_t> eventsAtSigtermInstall() const { return eventsAtSigtermInstall_; }

  ScriptedDesktop& desktop() { return desktop_; }
  TextselMonitor& monitor() { return monitor_; }

 private:
  // Routes every process hook into the harness instead of the real streams, environment and
  // signals.
  MonitorIo io() {
    MonitorIo io;
    io.emit = [this](const helpers::HelperEvent& event) { record(event); };
    io.writeDebug = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      debug_.emplace_back(text);
      cv_.notify_all();
    };
    io.startReader = [this](helpers::LineHandler handler) { startReader(std::move(handler)); };
    // Records how many events came before the hook, so a test can check that it runs just before
    // "ready".
    io.installSigterm = [this](helpers::MainLoop& loop) {
      {
        std::lock_guard lock(mutex_);
        eventsAtSigtermInstall_ = events_.size();
      }
      // The stop comes before loop_.run(), so this checks that the loop keeps a stop requested
      // before it starts.
      if (sigtermAtInstall) loop.stop();  // what the handler does when the signal arrives
    };
    // Only the debug variable has a value, namely debugEnv_; every other name reads as unset.
    io.environment = [this](const char* name) -> std::optional<std::string> {
      return std::string(name) == "VANTREL_SELECTION_DEBUG" ? debugEnv_ : std::nullopt;
    };
    return io;
  }

  ScriptedDesktop desktop_;
  std::optional<std::string> debugEnv_;
  std::vector<std::string> debug_;
  std::optional<std::size_t> eventsAtSigtermInstall_;
  int syncCount_ = 0;
  TextselMonitor monitor_;  // last: built over everything above
};

DesktopScript desktopWith(bool trusted, ListenAccess access, bool tap,
                          std::optional<ListenAccess> afterRequest = std::nullopt) {
  DesktopScript script;
  script.accessibilityTrusted = trusted;
  script.listenAccess = access;
  script.listenAccessAfterRequest = afterRequest;
  script.eventTapAvailable = tap;
  return script;
}

// startupCalls is compared with the first calls the desktop logs, so later teardown calls do not
// matter.
struct PermissionCase {
  const char* name;
  DesktopScript script;
  std::vector<json> lines;  // up to the end of start-up, "ready" included when reached
  int exitStatus;
  std::vector<std::string> startupCalls;
};

TEST(TextselMonitorStartup, PermissionsDecideTheLinesAndTheExitStatus) {
  const auto G = ListenAccess::granted;
  const auto D = ListenAccess::denied;
  const auto U = ListenAccess::unknown;
  // The desktop logs the mask with the call; this must equal kSelectionGestureEventMask as written
  // by the monitor.
  const std::string tapCall = "createListenOnlyTap 0x1806";
  // requestListenEventAccess shows up only when the first check is not granted, and the final
  // checkListenEventAccess only when no tap exists, because run() uses it to choose the error
  // kind. Exit 2 needs both failures: trust alone or a tap alone still reaches "ready".
  const PermissionCase cases[] = {
      {"nothing granted",
       desktopWith(false, D, false),
       {status("starting"), permissionError("accessibility"), permissionError("input_monitoring")},
       2,
       {"checkListenEventAccess", "requestListenEventAccess", "isProcessTrusted", tapCall, "checkListenEventAccess"}},
      {"listen access unknown",
       desktopWith(false, U, false),
       {status("starting"), permissionError("accessibility"), permissionError("input_monitoring")},
       2,
       {"checkListenEventAccess", "requestListenEventAccess", "isProcessTrusted", tapCall, "checkListenEventAccess"}},
      {"granted but no tap",
       desktopWith(false, G, false),
       {status("starting"), permissionError("accessibility"), permissionError("event_tap")},
       2,
       {"checkListenEventAccess", "isProcessTrusted", tapCall, "checkListenEventAccess"}},
      {"granted on request but no tap",
       desktopWith(false, D, false, G),
       {status("starting"), permissionError("accessibility"), permissionError("event_tap")},
       2,
       {"checkListenEventAccess", "requestListenEventAccess", "isProcessTrusted", tapCall, "checkListenEventAccess"}},
      {"trusted without tap",
       desktopWith(true, D, false),
       {status("starting"), permissionError("input_monitoring"), status("ready")},
       0,
       {"checkListenEventAccess", "requestListenEventAccess", "isProcessTrusted", "addActivationObserver",
        "addDeactivationObserver", tapCall, "checkListenEventAccess"}},
      {"tap without trust",
       desktopWith(false, G, true),
       {status("starting"), permissionError("accessibility"), status("ready")},
       0,
       {"checkListenEventAccess", "isProcessTrusted", tapCall, "tapAddToMainLoop", "tapEnable"}},
      {"trusted and tap",
       desktopWith(true, G, true),
       {status("starting"), status("ready")},
       0,
       {"checkListenEventAccess", "isProcessTrusted", "addActivationObserver", "addDeactivationObserver", tapCall,
        "tapAddToMainLoop", "tapEnable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.script);
    // Queued before the loop runs, so the loop stops at once and start-up is all that is seen.
    h.earlyLines = {R"({"type":"shutdown"})"};  // stops the program as soon as its loop would run
    EXPECT_EQ(h.runHere(), c.exitStatus);
    auto expected = c.lines;
    // "stopped" is written by teardown, which only the paths reaching the loop run.
    if (c.exitStatus == 0) expected.push_back(status("stopped"));
    EXPECT_EQ(h.events(), expected);
    auto calls = h.desktop().calls();
    // Cuts off teardown calls. For example "trusted and tap" keeps 7 calls and drops tapDisable;
    // if fewer calls were made, resize keeps them all and the compare fails.
    calls.resize(std::min(calls.size(), c.startupCalls.size()));
    EXPECT_EQ(calls, c.startupCalls);
    // The SIGTERM handler comes just before "ready", never on the early exit.
    if (c.exitStatus == 0) {
      // c.lines ends with "ready", which is written after the hook. For "trusted and tap" that
      // gives 2 - 1 = 1 event, "starting", at install.
      EXPECT_EQ(h.eventsAtSigtermInstall(), c.lines.size() - 1);
    } else {
      EXPECT_EQ(h.eventsAtSigtermInstall(), std::nullopt);
    }
  }
}

struct StopCase {
  const char* name;
  std::vector<std::string> earlyLines;
  bool sigtermAtInstall;
};

// A stop that arrives before loop_.run() must still end the run with the normal three statuses. In
// the second case no answer for "late" appears, so a request read after the shutdown is not
// answered.
TEST(TextselMonitorStartup, AStopBeforeTheLoopRunsIsNotLost) {
  const StopCase cases[] = {
      {"shutdown before ready", {R"({"type":"shutdown"})"}, false},
      {"shutdown among other early commands",
       {R"({"type":"set_context","watchEnabled":false})", R"({"type":"shutdown"})",
        R"({"type":"get_selection_content","requestId":"late"})"},
       false},
      {"SIGTERM before the loop runs", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(desktopWith(true, ListenAccess::granted, true));
    h.earlyLines = c.earlyLines;
    h.sigtermAtInstall = c.sigtermAtInstall;
    EXPECT_EQ(h.runHere(), 0);
    EXPECT_EQ(h.events(), (std::vector<json>{status("starting"), status("ready"), status("stopped")}));
  }
}

// Both ways must end with the same last two desktop calls and no tap left on the monitor.
TEST(TextselMonitorTeardown, ShutdownAndSigtermTearDownTheSameWay) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "shutdown");
    Harness h(desktopWith(true, ListenAccess::granted, true));
    h.start();
    EXPECT_TRUE(h.desktop().tapEnabled());
    EXPECT_TRUE(h.desktop().tapOnMainLoop());
    if (bySignal) {
      h.loop().stop();  // the handler's only effect
    } else {
      h.send(R"({"type":"shutdown"})");
    }
    EXPECT_EQ(h.waitForExit(), 0);
    EXPECT_EQ(h.events().back(), status("stopped"));
    // Exactly starting, ready and stopped: no extra events from teardown.
    EXPECT_EQ(h.events().size(), 3u);
    EXPECT_FALSE(h.desktop().tapOnMainLoop());
    const auto calls = h.desktop().calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "tapDisable");
    EXPECT_EQ(calls.back(), "tapRemoveFromMainLoop");
    EXPECT_FALSE(h.monitor().hasEventTap());
  }
}

// Start values are watch true, heuristic false, probe true. Non-boolean values in the third line
// and the unknown key in the fifth leave the flags as they were. "heuristic" in the debug text is
// the eventTapEnabled flag.
TEST(TextselMonitorCommands, SetContextStoresOnlyBooleans) {
  struct Case {
    const char* line;
    bool watch, heuristic, probe;
  };
  // Applied one after another to the same program.
  const Case cases[] = {
      {R"({"type":"set_context"})", true, false, true},
      {R"({"type":"set_context","watchEnabled":false,"eventTapEnabled":true,"browserProbeEnabled":false})", false,
       true, false},
      {R"({"type":"set_context","watchEnabled":"true","eventTapEnabled":1,"browserProbeEnabled":null})", false, true,
       false},
      {R"({"type":"set_context","browserProbeEnabled":true})", false, true, true},
      {R"({"type":"set_context","watchEnabled":true,"eventTapEnabled":false,"other":true})", true, false, true},
  };
  // Debug value "1" turns logging on, so each set_context writes one debug line.
  Harness h(desktopWith(true, ListenAccess::granted, true), "1");
  h.start();
  std::vector<std::string> expectedDebug;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    h.send(c.line);
    EXPECT_EQ(h.monitor().watchEnabled(), c.watch);
    EXPECT_EQ(h.monitor().eventTapEnabled(), c.heuristic);
    EXPECT_EQ(h.monitor().browserProbeEnabled(), c.probe);
    expectedDebug.push_back(std::string("[textsel-monitor] Context updated: watchEnabled=") +
                            (c.watch ? "true" : "false") + ", heuristic=" + (c.heuristic ? "true" : "false") +
                            ", browserProbe=" + (c.probe ? "true" : "false") + "\n");
  }
  EXPECT_EQ(h.debugLines(), expectedDebug);
  h.sync();
  // set_context writes nothing on standard output.
  EXPECT_EQ(h.eventsWithoutSync(), (std::vector<json>{status("starting"), status("ready")}));
}

// A string id is echoed, even an empty one, while a numeric or missing id gives an answer without
// requestId.
TEST(TextselMonitorCommands, EveryContentRequestGetsOneAnswer) {
  Harness h(desktopWith(true, ListenAccess::granted, true));
  h.start();
  h.send(R"({"type":"get_selection_content","requestId":"r-1"})");
  h.send(R"({"type":"get_selection_content","requestId":7})");
  h.send(R"({"type":"get_selection_content"})");
  h.send(R"({"type":"get_selection_content","requestId":""})");
  h.sync();
  auto answers = h.eventsWithoutSync();
  // Two statuses plus one answer for each of the four requests.
  ASSERT_EQ(answers.size(), 6u);
  answers.erase(answers.begin(), answers.begin() + 2);  // starting, ready
  const std::vector<std::optional<std::string>> ids = {"r-1", std::nullopt, std::nullopt, ""};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto& answer = answers[i];
    EXPECT_EQ(answer["type"], "selection_content");
    EXPECT_EQ(answer["hasContent"], false);
    EXPECT_EQ(answer["text"], "");
    EXPECT_TRUE(answer["ts"].is_number_integer());
    // An answer without content carries no strategy key.
    EXPECT_FALSE(answer.contains("strategy"));
    if (ids[i]) {
      EXPECT_EQ(answer["requestId"], *ids[i]);
    } else {
      EXPECT_FALSE(answer.contains("requestId"));
    }
  }
}

// Covers non-object JSON, a non-string or missing type, broken JSON, an unknown type and a
// wrong-case "Shutdown"; none may stop the loop. refresh_selection_context is accepted but writes
// no event.
TEST(TextselMonitorCommands, IgnoredLinesProduceNothing) {
  Harness h(desktopWith(true, ListenAccess::granted, true), "1");
  h.start();
  for (const char* line : {"[1,2]", "42", R"("shutdown")", R"({"type":1})", R"({"type":["shutdown"]})",
                           R"({"kind":"shutdown"})", R"({"type":"unknown_command"})", R"({"type":"shutdown)",
                           R"({"type":"refresh_selection_context"})", R"({"type":"Shutdown"})"}) {
    h.send(line);
  }
  h.sync();
  EXPECT_EQ(h.eventsWithoutSync(), (std::vector<json>{status("starting"), status("ready")}));
  EXPECT_FALSE(h.loop().stopRequested());
  // The only debug lines allowed are the content logs that the sync answer writes.
  for (const auto& line : h.debugLines()) EXPECT_EQ(line.rfind("[textsel-monitor] Emit content:", 0), 0u) << line;
}

// run() compares the variable with exactly "1", so whitespace, leading zeros or words leave
// logging off.
TEST(TextselMonitorDebugLog, OnlyTheExactValueOneSwitchesItOn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},   {std::nullopt, false}, {"", false},   {"0", false},  {"01", false},
      {" 1", false}, {"1 ", false},         {"1\n", false}, {"true", false}, {"yes", false},
  };
  for (const auto& [value, enabled] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    Harness h(desktopWith(true, ListenAccess::granted, true), value);
    h.start();
    h.send(R"({"type":"set_context","watchEnabled":false})");
    h.send(R"({"type":"shutdown"})");
    EXPECT_EQ(h.waitForExit(), 0);
    EXPECT_EQ(h.monitor().debugLoggingEnabled(), enabled);
    if (enabled) {
      // Only watchEnabled changed, so heuristic and browserProbe show their start values.
      EXPECT_EQ(h.debugLines(), (std::vector<std::string>{
                                    "[textsel-monitor] Context updated: watchEnabled=false, heuristic=false, "
                                    "browserProbe=true\n"}));
    } else {
      EXPECT_TRUE(h.debugLines().empty());
    }
  }
}

// The desktop is untrusted but has a tap, so the program still reaches "ready" and its tap can be
// switched off by the scripted timeout.
TEST(TextselMonitorEventTap, ATapTheSystemSwitchesOffIsSwitchedOnAgain) {
  Harness h(desktopWith(false, ListenAccess::granted, true));
  h.start();
  h.desktop().disableTapByTimeout();
  // The sync answer is posted after the notification, so once it arrives the callback has already
  // re-enabled the tap.
  h.sync();  // the loop has handled the notification
  EXPECT_TRUE(h.desktop().tapEnabled());
  const auto calls = h.desktop().calls();
  // tapEnable as the last call shows nothing switched the tap off again afterwards.
  EXPECT_EQ(calls.back(), "tapEnable");
}

// The monitor is built but never run: the flags hold their start values from construction.
TEST(TextselMonitorState, StartValues) {
  Harness h(desktopWith(true, ListenAccess::granted, true));
  EXPECT_TRUE(h.monitor().watchEnabled());
  EXPECT_FALSE(h.monitor().eventTapEnabled());
  EXPECT_TRUE(h.monitor().browserProbeEnabled());
  EXPECT_EQ(browserBundleIDs().size(), 10u);
  EXPECT_TRUE(browserBundleIDs().count("company.thebrowser.Browser"));
  EXPECT_FALSE(browserBundleIDs().count("com.apple.safari"));  // exact match only
}

}  // namespace
}  // namespace ring::textsel
