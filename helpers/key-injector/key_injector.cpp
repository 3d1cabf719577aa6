/*
 * Runs one key-injector call. The subcommand picks a stroke, and post sends its key down and up
 * through the Keystrokes interface. It then polls the key-down counter with the injected WaitClock
 * until the counter moves or the delivery budget runs out.
 */
#include "helpers/key-injector/key_injector.h"

#include <thread>

#include "helpers/shared/desktop/tool_error_line.h"

namespace ring::keys {

std::optional<Stroke> strokeFromRaw(std::string_view raw) {
  if (raw == "paste") return Stroke::paste;
  if (raw == "return") return Stroke::returnKey;
  return std::nullopt;
}

WaitClock WaitClock::system() {
  return WaitClock{[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); }};
}

std::optional<std::string_view> post(Stroke stroke, desktop::Keystrokes& keystrokes, const WaitClock& clock) {
  if (!keystrokes.preflightPostEventAccess()) return "not-trusted";
  const std::uint16_t key = stroke == Stroke::paste ? desktop::key_code::v : desktop::key_code::returnKey;
  const std::uint64_t flags = stroke == Stroke::paste ? desktop::event_flag::command : 0;
  auto down = keystrokes.createKeyboardEvent(key, true);
  auto up = keystrokes.createKeyboardEvent(key, false);
  if (!down || !up) return "event-unavailable";
  down->flags = flags;
  up->flags = flags;
  // The count is read before posting so that any increase afterwards belongs to this press.
  const std::uint64_t noted = keystrokes.keyDownCount();
  keystrokes.post(*down);
  keystrokes.post(*up);
  // A key press that the session has not counted within the budget is not reported.
  const auto deadline = clock.now() + kDeliveryBudget;
  // With the 100 ms budget and 200 µs interval the loop polls at most about 500 times; either way
  // the function returns success.
  while (keystrokes.keyDownCount() == noted && clock.now() < deadline) {
    clock.sleep(std::chrono::microseconds(kPollIntervalMicroseconds));
  }
  return std::nullopt;
}

Outcome runKeyInjector(const std::vector<std::string_view>& args, desktop::Keystrokes& keystrokes,
                       const WaitClock& clock) {
  // args[0] is the program name and args[1] the subcommand; further arguments are ignored.
  if (args.size() < 2) return {1, desktop::toolErrorLine("missing-subcommand")};
  auto stroke = strokeFromRaw(args[1]);
  if (!stroke) return {1, desktop::toolErrorLine("unknown-subcommand")};
  if (auto error = post(*stroke, keystrokes, clock)) return {1, desktop::toolErrorLine(*error)};
  return {0, {}};
}

}  // namespace ring::keys
