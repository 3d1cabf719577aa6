/*
 * Turns host command lines into engine calls and runs hotkey-tap from start-up to stop.
 * parseHotkeyCommand checks a line and builds a HotkeyCommand. updateContext, called with each
 * line on the reader's thread, stops the loop itself for "shutdown" and posts every other command
 * to the main loop, where applyHotkeyCommand changes the ShortcutEngine. run() starts the reader,
 * obtains the keyboard tap whose callback hands each event to the engine and maps its verdict,
 * then runs the loop until it stops.
 */
#include "helpers/hotkey-tap/hotkey_tap.h"

namespace ring::hotkey {

HotkeyIo HotkeyIo::process() {
  HotkeyIo io;
  io.emit = [](const helpers::HelperEvent& event) { helpers::emit(event); };
  io.startReader = [](helpers::LineHandler handler) { helpers::startStdinReader(std::move(handler)); };
  io.installSigterm = [](helpers::MainLoop& loop) { helpers::installSigtermHandler(loop); };
  io.timestampMs = [] { return helpers::helperTimestampMs(); };
  return io;
}

namespace {

// The keys of a shortcut command: an array of raw key names, all known. Nothing otherwise.
std::optional<std::vector<ActivationShortcutKey>> shortcutKeys(const nlohmann::json& body) {
  auto it = body.find("keys");
  // A missing or non-array "keys" rejects the whole command, so the current shortcut stays as it
  // was.
  if (it == body.end() || !it->is_array()) return std::nullopt;
  KeySet keys;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    auto key = shortcutKeyFromRaw(item.get_ref<const std::string&>());
    if (!key) return std::nullopt;  // any unknown name leaves the shortcut as it is
    keys.insert(*key);
  }
  // An empty array is rejected the same way, so an accepted shortcut has at least one key;
  // ["fn","fn"] is accepted as the single key fn.
  if (keys.empty()) return std::nullopt;
  return keys.keys();  // case order; repeats collapse
}

}  // namespace

std::optional<HotkeyCommand> parseHotkeyCommand(std::string_view line) {
  auto parsed = helpers::parseHelperCommand(line);
  // Lines that fail the shared parse are ignored, like lines of an unknown type.
  if (!parsed) return std::nullopt;
  const auto& body = parsed->body;
  const auto& type = parsed->type;
  HotkeyCommand command;
  if (type == "set_context") {
    command.kind = HotkeyCommand::Kind::setContext;
    // set_context is accepted whatever its body holds: a field that is missing or not a boolean
    // stays empty, and applyHotkeyCommand then keeps the engine's current value for it. For
    // example, {"sessionActive":"yes"} yields a setContext command that changes nothing.
    for (auto [key, field] : {std::pair{"sessionActive", &command.sessionActive},
                              {"assistantShortcutEnabled", &command.assistantShortcutEnabled},
                              {"allowSpaceToggle", &command.allowSpaceToggle},
                              {"swallowSpace", &command.swallowSpace},
                              {"shortcutEnabled", &command.shortcutEnabled}}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_boolean()) *field = it->get<bool>();
    }
    // A non-string mode leaves the field empty; a string is stored as fnInterceptionModeFromRaw
    // returns it.
    if (auto it = body.find("fnInterceptionMode"); it != body.end() && it->is_string()) {
      command.fnInterceptionMode = fnInterceptionModeFromRaw(it->get_ref<const std::string&>());
    }
    return command;
  }
  if (type == "set_activation_shortcut" || type == "set_assistant_shortcut") {
    auto keys = shortcutKeys(body);
    // Bad keys drop the command entirely, so the engine's tracking is not reset either.
    if (!keys) return std::nullopt;
    command.kind = type == "set_activation_shortcut" ? HotkeyCommand::Kind::setActivationShortcut
                                                      : HotkeyCommand::Kind::setAssistantShortcut;
    command.keys = std::move(*keys);
    return command;
  }
  if (type == "begin_shortcut_capture") {
    command.kind = HotkeyCommand::Kind::beginCapture;
    return command;
  }
  if (type == "cancel_shortcut_capture") {
    command.kind = HotkeyCommand::Kind::cancelCapture;
    return command;
  }
  if (type == "shutdown") {
    command.kind = HotkeyCommand::Kind::shutdown;
    return command;
  }
  return std::nullopt;
}

// engine_ is built from io_ and not from the io parameter, which has been moved from by then; this
// depends on io_ being declared before engine_ in HotkeyTap.
HotkeyTap::HotkeyTap(helpers::MainLoop& loop, HotkeyPlatform platform, HotkeyIo io)
    : loop_(loop),
      platform_(platform),
      io_(std::move(io)),
      engine_(EngineServices{
          io_.emit,
          io_.timestampMs,
          [&loop](std::chrono::milliseconds delay, std::function<void()> task) {
            // Delayed activations are posted to the same main loop, so they run on the thread the
            // engine expects.
            return loop.postDelayed(delay, std::move(task));
          },
          [&workspace = platform.workspace]() -> std::optional<FrontmostApp> {
            auto app = workspace.frontmostApplication();
            if (!app) return std::nullopt;
            // An application without a name or bundle identifier is reported with empty strings
            // for those fields.
            return FrontmostApp{app->localizedName.value_or(""), app->bundleId.value_or("")};
          },
      }) {}

