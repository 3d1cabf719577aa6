/*
 * Runs the monitor's program frame. MonitorIo::process ties events, debug text, standard input,
 * SIGTERM and the environment to the process. run() checks permissions, starts observation and the
 * event tap, reports what is missing, then runs the main loop until a stop and tears down.
 * Commands arrive on the reader's thread through updateContext: set_context writes the atomic
 * flags directly, content and refresh requests are posted to the main loop, and shutdown stops it.
 */
#include "helpers/textsel-monitor/monitor.h"

#include <cstdio>
#include <cstdlib>

namespace ring::textsel {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

MonitorIo MonitorIo::process() {
  MonitorIo io;
  io.emit = [](const helpers::HelperEvent& event) { helpers::emit(event); };
  io.writeDebug = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  io.startReader = [](helpers::LineHandler handler) { helpers::startStdinReader(std::move(handler)); };
  io.installSigterm = [](helpers::MainLoop& loop) { helpers::installSigtermHandler(loop); };
  // An unset variable gives nothing, while one set to empty gives "", so callers can tell the two
  // apart.
  io.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return io;
}

// Built once on first call; lookups are exact string matches, so case matters.
const std::set<std::string>& browserBundleIDs() {
  static const std::set<std::string> ids = {
      "com.apple.Safari",        "com.apple.SafariTechnologyPreview", "com.google.Chrome",
      "com.google.Chrome.canary", "org.mozilla.firefox",               "company.thebrowser.Browser",
      "com.microsoft.edgemac",   "com.brave.Browser",                 "com.vivaldi.Vivaldi",
      "com.operasoftware.Opera",
  };
  return ids;
}

// detector_ and content_ are declared after io_ and flags_, so both exist when these are built;
// the lambdas capture this and reach io_ and debugLog only when called.
TextselMonitor::TextselMonitor(helpers::MainLoop& loop, Platform platform, MonitorIo io)
    : loop_(loop),
      platform_(platform),
      io_(std::move(io)),
      detector_(loop, platform, flags_, browserBundleIDs(),
                DetectorIo{[this](const helpers::HelperEvent& event) { io_.emit(event); },
                           [this](std::string_view text) { debugLog(text); }}),
      content_(platform, flags_, browserBundleIDs(), detector_,
               ContentIo{[this](const helpers::HelperEvent& event) { io_.emit(event); },
                         [this](std::string_view text) { debugLog(text); }}) {}

TextselMonitor::~TextselMonitor() = default;

// With logging off, writeDebug is never called; otherwise prefix, text and newline go out as one
// whole line per call.
void TextselMonitor::debugLog(std::string_view text) const {
  if (!debugLoggingEnabled_) return;
  std::string line = "[textsel-monitor] ";
  line.append(text);
  line.push_back('\n');
  io_.writeDebug(line);
}

void TextselMonitor::emitStatus(const char* state) { io_.emit({{"type", "status"}, {"state", state}}); }

void TextselMonitor::emitPermissionError(const char* kind, const char* message) {
  io_.emit({{"type", "permission_error"}, {"kind", kind}, {"message", message}});
}

int TextselMonitor::run() {
  // The flags hold their start values from construction.
  debugLoggingEnabled_ = io_.environment("VANTREL_SELECTION_DEBUG") == std::optional<std::string>("1");
  // Builds the set here, on the calling thread, before the reader and the loop use it.
  browserBundleIDs();

  // From here on the host's commands are accepted, on the reader's thread.
  io_.startReader([this](std::string_view line) { updateContext(line); });
  emitStatus("starting");

  // The request happens only when access is not already granted.
  if (platform_.inputMonitoring.checkListenEventAccess() != ListenAccess::granted) {
    // Lets the system ask the user; whatever the answer, the tap below decides.
    (void)platform_.inputMonitoring.requestListenEventAccess();
  }
  accessibilityTrusted_ = platform_.accessibility.isProcessTrusted();
  if (accessibilityTrusted_) startAccessibilityObservation();
  // The tap is tried whatever the trust result, so either one alone is enough to keep running.
  if (!eventTap_) installEventTap();

  if (!accessibilityTrusted_) {
    emitPermissionError("accessibility", "Accessibility permission is required to watch text selection.");
  }
  if (!eventTap_) {
    // The second check sees any grant from the request: if granted, the tap itself failed;
    // otherwise the permission is missing.
    if (platform_.inputMonitoring.checkListenEventAccess() == ListenAccess::granted) {
      emitPermissionError("event_tap", "Unable to create event tap. Restart the app to retry.");
    } else {
      emitPermissionError("input_monitoring",
                          "Input Monitoring permission is required to observe selection gestures.");
    }
    // Only when neither trust nor a tap exists does run() leave before the loop, without SIGTERM
    // handling, "ready" or "stopped".
    if (!accessibilityTrusted_) return kExitNoAccess;
  }

  // Installed right before "ready", so a signal before this point follows the early-exit path's
  // default handling.
  io_.installSigterm(loop_);
  emitStatus("ready");
  // A "shutdown" or SIGTERM that came before this point is remembered: run() returns at once.
  loop_.run();
  teardown();
  return kExitStopped;
}

// A failed creation leaves eventTap_ empty, which the permission checks and teardown rely on.
void TextselMonitor::installEventTap() {
  auto tap = platform_.eventTaps.createListenOnlyTap(kSelectionGestureEventMask,
                                                     [this](const TapEvent& event) { eventTapCallback(event); });
  if (!tap) return;
  // Records whether the source was added, so teardown removes it only then.
  runLoopSource_ = tap->addToMainLoop();
  tap->setEnabled(true);
  eventTap_ = std::move(tap);
}

void TextselMonitor::eventTapCallback(const TapEvent& event) {
  // A tap that the system switches off is switched on again at once, even while suppressed.
  detector_.eventTapCallback(event, eventTap_.get());
}

void TextselMonitor::startAccessibilityObservation() { detector_.start(); }

void TextselMonitor::refreshSelectionContext() { detector_.refresh(); }

void TextselMonitor::answerContentRequest(const std::optional<std::string>& requestId) {
  content_.answerContentRequest(requestId);
}

void TextselMonitor::updateContext(std::string_view line) {
  auto command = helpers::parseHelperCommand(line);
  if (!command) return;
  const auto& body = command->body;
  if (command->type == "set_context") {
    // Only JSON booleans are stored; other values and absent keys leave a flag unchanged, and the
    // debug line then shows all three current values.
    for (auto [key, flag] : {std::pair{"watchEnabled", &flags_.watchEnabled},
                             {"eventTapEnabled", &flags_.eventTapEnabled},
                             {"browserProbeEnabled", &flags_.browserProbeEnabled}}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_boolean()) flag->store(it->get<bool>());
    }
    debugLog(std::string("Context updated: watchEnabled=") + boolText(flags_.watchEnabled.load()) +
             ", heuristic=" + boolText(flags_.eventTapEnabled.load()) +
             ", browserProbe=" + boolText(flags_.browserProbeEnabled.load()));
  } else if (command->type == "get_selection_content") {
    std::optional<std::string> requestId;
    // A non-string id is dropped, so the answer has no requestId field.
    if (auto it = body.find("requestId"); it != body.end() && it->is_string()) requestId = it->get<std::string>();
    // The answer is built on the main thread; the id is moved into the posted task.
    loop_.post([this, requestId = std::move(requestId)] { answerContentRequest(requestId); });
  } else if (command->type == "refresh_selection_context") {
    loop_.post([this] { refreshSelectionContext(); });
  } else if (command->type == "shutdown") {
    // Called on the reader's thread; run() then continues with teardown on its own thread.
    loop_.stop();
  }
}

// Observers stop first, then the tap is disabled before its source is removed and it is released.
// "stopped" is written last, after the saved volume is restored.
void TextselMonitor::teardown() {
  detector_.teardownCurrentObserver();
  detector_.stopWorkspaceObservation();

  if (eventTap_) {
    eventTap_->setEnabled(false);
    if (runLoopSource_) eventTap_->removeFromMainLoop();
    eventTap_.reset();
    runLoopSource_ = false;
    detector_.resetGestureState();
  }
  // A volume still saved by an unfinished synthetic copy is put back.
  content_.restoreSavedAlertVolume();

  emitStatus("stopped");
}

}  // namespace ring::textsel
