// The common part of the scripted desktop that stands in for the real desktop services on Linux
// and in tests: permissions, applications and the frontmost one, one event tap at a time, a log
// of the platform calls, the control pipe that plays happenings and the effects log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/shared/desktop/fixture.h"
#include "helpers/shared/desktop/platform.h"
#include "helpers/shared/main_loop.h"

namespace ring::desktop {

class ScriptedDesktop final : public InputMonitoring,
                              public AccessibilityTrust,
                              public FrontmostApplication,
                              public EventTaps {
 public:
  ScriptedDesktop(helpers::MainLoop& loop, DesktopPermissions permissions,
                  std::vector<RunningApplication> applications, std::optional<std::int32_t> frontmostPid);
  // From a fixture; its effects log, if named, is opened at once.
  ScriptedDesktop(helpers::MainLoop& loop, const DesktopFixture& fixture);
  ~ScriptedDesktop() override;
  ScriptedDesktop(const ScriptedDesktop&) = delete;
  ScriptedDesktop& operator=(const ScriptedDesktop&) = delete;

  // Every platform call in order, as short texts ("checkListenEventAccess", "createActiveTap 0x1c00", ...).
  std::vector<std::string> calls() const;
  // Adds a call to the log (for the services that a program's own desktop adds).
  void log(std::string call);

  // Injected happenings, delivered on the main loop like the real ones.
  // A tap event reaches the callback of the live tap when it is enabled, on the main loop and
  // asks for the event's type.
  void injectTapEvent(const TapEvent& event);
  // The system disables the tap (`type`: one of the two tap-disabled notices); the callback sees
  // the notice.
  void disableTap(std::uint32_t type);
  // Application `pid` becomes frontmost; the activation listener sees the previous and the new one.
  void activate(std::int32_t pid);
  // Plays a happening; an error text when the program's desktop refuses an application happening.
  std::optional<std::string> play(const Happening& happening);

  using ActivationListener = std::function<void(const std::optional<RunningApplication>& previous,
                                                const std::optional<RunningApplication>& next)>;
  // Set before the loop runs; called on the main loop.
  void setActivationListener(ActivationListener listener);
  // Plays the application happenings (called where `play` is); without one they are ignored.
  using ApplicationHappeningPlayer = std::function<std::optional<std::string>(const Happening& happening)>;
  void setApplicationHappeningPlayer(ApplicationHappeningPlayer player);

  bool tapEnabled() const;
  bool tapOnMainLoop() const;

  // Appends one JSON line per verdict of an active tap to the file (created if need be).
  // Returns an error text when the file cannot be opened.
  std::optional<std::string> openEffectsLog(const std::string& path);
  // Reads control lines from `path` on a background thread and plays each one on the main loop,
  // in order. A path that does not exist becomes a FIFO; a FIFO is read until the process ends, a
  // plain file until its end. A line that is no happening goes to `diagnostic`. The desktop must
  // live until the process ends. Returns an error text when the pipe cannot be opened.
  std::optional<std::string> startControlPipe(const std::string& path,
                                              std::function<void(std::string_view message)> diagnostic);

  // InputMonitoring
  ListenAccess checkListenEventAccess() override;
  bool requestListenEventAccess() override;
  // AccessibilityTrust
  bool isProcessTrusted() override;
  // FrontmostApplication
  std::optional<RunningApplication> frontmostApplication() override;
  // EventTaps
  std::unique_ptr<EventTap> createListenOnlyTap(std::uint64_t eventMask, TapCallback callback) override;
  std::unique_ptr<EventTap> createActiveTap(std::uint64_t eventMask, ActiveTapCallback callback) override;

 private:
  class Tap;
  struct TapState;

  std::unique_ptr<EventTap> createTap(std::uint64_t eventMask, ActiveTapCallback callback, bool active,
                                      std::string call);
  void deliver(std::shared_ptr<TapState> tap, const TapEvent& event);
  const RunningApplication* findApp(std::int32_t pid) const;  // under mutex_

  helpers::MainLoop& loop_;
  mutable std::mutex mutex_;
  DesktopPermissions permissions_;
  std::vector<RunningApplication> applications_;
  std::optional<std::int32_t> frontmostPid_;
  bool accessRequested_ = false;
  std::vector<std::string> calls_;
  std::shared_ptr<TapState> tap_;  // the live tap, shared with its handle
  ActivationListener activationListener_;
  ApplicationHappeningPlayer applicationPlayer_;
  int effectsFd_ = -1;
};

}  // namespace ring::desktop
