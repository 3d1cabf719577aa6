// Drives hotkey-tap's command reader and shortcut engine with arbitrary input: lines that begin
// with '{' are command lines, every other line is a run of key events and waits (three bytes per
// step). The lines the engine writes must stay consistent: a shortcut goes down only when it is
// up and up only when it is down, space_down only inside an activation, and every line encodes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "helpers/hotkey-tap/hotkey_tap.h"

namespace {

using namespace ring::hotkey;

struct Checker {
  bool activation = false;
  bool assistant = false;

  void check(const std::vector<ring::helpers::HelperEvent>& lines) {
    for (const auto& line : lines) {
      if (!ring::helpers::encodeHelperEvent(line)) __builtin_trap();
      const auto& type = line.at("type").get_ref<const std::string&>();
      if (type == "fn_down") {
        if (activation) __builtin_trap();
        activation = true;
      } else if (type == "fn_up") {
        if (!activation) __builtin_trap();
        activation = false;
      } else if (type == "assistant_down") {
        if (assistant) __builtin_trap();
        assistant = true;
      } else if (type == "assistant_up") {
        if (!assistant) __builtin_trap();
        assistant = false;
      } else if (type == "space_down") {
        if (!activation) __builtin_trap();
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ring::helpers::MainLoop::Clock::time_point now{};
  ring::helpers::MainLoop loop([&] { return now; });
  std::vector<ring::helpers::HelperEvent> lines;
  ShortcutEngine engine(EngineServices{
      [&](const ring::helpers::HelperEvent& event) { lines.push_back(event); },
      [] { return std::int64_t{1}; },
      [&](std::chrono::milliseconds delay, std::function<void()> task) {
        return loop.postDelayed(delay, std::move(task));
      },
      [] { return std::optional<FrontmostApp>(FrontmostApp{"App", "com.example.app"}); },
  });
  Checker checker;
  const auto& table = shortcutKeyTable();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const auto line = input.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '{') {
      auto command = parseHotkeyCommand(line);
      if (!command) continue;
      applyHotkeyCommand(engine, *command);
      checker.check(lines);
      lines.clear();
      // A cancelled capture clears the tracking without a line.
      checker.activation = engine.shortcutActive();
      checker.assistant = engine.assistantShortcutActive();
      const auto& context = engine.context();
      for (const auto* keys : {&context.activationShortcut, &context.assistantShortcut}) {
        if (keys->empty() || KeySet::of(*keys).keys() != *keys) __builtin_trap();
      }
      continue;
    }
    for (std::size_t i = 0; i + 3 <= line.size(); i += 3) {
      const auto op = static_cast<std::uint8_t>(line[i]);
      const auto a = static_cast<std::uint8_t>(line[i + 1]);
      const auto b = static_cast<std::uint8_t>(line[i + 2]);
      if (op % 8 == 7) {
        now += std::chrono::milliseconds(a * 2);  // up to half a second
        loop.runReady();
      } else {
        static constexpr std::uint32_t kTypes[] = {key_event::keyDown, key_event::keyUp, key_event::flagsChanged,
                                                   key_event::keyDown, key_event::flagsChanged, 7,
                                                   key_event::tapDisabledByTimeout};
        const std::uint32_t type = kTypes[op % 8];
        // Mostly keys of the table, sometimes any code.
        const std::int64_t code = a < 230 ? table[a % table.size()].keyCode : b;
        (void)engine.eventTapCallback(type, code, b % 5 == 0 ? 1 : 0);
      }
      checker.check(lines);
      lines.clear();
      if (checker.activation != engine.shortcutActive()) __builtin_trap();
      if (checker.assistant != engine.assistantShortcutActive()) __builtin_trap();
    }
  }
  return 0;
}
