/*
 * Stands in for the desktop services by replaying scripted state: permissions, a list of
 * applications and the frontmost pid answer the service queries. Every platform call is appended
 * to a call log. At most one tap lives at a time; its TapState is shared between `tap_` and the
 * handle the caller owns. Injected happenings are posted to the main loop, and each checks the
 * tap's state under `mutex_` before the callback runs outside the lock. An active tap's verdicts
 * are appended as JSON lines to the effects log when one is open.
 */
#include "helpers/shared/desktop/scripted_desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers/shared/stdin_reader.h"

namespace ring::desktop {

namespace {

// Formats the event mask for the call log, e.g. 0x1c00 gives "0x1c00".
std::string hex(std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

// Shared by the desktop's `tap_` and the Tap handle, so it outlives whichever of the two lets go
// first.
struct ScriptedDesktop::TapState {
  std::uint64_t mask = 0;
  ActiveTapCallback callback;
  bool active = false;  // an active filter (its verdicts go to the effects log)
  bool enabled = false;
  bool onLoop = false;
};

class ScriptedDesktop::Tap final : public EventTap {
 public:
  Tap(ScriptedDesktop& desktop, std::shared_ptr<TapState> state) : desktop_(desktop), state_(std::move(state)) {}
  // Clears `tap_` only if it still points at this handle's state, which lets a later createTap
  // succeed once the handle is destroyed.
  ~Tap() override {
    std::lock_guard lock(desktop_.mutex_);
    if (desktop_.tap_ == state_) desktop_.tap_.reset();
  }
  void setEnabled(bool enabled) override {
    // log() takes `mutex_` itself, so it runs before this method locks; the mutex is not
    // recursive.
    desktop_.log(enabled ? "tapEnable" : "tapDisable");
    std::lock_guard lock(desktop_.mutex_);
    state_->enabled = enabled;
  }
  bool addToMainLoop() override {
    desktop_.log("tapAddToMainLoop");
    std::lock_guard lock(desktop_.mutex_);
    state_->onLoop = true;
    return true;
  }
  void removeFromMainLoop() override {
    desktop_.log("tapRemoveFromMainLoop");
    std::lock_guard lock(desktop_.mutex_);
    state_->onLoop = false;
  }

 private:
  ScriptedDesktop& desktop_;
  std::shared_ptr<TapState> state_;
};

ScriptedDesktop::ScriptedDesktop(helpers::MainLoop& loop, DesktopPermissions permissions,
                                 std::vector<RunningApplication> applications,
                                 std::optional<std::int32_t> frontmostPid)
    : loop_(loop),
      permissions_(permissions),
      applications_(std::move(applications)),
      frontmostPid_(frontmostPid) {}

ScriptedDesktop::ScriptedDesktop(helpers::MainLoop& loop, const DesktopFixture& fixture)
    : ScriptedDesktop(loop, fixture, {}, fixture.frontmostPid) {
  // Only the `app` part of each fixture entry is kept, in fixture order, so findApp returns the
  // first entry with a matching pid.
  for (const auto& app : fixture.applications) applications_.push_back(app.app);
}

ScriptedDesktop::~ScriptedDesktop() {
  if (effectsFd_ >= 0) ::close(effectsFd_);
}

void ScriptedDesktop::log(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> ScriptedDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

const RunningApplication* ScriptedDesktop::findApp(std::int32_t pid) const {
  for (const auto& app : applications_) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

void ScriptedDesktop::setActivationListener(ActivationListener listener) {
  std::lock_guard lock(mutex_);
  activationListener_ = std::move(listener);
}

// ---- happenings ----------------------------------------------------------------------------

void ScriptedDesktop::deliver(std::shared_ptr<TapState> tap, const TapEvent& event) {
  // The callback runs without `mutex_` held, so it may call back into the desktop (for example
  // setEnabled). The shared_ptr it was handed keeps the state alive even if the handle is
  // destroyed inside the callback.
  const TapVerdict verdict = tap->callback(event);
  if (!tap->active) return;
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = effectsFd_;
  }
  if (fd < 0) return;
  nlohmann::json line = {{"tap", tapEventName(event.type)},
                         {"verdict", verdict == TapVerdict::pass ? "pass" : "withhold"}};
  // Only keyboard notices carry a key code, and only key-down carries the auto-repeat value; the
  // others log just the tap and the verdict.
  if (event.type == tap_event::keyDown || event.type == tap_event::keyUp || event.type == tap_event::flagsChanged) {
    line["keyCode"] = event.keyCode;
  }
  if (event.type == tap_event::keyDown) line["autorepeat"] = event.autorepeat;
  const std::string text = line.dump() + "\n";
  // One write per line: a reader never sees half a line. Errors are not looked at.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

void ScriptedDesktop::injectTapEvent(const TapEvent& event) {
  loop_.post([this, event] {
    std::shared_ptr<TapState> tap;
    {
      std::lock_guard lock(mutex_);
      // A disabled tap, one not on the main loop, or no tap at all drops the event silently.
      if (!tap_ || !tap_->enabled || !tap_->onLoop) return;
      // Bit n of the mask selects type n; with mask 0x1c00 keyDown (10) passes and leftMouseDown
      // (1) is dropped. Types of 64 and above, such as the tap-disabled notices, skip this check.
      if (event.type < 64 && ((tap_->mask >> event.type) & 1u) == 0) return;
      tap = tap_;
    }
    deliver(std::move(tap), event);
  });
}

void ScriptedDesktop::disableTap(std::uint32_t type) {
  loop_.post([this, type] {
    std::shared_ptr<TapState> tap;
    {
      std::lock_guard lock(mutex_);
      // Unlike injected events, the notice needs only the tap to be on the loop, and it arrives
      // even if the tap is already disabled.
      if (!tap_ || !tap_->onLoop) return;
      tap_->enabled = false;
      tap = tap_;
    }
    // Every field other than the type keeps its default.
    TapEvent event;
    event.type = type;
    deliver(std::move(tap), event);
  });
}

void ScriptedDesktop::activate(std::int32_t pid) {
  loop_.post([this, pid] {
    std::optional<RunningApplication> previous;
    std::optional<RunningApplication> next;
    ActivationListener listener;
    {
      std::lock_guard lock(mutex_);
      // An unknown pid yields nullopt for `previous` or `next`, yet it still becomes frontmost, so
      // frontmostApplication then returns nothing.
      if (frontmostPid_) {
        if (const auto* app = findApp(*frontmostPid_)) previous = *app;
      }
      if (const auto* app = findApp(pid)) next = *app;
      frontmostPid_ = pid;
      // The listener is copied under the lock and called after it is released, so it may query the
      // desktop.
      listener = activationListener_;
    }
    if (listener) listener(previous, next);
  });
}

std::optional<std::string> ScriptedDesktop::play(const Happening& happening) {
  switch (happening.kind) {
    case Happening::Kind::tapEvent:
      injectTapEvent(happening.event);
      break;
    case Happening::Kind::tapDisabled:
      disableTap(happening.event.type);
      break;
    case Happening::Kind::activate:
      activate(happening.pid);
      break;
    case Happening::Kind::application: {
      ApplicationHappeningPlayer player;
      {
        std::lock_guard lock(mutex_);
        player = applicationPlayer_;
      }
      // With no player set, an application happening is ignored and no error is returned.
      if (player) return player(happening);
      break;
    }
  }
  return std::nullopt;
}

void ScriptedDesktop::setApplicationHappeningPlayer(ApplicationHappeningPlayer player) {
  std::lock_guard lock(mutex_);
  applicationPlayer_ = std::move(player);
}

bool ScriptedDesktop::tapEnabled() const {
  std::lock_guard lock(mutex_);
  return tap_ && tap_->enabled;
}

bool ScriptedDesktop::tapOnMainLoop() const {
  std::lock_guard lock(mutex_);
  return tap_ && tap_->onLoop;
}

std::optional<std::string> ScriptedDesktop::openEffectsLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("effects log ") + path + ": " + std::strerror(errno);
  std::lock_guard lock(mutex_);
  // Opening again replaces the earlier log; its descriptor is closed under the lock that deliver
  // uses to read it.
  if (effectsFd_ >= 0) ::close(effectsFd_);
  effectsFd_ = fd;
  return std::nullopt;
}

std::optional<std::string> ScriptedDesktop::startControlPipe(const std::string& path,
                                                             std::function<void(std::string_view)> diagnostic) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a missing path becomes a FIFO; any other stat failure, or a failed mkfifo, is reported
    // with errno's text.
    if (errno != ENOENT || ::mkfifo(path.c_str(), 0600) != 0) {
      return std::string("control pipe ") + path + ": " + std::strerror(errno);
    }
    // Stats again so `info` describes the new FIFO and the open below picks read-write.
    if (::stat(path.c_str(), &info) != 0) return std::string("control pipe ") + path + ": " + std::strerror(errno);
  }
  // A FIFO is opened for writing too, so that it never reads as ended when a writer closes it.
  const int fd = ::open(path.c_str(), (S_ISFIFO(info.st_mode) ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return std::string("control pipe ") + path + ": " + std::strerror(errno);
  // Each line is parsed and then played in turn; play itself posts the tap and activation
  // happenings to the main loop.
  helpers::startLineReader(fd, [this, diagnostic = std::move(diagnostic)](std::string_view line) {
    auto happening = parseHappening(line);
    if (!happening) {
      if (diagnostic) diagnostic("control pipe: " + happening.error());
      return;
    }
    if (auto error = play(*happening); error && diagnostic) diagnostic("control pipe: " + *error);
  });
  return std::nullopt;
}

// ---- services ------------------------------------------------------------------------------

ListenAccess ScriptedDesktop::checkListenEventAccess() {
  log("checkListenEventAccess");
  std::lock_guard lock(mutex_);
  // The after-request value applies only once requestListenEventAccess has run. For example,
  // unknown before and granted after means checks answer unknown until the request, then granted.
  if (accessRequested_ && permissions_.listenAccessAfterRequest) return *permissions_.listenAccessAfterRequest;
  return permissions_.listenAccess;
}

bool ScriptedDesktop::requestListenEventAccess() {
  log("requestListenEventAccess");
  std::lock_guard lock(mutex_);
  accessRequested_ = true;
  return permissions_.listenAccessAfterRequest.value_or(permissions_.listenAccess) == ListenAccess::granted;
}

bool ScriptedDesktop::isProcessTrusted() {
  log("isProcessTrusted");
  std::lock_guard lock(mutex_);
  return permissions_.accessibilityTrusted;
}

std::optional<RunningApplication> ScriptedDesktop::frontmostApplication() {
  std::lock_guard lock(mutex_);
  if (!frontmostPid_) return std::nullopt;
  const auto* app = findApp(*frontmostPid_);
  if (!app) return std::nullopt;
  return *app;
}

std::unique_ptr<EventTap> ScriptedDesktop::createTap(std::uint64_t eventMask, ActiveTapCallback callback,
                                                     bool active, std::string call) {
  log(std::move(call));
  std::lock_guard lock(mutex_);
  // A second tap is refused while the first one's state is still live, as is any tap when the
  // permissions deny taps.
  if (!permissions_.eventTapAvailable || tap_) return nullptr;
  tap_ = std::make_shared<TapState>();
  tap_->mask = eventMask;
  tap_->callback = std::move(callback);
  tap_->active = active;
  // A new tap is enabled but not on the loop, so events reach it only after addToMainLoop.
  tap_->enabled = true;  // a new tap starts enabled
  return std::make_unique<Tap>(*this, tap_);
}

std::unique_ptr<EventTap> ScriptedDesktop::createListenOnlyTap(std::uint64_t eventMask, TapCallback callback) {
  return createTap(
      eventMask,
      [callback = std::move(callback)](const TapEvent& event) {
        if (callback) callback(event);
        return TapVerdict::pass;
      },
      false, "createListenOnlyTap " + hex(eventMask));
}

std::unique_ptr<EventTap> ScriptedDesktop::createActiveTap(std::uint64_t eventMask, ActiveTapCallback callback) {
  return createTap(eventMask, std::move(callback), true, "createActiveTap " + hex(eventMask));
}

}  // namespace ring::desktop
