/*
 * Drives ShortcutEngine directly through eventTapCallback and its command methods, with no tap or
 * reader. EngineHarness wires the engine's services to a MainLoop on a manual clock, a fixed
 * timestamp, a captured-line vector and a settable frontmost application. Delayed activations
 * therefore fire only when advance() moves the clock. Each scenario is a list of Steps run in
 * order, and after every step the test compares the step's verdict and the types of the lines
 * written since the step before. Further tests check full line contents, reset behaviour, the key
 * table and which key sets activate without delay.
 */
#include "helpers/hotkey-tap/shortcut_engine.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ring::hotkey {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using K = ActivationShortcutKey;

// These key codes are passed to eventTapCallback; the table test confirms fn as 63 and space as
// 49, and shortcutKeyForCode(48) finds no key for Tab.
constexpr std::int64_t kFn = 63, kSpace = 49, kLeftShift = 56, kLeftOption = 58, kLeftCommand = 55, kK = 40,
                       kA = 0, kTab = 48;
// This fixed value is returned by the timestamp service and appears as ts in every down line.
constexpr std::int64_t kTs = 1'700'000'000'123;

// The engine on a main loop with a manual clock, its lines captured.
class EngineHarness {
 public:
  // Members are initialized in declaration order, so now_ and loop_ exist before engine_ is built.
  // Moving engine_ above loop_ would hand the engine's delayed tasks to a loop that has not been
  // constructed.
  EngineHarness()
      : loop_([this] { return now_; }),
        engine_(EngineServices{
            [this](const helpers::HelperEvent& event) { lines_.push_back(event); },
            [] { return kTs; },
            [this](std::chrono::milliseconds delay, std::function<void()> task) {
              // Delayed work from the engine lands on loop_ and runs only when advance() moves
              // now_ past its due time, as with the 150 ms hold.
              return loop_.postDelayed(delay, std::move(task));
            },
            [this] { return frontmost; },
        }) {}

  // The engine reads this at each activation, so a test can change it between events.
  std::optional<FrontmostApp> frontmost = FrontmostApp{"TextEdit", "com.apple.TextEdit"};

  ShortcutEngine& engine() { return engine_; }
  // runReady after moving the clock runs each task due by the new time, before the step's lines
  // are taken.
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    loop_.runReady();
  }
  // The lines written since the last call.
  std::vector<json> take() { return std::exchange(lines_, {}); }

 private:
  helpers::MainLoop::Clock::time_point now_{};
  helpers::MainLoop loop_;
  std::vector<json> lines_;
  ShortcutEngine engine_;
};

// One step of a scenario: an event, the passing of time or a command, with the types of the lines
// it writes and, for an event, its verdict.
struct Step {
  // flags sends flagsChanged, down sends keyDown with autorepeat 0, and repeat sends keyDown with
  // autorepeat 1. wait advances the clock, disable sends tapDisabledByTimeout, and command calls
  // an engine method.
  enum class Op { flags, down, repeat, up, wait, disable, command };
  Op op;
  std::int64_t value = 0;  // key code or milliseconds
  std::vector<std::string> lines;
  // This stays nullopt for wait and command steps, which make no tap callback, so the check
  // against them also expects no verdict.
  std::optional<Verdict> verdict;
  std::function<void(ShortcutEngine&)> command;
};

const auto P = Verdict::pass;
const auto W = Verdict::withhold;

Step flags(std::int64_t code, std::vector<std::string> lines, Verdict v) { return {Step::Op::flags, code, lines, v, {}}; }
Step down(std::int64_t code, std::vector<std::string> lines, Verdict v) { return {Step::Op::down, code, lines, v, {}}; }
Step repeat(std::int64_t code, Verdict v) { return {Step::Op::repeat, code, {}, v, {}}; }
Step up(std::int64_t code, std::vector<std::string> lines, Verdict v) { return {Step::Op::up, code, lines, v, {}}; }
Step wait(std::int64_t ms, std::vector<std::string> lines) { return {Step::Op::wait, ms, lines, std::nullopt, {}}; }
// A tap-disabled event is expected to return pass.
Step disable(std::vector<std::string> lines) { return {Step::Op::disable, 0, lines, P, {}}; }
Step command(std::function<void(ShortcutEngine&)> apply, std::vector<std::string> lines) {
  return {Step::Op::command, 0, lines, std::nullopt, std::move(apply)};
}

