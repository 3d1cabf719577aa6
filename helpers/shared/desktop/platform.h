// Desktop services that several helper programs share: listen-event access, Accessibility trust,
// event taps and the frontmost application. Each is a small interface of our own; callbacks that
// an implementation delivers run on the main loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ring::desktop {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> localizedName;
};

// ---- Input Monitoring (listen-event access) -------------------------------------------------

enum class ListenAccess { granted, denied, unknown };

class InputMonitoring {
 public:
  virtual ~InputMonitoring() = default;
  virtual ListenAccess checkListenEventAccess() = 0;
  // Lets the system ask the user; the answer says whether access is granted now.
  virtual bool requestListenEventAccess() = 0;
};

// ---- Accessibility trust --------------------------------------------------------------------

class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;
  // Whether this process is trusted for Accessibility (never prompts).
  virtual bool isProcessTrusted() = 0;
};

// ---- Frontmost application ------------------------------------------------------------------

class FrontmostApplication {
 public:
  virtual ~FrontmostApplication() = default;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
};

// ---- Event taps -------------------------------------------------------------------------------

// Event types and flags as a tap reports them.
namespace tap_event {
inline constexpr std::uint32_t leftMouseDown = 1;
inline constexpr std::uint32_t leftMouseUp = 2;
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t keyUp = 11;
inline constexpr std::uint32_t flagsChanged = 12;
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFFu;
inline constexpr std::uint64_t shiftFlag = 0x20000;
inline constexpr std::uint64_t commandFlag = 0x100000;
}  // namespace tap_event

struct TapEvent {
  std::uint32_t type = 0;
  Point location;               // screen coordinates of the event
  std::int64_t clickState = 0;  // mouse click count
  std::uint64_t flags = 0;      // modifier flags
  std::int64_t keyCode = 0;     // keyboard events: the virtual key code
  std::int64_t autorepeat = 0;  // key down: non-zero for an auto-repeat
};

// What an active tap decides for an event.
enum class TapVerdict { pass, withhold };

using TapCallback = std::function<void(const TapEvent& event)>;
using ActiveTapCallback = std::function<TapVerdict(const TapEvent& event)>;

class EventTap {
 public:
  virtual ~EventTap() = default;
  virtual void setEnabled(bool enabled) = 0;
  // Whether the tap's source is on the main loop; events reach the callback only then.
  virtual bool addToMainLoop() = 0;
  virtual void removeFromMainLoop() = 0;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // A listen-only tap at the session level, appended after existing taps, for the event types in
  // `eventMask` (bit n = type n); nothing when the system refuses one.
  virtual std::unique_ptr<EventTap> createListenOnlyTap(std::uint64_t eventMask, TapCallback callback) = 0;
  // An active filter at the session level, placed before existing taps: its callback decides
  // whether each event passes on. Nothing when the system refuses one.
  virtual std::unique_ptr<EventTap> createActiveTap(std::uint64_t eventMask, ActiveTapCallback callback) = 0;
};

}  // namespace ring::desktop
