// Commands from the reader's thread race key events on the main loop. Every command is applied
// whole on the loop, so the lines stay consistent and the engine's state is never torn.
#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/hotkey-tap/hotkey_tap.h"
#include "helpers/shared/desktop/scripted_desktop.h"

namespace ring::hotkey {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs HotkeyTap on its own thread, with the scripted desktop as every platform part. Two threads
// then race it, one feeding command lines to the reader's handler and one injecting key events.
// Afterwards the test checks the engine's state on the loop and the order of the emitted lines.
TEST(HotkeyTapConcurrency, CommandsRacingKeyEventsLeaveTheEngineConsistent) {
  helpers::MainLoop loop;
  desktop::DesktopPermissions permissions;
  permissions.accessibilityTrusted = true;
  permissions.listenAccess = desktop::ListenAccess::granted;
  permissions.eventTapAvailable = true;
  desktop::ScriptedDesktop desktop(loop, permissions, {{501, "com.apple.TextEdit", "TextEdit"}}, 501);

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<json> lines;
  helpers::LineHandler handler;
  HotkeyIo io;
  // Lines may be emitted from more than one thread, so they are kept under the mutex, and the
  // condition variable wakes waiters that check for a given line.
  io.emit = [&](const helpers::HelperEvent& event) {
    std::lock_guard lock(mutex);
    lines.push_back(event);
    cv.notify_all();
  };
  // No reading thread is started. The handler is kept so that test threads can call it directly,
  // as if lines had arrived.
  io.startReader = [&](helpers::LineHandler h) {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  };
  io.installSigterm = [](helpers::MainLoop&) {};
  // A fixed timestamp keeps the emitted lines independent of the clock.
  io.timestampMs = [] { return std::int64_t{1}; };
  HotkeyTap program(loop, HotkeyPlatform{desktop, desktop, desktop, desktop}, io);

  std::thread main([&] { EXPECT_EQ(program.run(), 0); });
  {
    std::unique_lock lock(mutex);
    // Waits up to 30 s for the program's first two lines, so run() is under way before commands
    // and events race it.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return lines.size() >= 2; }));
  }

  const std::vector<std::string> commands = {
      R"({"type":"set_context","shortcutEnabled":false})",
      R"({"type":"set_context","shortcutEnabled":true,"fnInterceptionMode":"aggressive_all_fn"})",
      R"({"type":"set_context","assistantShortcutEnabled":false,"fnInterceptionMode":"pure_fn_only"})",
      R"({"type":"set_context","assistantShortcutEnabled":true,"fnInterceptionMode":"off"})",
      R"({"type":"set_activation_shortcut","keys":["left_option","left_command"]})",
      R"({"type":"set_activation_shortcut","keys":["fn"]})",
      R"({"type":"set_assistant_shortcut","keys":["fn","space"]})",
      R"({"type":"set_assistant_shortcut","keys":["left_option"]})",
      R"({"type":"begin_shortcut_capture"})",  // (a cancel would end a hold silently)
  };
  const std::vector<std::pair<std::uint32_t, std::int64_t>> keys = {
      {key_event::flagsChanged, 63}, {key_event::flagsChanged, 58}, {key_event::flagsChanged, 55},
      {key_event::keyDown, 49},      {key_event::keyUp, 49},        {key_event::keyDown, 40},
      {key_event::keyUp, 40},        {key_event::keyDown, 48},      {key_event::keyUp, 48},
  };
  std::thread reader([&] {
    // Fixed seeds make each thread's sequence repeatable, although the interleaving between the
    // threads is not.
    std::mt19937 random(1);
    for (int i = 0; i < 2000; ++i) handler(commands[random() % commands.size()]);
  });
  std::thread typist([&] {
    std::mt19937 random(2);
    for (int i = 0; i < 4000; ++i) {
      const auto& [type, code] = keys[random() % keys.size()];
      desktop::TapEvent event;
      event.type = type;
      event.keyCode = code;
      // About one key event in four is marked as an autorepeat.
      event.autorepeat = random() % 4 == 0 ? 1 : 0;
      desktop.injectTapEvent(event);
    }
  });
  reader.join();
  typist.join();

  // Clear the tracking silently, then check what the loop sees.
  handler(R"({"type":"cancel_shortcut_capture"})");
  std::promise<bool> settled;
  // The engine is read inside posted work, so its state is inspected on the loop thread, where
  // commands and events are applied.
  loop.post([&] {
    const auto& engine = program.engine();
    settled.set_value(engine.pressedShortcutKeys().empty() && !engine.shortcutActive() &&
                      !engine.assistantShortcutActive() && engine.shortcutCanActivate() &&
                      !engine.hasPendingActivation() && !engine.hasPendingAssistantActivation() &&
                      !engine.isCapturingShortcut());
  });
  auto future = settled.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get());

  // How much of the race produced activations depends on the scheduler; one press and release
  // of Fn after it always does, so the checks below never pass on an empty run.
  handler(R"({"type":"set_context","shortcutEnabled":true,"fnInterceptionMode":"off"})");
  handler(R"({"type":"set_activation_shortcut","keys":["fn"]})");
  // With mode off and Fn as the activation shortcut, the first injection presses Fn and the second
  // releases it, which yields fn_down then fn_up.
  for (int i = 0; i < 2; ++i) {
    desktop::TapEvent fn;
    fn.type = key_event::flagsChanged;
    fn.keyCode = 63;
    desktop.injectTapEvent(fn);
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] {
      return !lines.empty() && lines.back().at("type") == "fn_up";
    }));
  }
  // shutdown ends program.run(), so main can be joined and the lines are final.
  handler(R"({"type":"shutdown"})");
  main.join();

  // Down and up events of each shortcut alternate; space_down comes only inside an activation.
  std::lock_guard lock(mutex);
  // The walk treats the lines as two state machines: a second down without an up, or an up without
  // a down, fails.
  bool activation = false, assistant = false;
  std::size_t downs = 0;
  for (const auto& line : lines) {
    const auto type = line.at("type").get<std::string>();
    if (type == "fn_down") {
      EXPECT_FALSE(activation);
      activation = true;
      ++downs;
    } else if (type == "fn_up") {
      EXPECT_TRUE(activation);
      activation = false;
    } else if (type == "assistant_down") {
      EXPECT_FALSE(assistant);
      assistant = true;
      ++downs;
    } else if (type == "assistant_up") {
      EXPECT_TRUE(assistant);
      assistant = false;
    } else if (type == "space_down") {
      EXPECT_TRUE(activation);
    }
  }
  EXPECT_GT(downs, 0u);
  // The final line must be the stopped status, so nothing is emitted after shutdown.
  EXPECT_EQ(lines.back(), (json{{"type", "status"}, {"state", "stopped"}}));
}

}  // namespace
}  // namespace ring::hotkey