// Copies the current context, changes it and sets it back, so a setup touches only the fields it
// assigns and keeps the engine's other defaults.
void setContext(ShortcutEngine& engine, const std::function<void(ListenerContext&)>& change) {
  ListenerContext context = engine.context();
  change(context);
  engine.setContext(context);
}

// change is captured by value because the returned function outlives this call.
std::function<void(ShortcutEngine&)> withContext(std::function<void(ListenerContext&)> change) {
  return [change](ShortcutEngine& engine) { setContext(engine, change); };
}

struct Scenario {
  const char* name;
  std::function<void(ListenerContext&)> setup;
  std::vector<Step> steps;
};

const auto modeOf = [](FnInterceptionMode mode) { return [mode](ListenerContext& c) { c.fnInterceptionMode = mode; }; };
// This set has only modifiers other than Fn; shouldActivateImmediately is false for it, and the
// scenarios show activation after 150 ms of holding.
const auto optionCommand = [](ListenerContext& c) { c.activationShortcut = {K::leftOption, K::leftCommand}; };

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"Fn press and release, mode off", {},
       {flags(kFn, {"fn_down"}, P), flags(kFn, {"fn_up"}, P)}},
      {"Fn press and release, pure_fn_only", modeOf(FnInterceptionMode::pureFnOnly),
       {flags(kFn, {"fn_down"}, P), flags(kFn, {"fn_up"}, P)}},
      {"aggressive_all_fn withholds every Fn event and passes Left Shift",
       modeOf(FnInterceptionMode::aggressiveAllFn),
       {flags(kFn, {"fn_down"}, W), down(kFn, {}, W), up(kFn, {}, W), flags(kFn, {"fn_up"}, W),
        flags(kLeftShift, {}, P), flags(kLeftShift, {}, P)}},
      {"Fn + Space: space_down once, Space withheld until it is up, a second Space silent", {},
       {flags(kFn, {"fn_down"}, P), down(kSpace, {"space_down"}, W), repeat(kSpace, W), repeat(kSpace, W),
        up(kSpace, {}, W), down(kSpace, {}, W), repeat(kSpace, W), up(kSpace, {}, W), flags(kFn, {"fn_up"}, P),
        down(kSpace, {}, P), repeat(kSpace, P), up(kSpace, {}, P)}},
      {"Space then Fn does not activate until every key is up", {},
       {down(kSpace, {}, P), flags(kFn, {}, P), up(kSpace, {}, P), flags(kFn, {}, P), flags(kFn, {"fn_down"}, P),
        flags(kFn, {"fn_up"}, P)}},
      {"Tab during a hold ends it; Fn must be pressed again", {},
       {flags(kFn, {"fn_down"}, P), down(kTab, {"fn_up"}, P), up(kTab, {}, P), flags(kFn, {}, P),
        flags(kFn, {"fn_down"}, P)}},
      {"an ordinary key during a hold ends it", {},
       {flags(kFn, {"fn_down"}, P), down(kA, {"fn_up"}, P), repeat(kA, P), up(kA, {}, P), flags(kFn, {}, P)}},
      {"[left_option, left_command] held 149 ms gives nothing, 150 ms gives fn_down", optionCommand,
       {flags(kLeftOption, {}, P), flags(kLeftCommand, {}, P), wait(149, {}), wait(1, {"fn_down"}),
        flags(kLeftOption, {"fn_up"}, P), flags(kLeftCommand, {}, P)}},
      {"[left_option, left_command] released after 100 ms gives nothing", optionCommand,
       {flags(kLeftOption, {}, P), flags(kLeftCommand, {}, P), wait(100, {}), flags(kLeftCommand, {}, P),
        wait(100, {}), wait(1000, {}), flags(kLeftOption, {}, P)}},
      {"[left_option, left_command] with assistantShortcutEnabled false never activates",
       [](ListenerContext& c) {
         optionCommand(c);
         // With the assistant shortcut disabled, the scenario expects the option and command pair
         // not to activate even after 1150 ms.
         c.assistantShortcutEnabled = false;
       },
       {flags(kLeftOption, {}, P), flags(kLeftCommand, {}, P), wait(150, {}), wait(1000, {}),
        flags(kLeftCommand, {}, P), flags(kLeftOption, {}, P)}},
      {"equal shortcuts: the assistant shortcut wins",
       [](ListenerContext& c) { c.activationShortcut = {K::fn, K::space}; },
       {flags(kFn, {}, P), down(kSpace, {"assistant_down"}, W), repeat(kSpace, W), up(kSpace, {"assistant_up"}, W),
        flags(kFn, {}, P)}},
      {"pure_fn_only withholds a release while another tracked key stays held",
       [](ListenerContext& c) {
         optionCommand(c);
         c.fnInterceptionMode = FnInterceptionMode::pureFnOnly;
       },
       {flags(kLeftOption, {}, P), flags(kLeftCommand, {}, P), wait(150, {"fn_down"}),
        flags(kLeftOption, {"fn_up"}, W), flags(kLeftCommand, {}, P)}},
      {"shortcutEnabled false: nothing activates and nothing is withheld",
       [](ListenerContext& c) {
         c.shortcutEnabled = false;
         // The aggressive mode is set as well, to show that with shortcuts off even Fn events are
         // passed.
         c.fnInterceptionMode = FnInterceptionMode::aggressiveAllFn;
       },
       {flags(kFn, {}, P), down(kFn, {}, P), down(kSpace, {}, P), repeat(kSpace, P), up(kSpace, {}, P),
        up(kFn, {}, P), flags(kFn, {}, P)}},
      {"shortcutEnabled false: a capture still works", [](ListenerContext& c) { c.shortcutEnabled = false; },
       {command([](ShortcutEngine& e) { e.beginShortcutCapture(); }, {}), flags(kLeftCommand, {}, W),
        down(kK, {}, W), up(kK, {}, W), flags(kLeftCommand, {"shortcut_captured"}, W), flags(kFn, {}, P)}},
      {"switching shortcutEnabled off during a hold writes fn_up at the next event", {},
       {flags(kFn, {"fn_down"}, P), command(withContext([](ListenerContext& c) { c.shortcutEnabled = false; }), {}),
        flags(kFn, {"fn_up"}, P)}},
      {"capture: Left Command then K", {},
       {command([](ShortcutEngine& e) { e.beginShortcutCapture(); }, {}), flags(kLeftCommand, {}, W),
        down(kK, {}, W), repeat(kK, P), up(kK, {}, W), flags(kLeftCommand, {"shortcut_captured"}, W),
        flags(kFn, {"fn_down"}, P)}},
      {"capture: K then Left Command", {},
       {command([](ShortcutEngine& e) { e.beginShortcutCapture(); }, {}), down(kK, {}, W),
        flags(kLeftCommand, {}, W), up(kK, {}, W), flags(kLeftCommand, {"shortcut_captured"}, W)}},
      {"capture: K alone is not captured and the capture continues", {},
       {command([](ShortcutEngine& e) { e.beginShortcutCapture(); }, {}), down(kK, {}, W), up(kK, {}, W),
        flags(kFn, {}, W), flags(kFn, {"shortcut_captured"}, W), flags(kFn, {"fn_down"}, P)}},
      {"no shortcut activates during a capture", {},
       {command([](ShortcutEngine& e) { e.beginShortcutCapture(); }, {}), flags(kFn, {}, W), wait(1000, {}),
        down(kSpace, {}, W), up(kSpace, {}, W), flags(kFn, {"shortcut_captured"}, W)}},
      {"cancel capture is silent and clears a held shortcut", {},
       {flags(kFn, {"fn_down"}, P), command([](ShortcutEngine& e) { e.cancelShortcutCapture(); }, {}),
        flags(kFn, {"fn_down"}, P), flags(kFn, {"fn_up"}, P)}},
      {"begin capture while the shortcut is held writes fn_up first", {},
       {flags(kFn, {"fn_down"}, P), command([](ShortcutEngine& e) { e.beginShortcutCapture(); }, {"fn_up"}),
        flags(kFn, {}, W), flags(kFn, {"shortcut_captured"}, W)}},
      {"a new assistant shortcut while the assistant shortcut is held writes assistant_up",
       [](ListenerContext& c) { c.assistantShortcut = {K::leftShift}; },
       {flags(kLeftShift, {}, P), wait(150, {"assistant_down"}),
        command([](ShortcutEngine& e) { e.setAssistantShortcut({K::fn, K::space}); }, {"assistant_up"}),
        // The reset forgot that Left Shift is held: its release now counts as a press.
        flags(kLeftShift, {}, P), flags(kLeftShift, {}, P), flags(kFn, {"fn_down"}, P)}},
      {"tap disabled: one status line, no up event", {},
       {flags(kFn, {"fn_down"}, P), disable({"status"})}},
      {"one run writes the up event before the down event; the assistant chord inside a hold is space_down",
       [](ListenerContext& c) {
         c.activationShortcut = {K::fn, K::space};
         // Fn alone activates the assistant shortcut. Adding Space then matches the activation
         // shortcut, and the one event writes assistant_up before fn_down.
         c.assistantShortcut = {K::fn};
       },
       {flags(kFn, {"assistant_down"}, P), down(kSpace, {"assistant_up", "fn_down"}, W),
        up(kSpace, {"space_down"}, W), flags(kFn, {"fn_up"}, P)}},
      {"a modifier outside both shortcuts blocks activation until all keys are up", {},
       {flags(kLeftShift, {}, P), flags(kFn, {}, P), flags(kLeftShift, {}, P), flags(kFn, {}, P),
        flags(kFn, {"fn_down"}, P)}},
      {"a pending activation is cancelled by a foreign key", optionCommand,
       {flags(kLeftOption, {}, P), flags(kLeftCommand, {}, P), wait(100, {}), down(kTab, {}, P),
        wait(1000, {}), up(kTab, {}, P), flags(kLeftOption, {}, P), flags(kLeftCommand, {}, P)}},
  };
  // The scenarios are built once, on the first call, and shared by later calls.
  return all;
}

