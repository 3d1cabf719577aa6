// key-injector over the scripted keyboard with a manual clock: the command-line table, the posted
// events and the delivery wait.
#include "helpers/key-injector/key_injector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/desktop/scripted_keyboard.h"

namespace {

using ring::desktop::KeyboardEvent;
using ring::desktop::KeyboardScript;
using ring::desktop::ScriptedKeyboard;
using namespace std::chrono_literals;

struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  ring::keys::WaitClock clock() {
    return {[this] { return now; }, [this](std::chrono::microseconds d) {
              ++sleeps;
              now += d;
            }};
  }
};

TEST(KeyInjector, CommandLineAndPermissionFailures) {
  struct Row {
    std::vector<std::string_view> args;
    KeyboardScript script;
    const char* line;
  };
  const std::vector<Row> rows = {
      {{"key-injector"}, {}, "{\"error\":\"missing-subcommand\"}\n"},
      {{"key-injector", "PASTE"}, {}, "{\"error\":\"unknown-subcommand\"}\n"},
      {{"key-injector", "x"}, {}, "{\"error\":\"unknown-subcommand\"}\n"},
      {{"key-injector", ""}, {}, "{\"error\":\"unknown-subcommand\"}\n"},
      {{"key-injector", "paste"}, {false, true, true}, "{\"error\":\"not-trusted\"}\n"},
      {{"key-injector", "return"}, {true, false, true}, "{\"error\":\"event-unavailable\"}\n"},
      // Trust is asked first.
      {{"key-injector", "return"}, {false, false, true}, "{\"error\":\"not-trusted\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedKeyboard keyboard(row.script);
    ManualClock clock;
    const auto outcome = ring::keys::runKeyInjector(row.args, keyboard, clock.clock());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standardError, row.line);
    EXPECT_TRUE(keyboard.posted().empty());
  }
}

TEST(KeyInjector, PostsKeyDownThenUpWithTheStrokesFlags) {
  struct Row {
    std::string_view sub;
    std::uint16_t key;
    std::uint64_t flags;
  };
  for (const Row& row : {Row{"return", 36, 0}, Row{"paste", 9, 0x100000}}) {
    SCOPED_TRACE(std::string(row.sub));
    ScriptedKeyboard keyboard(KeyboardScript{});
    ManualClock clock;
    // Arguments after the first are ignored.
    const auto outcome = ring::keys::runKeyInjector({"key-injector", row.sub, "extra"}, keyboard, clock.clock());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standardError, "");
    const std::vector<KeyboardEvent> expected = {{row.key, true, row.flags}, {row.key, false, row.flags}};
    EXPECT_EQ(keyboard.posted(), expected);
    // The counter moved at once: no waiting.
    EXPECT_EQ(clock.sleeps, 0);
  }
}

TEST(KeyInjector, AnUncountedKeyPressWaitsOutTheBudgetAndStillSucceeds) {
  ScriptedKeyboard keyboard(KeyboardScript{true, true, false});
  ManualClock clock;
  const auto start = clock.now;
  const auto outcome = ring::keys::runKeyInjector({"key-injector", "paste"}, keyboard, clock.clock());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.standardError, "");
  EXPECT_EQ(keyboard.posted().size(), 2u);
  EXPECT_GE(clock.now - start, 100ms);
  EXPECT_LT(clock.now - start, 100ms + 200us + 1us);
  EXPECT_EQ(clock.sleeps, 500);  // every 200 microseconds
}

TEST(KeyboardScript, FixtureKeys) {
  auto parse = [](const char* text) {
    auto fixture = ring::desktop::parseDesktopFixture(text);
    EXPECT_TRUE(fixture);
    return ring::desktop::parseKeyboardScript(*fixture);
  };
  auto defaults = parse("{}");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->postEventAccess && defaults->eventsAvailable && defaults->keyDownCounted);
  auto set = parse(R"({"postEventAccess":false,"keyboardEvents":false,"keyDownCounted":false})");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->postEventAccess || set->eventsAvailable || set->keyDownCounted);
  auto wrong = parse(R"({"keyboardEvents":1})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "keyboardEvents: expected true or false");
}

}  // namespace