HotkeyTap::~HotkeyTap() = default;

void HotkeyTap::emitStatus(const char* state) { io_.emit({{"type", "status"}, {"state", state}}); }

int HotkeyTap::run() {
  // The context and the tracking hold their start values from construction.
  io_.startReader([this](std::string_view line) { updateContext(line); });
  emitStatus("starting");

  if (platform_.inputMonitoring.checkListenEventAccess() != desktop::ListenAccess::granted) {
    // Lets the system ask the user; the answer is not used.
    (void)platform_.inputMonitoring.requestListenEventAccess();
  }
  // Every engine verdict other than pass withholds the event from other applications.
  eventTap_ = platform_.eventTaps.createActiveTap(kKeyboardEventMask, [this](const desktop::TapEvent& event) {
    return engine_.eventTapCallback(event.type, event.keyCode, event.autorepeat) == Verdict::pass
               ? desktop::TapVerdict::pass
               : desktop::TapVerdict::withhold;
  });
  if (!eventTap_) {
    const char* kind;
    const char* message;
    int status;
    // Listen access is checked again after the failure, and the first missing permission decides
    // the error: with listen access still denied the kind is input_monitoring and the status 4,
    // even when Accessibility is missing too.
    if (platform_.inputMonitoring.checkListenEventAccess() != desktop::ListenAccess::granted) {
      kind = "input_monitoring";
      message = "Input Monitoring permission is required to capture the global activation shortcut.";
      status = kExitNoInputMonitoring;
    } else if (!platform_.accessibility.isProcessTrusted()) {
      kind = "accessibility";
      message = "Accessibility permission is required to capture the activation shortcut globally.";
      status = kExitNotTrusted;
    } else {
      kind = "event_tap";
      message = "Unable to create event tap. Grant Accessibility permission and restart the app.";
      status = kExitNoEventTap;
    }
    io_.emit({{"type", "permission_error"}, {"kind", kind}, {"message", message}});
    return status;
  }
  eventTap_->addToMainLoop();
  eventTap_->setEnabled(true);

  // SIGTERM gets its handler only once the tap is in place, just before the loop runs.
  io_.installSigterm(loop_);
  emitStatus("ready");
  // A "shutdown" or SIGTERM that came before this point is remembered: run() returns at once.
  loop_.run();
  emitStatus("stopped");
  // Released as it is: neither disabled nor taken off the loop first.
  eventTap_.reset();
  return kExitStopped;
}

void HotkeyTap::updateContext(std::string_view line) {
  auto command = parseHotkeyCommand(line);
  if (!command) return;
  if (command->kind == HotkeyCommand::Kind::shutdown) {
    // Not posted like the other commands: the loop is stopped from the reader's thread.
    loop_.stop();
    return;
  }
  // The task owns the moved command, so it stays valid after the reader goes on to the next line.
  loop_.post([this, command = std::move(*command)] { applyHotkeyCommand(engine_, command); });
}

void applyHotkeyCommand(ShortcutEngine& engine, const HotkeyCommand& command) {
  switch (command.kind) {
    case HotkeyCommand::Kind::setContext: {
      // Starting from the engine's own context keeps the shortcut lists, which set_context cannot
      // change.
      ListenerContext context = engine.context();
      // Each field falls back to its current value: {"swallowSpace":false} changes swallowSpace
      // alone.
      context.sessionActive = command.sessionActive.value_or(context.sessionActive);
      context.assistantShortcutEnabled = command.assistantShortcutEnabled.value_or(context.assistantShortcutEnabled);
      context.allowSpaceToggle = command.allowSpaceToggle.value_or(context.allowSpaceToggle);
      context.swallowSpace = command.swallowSpace.value_or(context.swallowSpace);
      context.shortcutEnabled = command.shortcutEnabled.value_or(context.shortcutEnabled);
      context.fnInterceptionMode = command.fnInterceptionMode.value_or(context.fnInterceptionMode);
      // Unlike the shortcut commands, a context change neither resets nor recomputes the tracking;
      // held keys meet the new values at the next tap event or pending activation.
      engine.setContext(context);
      break;
    }
    case HotkeyCommand::Kind::setActivationShortcut:
      engine.setActivationShortcut(command.keys);
      break;
    case HotkeyCommand::Kind::setAssistantShortcut:
      engine.setAssistantShortcut(command.keys);
      break;
    case HotkeyCommand::Kind::beginCapture:
      engine.beginShortcutCapture();
      break;
    case HotkeyCommand::Kind::cancelCapture:
      engine.cancelShortcutCapture();
      break;
    case HotkeyCommand::Kind::shutdown:
      break;  // stops the loop on the reader's thread, never queued
  }
}

}  // namespace ring::hotkey
