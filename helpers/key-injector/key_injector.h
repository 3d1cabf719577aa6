// key-injector: types one synthetic keystroke (Command-V or Return) into the application with
// keyboard focus and waits briefly until the session has taken the key press in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/shared/desktop/keystrokes.h"

namespace ring::keys {

enum class Stroke { paste, returnKey };

// The subcommand by exact match on its raw value ("paste", "return").
std::optional<Stroke> strokeFromRaw(std::string_view raw);

inline constexpr std::chrono::microseconds kDeliveryBudget{100'000};
inline constexpr std::uint32_t kPollIntervalMicroseconds = 200;

// The clock that the delivery wait reads and the sleep it polls with.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::microseconds)> sleep;
  static WaitClock system();
};

struct Outcome {
  int status = 0;
  std::string standardError;  // the ToolErrorLine of a failure, or empty
};

// Posts the stroke's key down and up; a failure is its error code ("not-trusted", "event-unavailable").
std::optional<std::string_view> post(Stroke stroke, desktop::Keystrokes& keystrokes, const WaitClock& clock);

// The whole program over its arguments (program name first).
Outcome runKeyInjector(const std::vector<std::string_view>& args, desktop::Keystrokes& keystrokes,
                       const WaitClock& clock);

}  // namespace ring::keys
