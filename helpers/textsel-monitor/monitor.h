// textsel-monitor's program frame: start-up with its permission checks and event tap, the
// commands from the host, the main loop and the teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/main_loop.h"
#include "helpers/shared/stdin_reader.h"
#include "helpers/textsel-monitor/platform.h"
#include "helpers/textsel-monitor/selection_content.h"
#include "helpers/textsel-monitor/selection_detector.h"

namespace ring::textsel {

// How the program meets its process: standard streams, the environment and signals.
struct MonitorIo {
  std::function<void(const helpers::HelperEvent&)> emit;
  std::function<void(std::string_view text)> writeDebug;  // one whole debug line, "\n" included
  std::function<void(helpers::LineHandler)> startReader;
  std::function<void(helpers::MainLoop&)> installSigterm;
  std::function<std::optional<std::string>(const char* name)> environment;

  // Standard output, standard error, standard input, SIGTERM and the process environment.
  static MonitorIo process();
};

// Exit statuses.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitNoAccess = 2;  // neither Accessibility nor an event tap

// The events that reach the event tap: left mouse down and up, key up, flags changed.
inline constexpr std::uint64_t kSelectionGestureEventMask = 0x1806;

// The browsers that AppleScript probes may address (exact bundle identifiers).
const std::set<std::string>& browserBundleIDs();

class TextselMonitor {
 public:
  TextselMonitor(helpers::MainLoop& loop, Platform platform, MonitorIo io);
  ~TextselMonitor();

  // Start-up, main loop and teardown; returns the exit status.
  int run();

  // The command handler, called on the reader's thread with one line.
  void updateContext(std::string_view line);

  // Writes "[textsel-monitor] " + text to standard error when debug logging is on.
  void debugLog(std::string_view text) const;

  bool watchEnabled() const { return flags_.watchEnabled.load(); }
  bool eventTapEnabled() const { return flags_.eventTapEnabled.load(); }
  bool browserProbeEnabled() const { return flags_.browserProbeEnabled.load(); }
  bool accessibilityTrusted() const { return accessibilityTrusted_; }
  bool debugLoggingEnabled() const { return debugLoggingEnabled_; }
  bool hasEventTap() const { return eventTap_ != nullptr; }
  const SelectionContent& content() const { return content_; }

 private:
  void emitStatus(const char* state);
  void emitPermissionError(const char* kind, const char* message);
  void installEventTap();
  void eventTapCallback(const TapEvent& event);
  void startAccessibilityObservation();
  void refreshSelectionContext();
  void answerContentRequest(const std::optional<std::string>& requestId);
  void teardown();

  helpers::MainLoop& loop_;
  Platform platform_;
  MonitorIo io_;

  // Context flags: written by the reader's thread, read on the main thread.
  ContextFlags flags_;

  // Set during start-up, before the reader runs or on the main thread.
  bool accessibilityTrusted_ = false;
  bool debugLoggingEnabled_ = false;

  // Main-thread state.
  std::unique_ptr<EventTap> eventTap_;
  bool runLoopSource_ = false;  // the tap's source is on the main loop
  SelectionDetector detector_;
  SelectionContent content_;
};

}  // namespace ring::textsel