// Scenarios compare only line types; LinesCarryTheirKeys checks the full contents.
std::vector<std::string> typesOf(const std::vector<json>& lines) {
  std::vector<std::string> types;
  for (const auto& line : lines) types.push_back(line.at("type").get<std::string>());
  return types;
}

TEST(ShortcutEngine, Scenarios) {
  for (const auto& scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    EngineHarness h;
    // Any lines written by the setup would still be in the capture and counted against step 0,
    // whose expectations assume there are none.
    if (scenario.setup) setContext(h.engine(), scenario.setup);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = scenario.steps[i];
      std::optional<Verdict> verdict;
      switch (step.op) {
        case Step::Op::flags:
          // The third argument is autorepeat: 0 for a fresh press, 1 for a repeat.
          verdict = h.engine().eventTapCallback(key_event::flagsChanged, step.value, 0);
          break;
        case Step::Op::down:
          verdict = h.engine().eventTapCallback(key_event::keyDown, step.value, 0);
          break;
        case Step::Op::repeat:
          verdict = h.engine().eventTapCallback(key_event::keyDown, step.value, 1);
          break;
        case Step::Op::up:
          verdict = h.engine().eventTapCallback(key_event::keyUp, step.value, 0);
          break;
        case Step::Op::wait:
          h.advance(std::chrono::milliseconds(step.value));
          break;
        case Step::Op::disable:
          verdict = h.engine().eventTapCallback(key_event::tapDisabledByTimeout, 0, 0);
          break;
        case Step::Op::command:
          step.command(h.engine());
          break;
      }
      // Checked for every step, so an unexpected verdict from a wait or a command would also fail.
      EXPECT_EQ(verdict, step.verdict);
      // take() empties the capture, so each step is matched only against the lines it wrote.
      EXPECT_EQ(typesOf(h.take()), step.lines);
    }
  }
}

// Fn with Space gives space_down. Fn is then pressed with no frontmost application and again with
// an empty one. A capture of K, Left Command and Left Shift completes only when all three are up,
// and a user-input disable of the tap comes last.
TEST(ShortcutEngine, LinesCarryTheirKeys) {
  EngineHarness h;
  h.engine().eventTapCallback(key_event::flagsChanged, kFn, 0);
  h.engine().eventTapCallback(key_event::keyDown, kSpace, 0);
  h.engine().eventTapCallback(key_event::keyUp, kSpace, 0);
  h.engine().eventTapCallback(key_event::flagsChanged, kFn, 0);
  h.frontmost = std::nullopt;  // no application frontmost: no appName, no bundleId
  h.engine().eventTapCallback(key_event::flagsChanged, kFn, 0);
  h.frontmost = FrontmostApp{"", ""};  // an application without name or identifier
  h.engine().eventTapCallback(key_event::flagsChanged, kFn, 0);
  h.engine().eventTapCallback(key_event::flagsChanged, kFn, 0);
  h.engine().beginShortcutCapture();
  h.engine().eventTapCallback(key_event::keyDown, kK, 0);
  h.engine().eventTapCallback(key_event::flagsChanged, kLeftCommand, 0);
  h.engine().eventTapCallback(key_event::flagsChanged, kLeftShift, 0);
  h.engine().eventTapCallback(key_event::flagsChanged, kLeftShift, 0);
  h.engine().eventTapCallback(key_event::flagsChanged, kLeftCommand, 0);
  h.engine().eventTapCallback(key_event::keyUp, kK, 0);
  // The tap is disabled while no shortcut is held, so only the status line follows.
  h.engine().eventTapCallback(key_event::tapDisabledByUserInput, 0, 0);
  const std::vector<json> expected = {
      {{"type", "fn_down"}, {"ts", kTs}, {"appName", "TextEdit"}, {"bundleId", "com.apple.TextEdit"}},
      {{"type", "space_down"}, {"ts", kTs}},
      {{"type", "fn_up"}, {"ts", kTs}},
      {{"type", "fn_down"}, {"ts", kTs}},
      {{"type", "fn_up"}, {"ts", kTs}},
      {{"type", "fn_down"}, {"ts", kTs}, {"appName", ""}, {"bundleId", ""}},
      {{"type", "fn_up"}, {"ts", kTs}},
      {{"type", "shortcut_captured"}, {"keys", {"left_shift", "left_command", "key_k"}}},
      {{"type", "status"}, {"state", "tap_disabled"}},
  };
  // Only activation downs carry appName and bundleId, and only when an application is frontmost;
  // an empty name is kept as an empty string.
  EXPECT_EQ(h.take(), expected);
}

// Left Command is pressed during a capture and then tracking is reset. The capture continues with
// the key it saw, the pressed set is emptied, activation is allowed again and nothing is written.
TEST(ShortcutEngine, ResetClearsTrackingButNotTheCapture) {
  EngineHarness h;
  h.engine().beginShortcutCapture();
  h.engine().eventTapCallback(key_event::flagsChanged, kLeftCommand, 0);
  h.engine().resetShortcutTracking(true);
  EXPECT_TRUE(h.engine().isCapturingShortcut());
  EXPECT_EQ(h.engine().capturedShortcutKeys(), KeySet{K::leftCommand});
  EXPECT_TRUE(h.engine().pressedShortcutKeys().empty());
  EXPECT_TRUE(h.engine().shortcutCanActivate());
  EXPECT_TRUE(h.take().empty());
}

TEST(ShortcutKeys, TableOrderCodesAndLookups) {
  const auto& table = shortcutKeyTable();
  // The 46 entries are in enum order, and each entry's raw name and key code map back to the same
  // key. Exactly the first nine, indices 0 to 8, are modifiers.
  ASSERT_EQ(table.size(), 46u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].key), i);
    EXPECT_EQ(shortcutKeyFromRaw(table[i].raw), table[i].key);
    EXPECT_EQ(shortcutKeyForCode(table[i].keyCode), table[i].key);
    EXPECT_EQ(isModifierKey(table[i].key), i <= 8) << table[i].raw;
  }
  EXPECT_EQ(rawValue(K::fn), "fn");
  EXPECT_EQ(keyCode(K::fn), 63);
  EXPECT_EQ(rawValue(K::rightCommand), "right_command");
  EXPECT_EQ(keyCode(K::rightCommand), 54);
  EXPECT_EQ(rawValue(K::digit9), "digit_9");
  EXPECT_EQ(keyCode(K::digit9), 25);
  EXPECT_EQ(keyCode(K::space), 49);
  EXPECT_EQ(shortcutKeyForCode(48), std::nullopt);  // Tab
  EXPECT_EQ(shortcutKeyForCode(-1), std::nullopt);
  // A code outside the 16-bit range, such as 63 + 65536, must not be taken for Fn by truncation.
  EXPECT_EQ(shortcutKeyForCode(63 + 65536), std::nullopt);
  // Raw-name lookups are exact, so a difference in case or a trailing space fails.
  EXPECT_EQ(shortcutKeyFromRaw("Fn"), std::nullopt);
  EXPECT_EQ(shortcutKeyFromRaw("fn "), std::nullopt);
  EXPECT_EQ(fnInterceptionModeFromRaw("pure_fn_only"), FnInterceptionMode::pureFnOnly);
  EXPECT_EQ(fnInterceptionModeFromRaw("aggressive_all_fn"), FnInterceptionMode::aggressiveAllFn);
  EXPECT_EQ(fnInterceptionModeFromRaw("off"), FnInterceptionMode::off);
  EXPECT_EQ(fnInterceptionModeFromRaw("Off"), std::nullopt);
  // rawValues does not follow the order in which the keys were listed.
  EXPECT_EQ((KeySet{K::space, K::fn, K::keyK}.rawValues()), (std::vector<std::string>{"fn", "key_k", "space"}));
}

TEST(ShortcutKeys, WhichSetsActivateAtOnce) {
  // Fn alone, Fn with Space, or any set with an ordinary key activates at once. Sets of other
  // modifiers, including Fn with a modifier, wait.
  EXPECT_TRUE(ShortcutEngine::shouldActivateImmediately({K::fn}));
  EXPECT_TRUE(ShortcutEngine::shouldActivateImmediately({K::fn, K::space}));
  EXPECT_TRUE(ShortcutEngine::shouldActivateImmediately({K::leftCommand, K::keyK}));
  EXPECT_TRUE(ShortcutEngine::shouldActivateImmediately({K::keyA}));
  EXPECT_FALSE(ShortcutEngine::shouldActivateImmediately({K::leftOption}));
  EXPECT_FALSE(ShortcutEngine::shouldActivateImmediately({K::fn, K::leftShift}));
  EXPECT_FALSE(ShortcutEngine::shouldActivateImmediately({K::leftOption, K::leftCommand}));
}

}  // namespace
}  // namespace ring::hotkey
