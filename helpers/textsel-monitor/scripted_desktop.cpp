#include "helpers/textsel-monitor/scripted_desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace ring::textsel {

using nlohmann::json;

namespace {

using ScriptError = std::string;

template <class T>
using Parsed = ring::Result<T, ScriptError>;

ring::Err<ScriptError> fail(ScriptError message) { return ring::Err<ScriptError>{std::move(message)}; }

Parsed<ListenAccess> parseListenAccess(const json& value, const std::string& key) {
  if (value == "granted") return ListenAccess::granted;
  if (value == "denied") return ListenAccess::denied;
  if (value == "unknown") return ListenAccess::unknown;
  return fail(ScriptError(key + ": expected \"granted\", \"denied\" or \"unknown\""));
}

Parsed<double> number(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fail(ScriptError(where + "." + key + ": expected a number"));
  return it->get<double>();
}

Parsed<Rect> parseRect(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  Rect rect;
  for (auto [key, field] : {std::pair{"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}}) {
    auto n = number(value, key, where);
    if (!n) return fail(n.error());
    *field = *n;
  }
  return rect;
}

Parsed<Point> parsePoint(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  auto x = number(value, "x", where);
  if (!x) return fail(x.error());
  auto y = number(value, "y", where);
  if (!y) return fail(y.error());
  return Point{*x, *y};
}

Parsed<std::optional<std::string>> optionalString(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(ScriptError(where + "." + key + ": expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// A process id: an integer from 1 to 2^31 - 1. Larger numbers are refused, not narrowed.
bool isInt64(const json& value);
Parsed<std::int32_t> processId(const json& value, const std::string& where) {
  if (isInt64(value)) {
    const auto pid = value.get<std::int64_t>();
    if (pid >= 1 && pid <= std::numeric_limits<std::int32_t>::max()) return static_cast<std::int32_t>(pid);
  }
  return fail(ScriptError(where + ": expected a process id (an integer from 1 to 2147483647)"));
}

// A signed 64-bit integer; an unsigned number above its range is refused, not wrapped.
bool isInt64(const json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

Parsed<bool> optionalBool(const json& object, const char* key, bool fallback, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return fail(ScriptError(where + "." + key + ": expected true or false"));
  return it->get<bool>();
}

Parsed<ScriptedElement> parseElement(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  ScriptedElement element;
  if (auto it = value.find("selectedRange"); it != value.end()) {
    if (!it->is_object() || !it->contains("location") || !it->contains("length") ||
        !isInt64(it->at("location")) || !isInt64(it->at("length"))) {
      return fail(ScriptError(where + ".selectedRange: expected {\"location\": integer, \"length\": integer}"));
    }
    element.selectedRange = TextRange{it->at("location").get<std::int64_t>(), it->at("length").get<std::int64_t>()};
  }
  auto text = optionalString(value, "selectedText", where);
  if (!text) return fail(text.error());
  element.selectedText = *text;
  if (auto it = value.find("boundsForRange"); it != value.end()) {
    auto rect = parseRect(*it, where + ".boundsForRange");
    if (!rect) return fail(rect.error());
    element.boundsForRange = *rect;
  }
  auto settable = optionalBool(value, "valueSettable", false, where);
  if (!settable) return fail(settable.error());
  element.valueSettable = *settable;
  return element;
}

Parsed<ScriptedApplication> parseApplication(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  ScriptedApplication app;
  auto pid = value.find("pid");
  if (pid == value.end()) return fail(ScriptError(where + ".pid: expected a process id (an integer from 1 to 2147483647)"));
  auto parsedPid = processId(*pid, where + ".pid");
  if (!parsedPid) return fail(parsedPid.error());
  app.app.pid = *parsedPid;
  auto bundle = optionalString(value, "bundleId", where);
  if (!bundle) return fail(bundle.error());
  app.app.bundleId = *bundle;
  auto name = optionalString(value, "name", where);
  if (!name) return fail(name.error());
  app.app.localizedName = *name;
  if (auto it = value.find("focused"); it != value.end() && !it->is_null()) {
    auto element = parseElement(*it, where + ".focused");
    if (!element) return fail(element.error());
    app.focused = *element;
  }
  auto observable = optionalBool(value, "observable", true, where);
  if (!observable) return fail(observable.error());
  app.observable = *observable;
  return app;
}

std::string hex(std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

ring::Result<DesktopScript, std::string> parseDesktopScript(std::string_view text) {
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return fail(ScriptError("not valid JSON"));
  if (!root.is_object()) return fail(ScriptError("expected a JSON object"));
  DesktopScript script;
  auto trusted = optionalBool(root, "accessibilityTrusted", false, "fixture");
  if (!trusted) return fail(trusted.error());
  script.accessibilityTrusted = *trusted;
  if (auto it = root.find("inputMonitoring"); it != root.end()) {
    auto access = parseListenAccess(*it, "inputMonitoring");
    if (!access) return fail(access.error());
    script.listenAccess = *access;
  }
  if (auto it = root.find("inputMonitoringAfterRequest"); it != root.end()) {
    auto access = parseListenAccess(*it, "inputMonitoringAfterRequest");
    if (!access) return fail(access.error());
    script.listenAccessAfterRequest = *access;
  }
  // The system hands out a tap when listen access is granted, unless the fixture says otherwise.
  auto tap = optionalBool(root, "eventTap", script.listenAccess == ListenAccess::granted, "fixture");
  if (!tap) return fail(tap.error());
  script.eventTapAvailable = *tap;
  if (auto it = root.find("applications"); it != root.end()) {
    if (!it->is_array()) return fail(ScriptError("applications: expected an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto app = parseApplication((*it)[i], "applications[" + std::to_string(i) + "]");
      if (!app) return fail(app.error());
      script.applications.push_back(std::move(*app));
    }
  }
  if (auto it = root.find("frontmost"); it != root.end() && !it->is_null()) {
    auto pid = processId(*it, "frontmost");
    if (!pid) return fail(pid.error());
    script.frontmostPid = *pid;
    bool known = false;
    for (const auto& app : script.applications) known = known || app.app.pid == *script.frontmostPid;
    if (!known) return fail(ScriptError("frontmost: no application with pid " + std::to_string(*script.frontmostPid)));
  }
  if (auto it = root.find("screens"); it != root.end()) {
    if (!it->is_array()) return fail(ScriptError("screens: expected an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto rect = parseRect((*it)[i], "screens[" + std::to_string(i) + "]");
      if (!rect) return fail(rect.error());
      script.screens.push_back(*rect);
    }
  }
  if (auto it = root.find("mouse"); it != root.end()) {
    auto point = parsePoint(*it, "mouse");
    if (!point) return fail(point.error());
    script.mouse = *point;
  }
  return script;
}

ring::Result<DesktopScript, std::string> loadDesktopScript(const std::string& path) {
  // Not blocking: a FIFO without a writer reads as empty instead of holding up start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(ScriptError(std::string("cannot be read: ") + std::strerror(errno)));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(ScriptError(std::string("cannot be read: ") + std::strerror(error)));
    }
    if (n == 0) break;
    // Reading stops just past the limit, so that an endless file (a device) ends here too.
    if (text.size() + static_cast<std::size_t>(n) > kMaxDesktopFixtureBytes) {
      ::close(fd);
      return fail(ScriptError("larger than " + std::to_string(kMaxDesktopFixtureBytes) + " bytes"));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseDesktopScript(text);
}

// ---- the tap -------------------------------------------------------------------------------

struct ScriptedDesktop::TapState {
  TapCallback callback;
  bool enabled = false;
  bool onLoop = false;
};

class ScriptedDesktop::Tap final : public EventTap {
 public:
  Tap(ScriptedDesktop& desktop, std::shared_ptr<TapState> state) : desktop_(desktop), state_(std::move(state)) {}
  ~Tap() override {
    std::lock_guard lock(desktop_.mutex_);
    if (desktop_.tap_ == state_) desktop_.tap_.reset();
  }
  void setEnabled(bool enabled) override {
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

// ---- the desktop ---------------------------------------------------------------------------

ScriptedDesktop::ScriptedDesktop(helpers::MainLoop& loop, DesktopScript script)
    : loop_(loop), script_(std::move(script)) {}

ScriptedDesktop::~ScriptedDesktop() = default;

void ScriptedDesktop::log(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> ScriptedDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

const ScriptedApplication* ScriptedDesktop::findApp(std::int32_t pid) const {
  for (const auto& app : script_.applications) {
    if (app.app.pid == pid) return &app;
  }
  return nullptr;
}

const ScriptedElement* ScriptedDesktop::focusedOf(const AXElement& element) const {
  if (element.id != 1) return nullptr;
  const auto* app = findApp(element.pid);
  return app && app->focused ? &*app->focused : nullptr;
}

void ScriptedDesktop::injectTapEvent(const TapEvent& event) {
  loop_.post([this, event] {
    TapCallback callback;
    {
      std::lock_guard lock(mutex_);
      if (!tap_ || !tap_->enabled || !tap_->onLoop) return;
      callback = tap_->callback;
    }
    callback(event);
  });
}

void ScriptedDesktop::disableTapByTimeout() {
  loop_.post([this] {
    TapCallback callback;
    {
      std::lock_guard lock(mutex_);
      if (!tap_ || !tap_->onLoop) return;
      tap_->enabled = false;
      callback = tap_->callback;
    }
    TapEvent event;
    event.type = tap_event::tapDisabledByTimeout;
    callback(event);
  });
}

bool ScriptedDesktop::tapEnabled() const {
  std::lock_guard lock(mutex_);
  return tap_ && tap_->enabled;
}

bool ScriptedDesktop::tapOnMainLoop() const {
  std::lock_guard lock(mutex_);
  return tap_ && tap_->onLoop;
}

void ScriptedDesktop::activate(std::int32_t pid) {
  loop_.post([this, pid] {
    std::optional<RunningApplication> previous;
    std::optional<RunningApplication> next;
    std::vector<std::pair<bool, AppNotificationCallback>> observers;
    {
      std::lock_guard lock(mutex_);
      if (script_.frontmostPid) {
        if (const auto* app = findApp(*script_.frontmostPid)) previous = app->app;
      }
      if (const auto* app = findApp(pid)) next = app->app;
      script_.frontmostPid = pid;
      for (const auto& [id, entry] : workspaceObservers_) observers.push_back(entry);
    }
    if (previous && previous->pid != pid) {
      for (const auto& [activation, callback] : observers) {
        if (!activation) callback(previous);
      }
    }
    for (const auto& [activation, callback] : observers) {
      if (activation) callback(next);
    }
  });
}

// Accessibility

bool ScriptedDesktop::isProcessTrusted() {
  log("isProcessTrusted");
  std::lock_guard lock(mutex_);
  return script_.accessibilityTrusted;
}

AXElement ScriptedDesktop::applicationElement(std::int32_t pid) { return AXElement{pid, 0}; }

AXResult<AXValue> ScriptedDesktop::copyAttributeValue(const AXElement& element, const std::string& attribute) {
  log("copyAttributeValue " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " + attribute);
  std::lock_guard lock(mutex_);
  if (!script_.accessibilityTrusted) return Err{AXError::apiDisabled};
  const auto* app = findApp(element.pid);
  if (!app) return Err{AXError::invalidElement};
  if (element.id == 0) {
    if (attribute != "AXFocusedUIElement") return Err{AXError::attributeUnsupported};
    if (!app->focused) return Err{AXError::noValue};
    return AXValue(AXElement{element.pid, 1});
  }
  const auto* focused = focusedOf(element);
  if (!focused) return Err{AXError::invalidElement};
  if (attribute == "AXSelectedTextRange") {
    if (!focused->selectedRange) return Err{AXError::noValue};
    return AXValue(*focused->selectedRange);
  }
  if (attribute == "AXSelectedText") {
    if (!focused->selectedText) return Err{AXError::noValue};
    return AXValue(*focused->selectedText);
  }
  return Err{AXError::attributeUnsupported};
}

AXResult<AXValue> ScriptedDesktop::copyParameterizedAttributeValue(const AXElement& element,
                                                                   const std::string& attribute,
                                                                   const AXValue& parameter) {
  log("copyParameterizedAttributeValue " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " +
      attribute);
  std::lock_guard lock(mutex_);
  if (!script_.accessibilityTrusted) return Err{AXError::apiDisabled};
  const auto* focused = focusedOf(element);
  if (!focused) return Err{AXError::invalidElement};
  if (attribute != "AXBoundsForRange") return Err{AXError::attributeUnsupported};
  if (!std::holds_alternative<TextRange>(parameter)) return Err{AXError::illegalArgument};
  if (!focused->boundsForRange) return Err{AXError::noValue};
  return AXValue(*focused->boundsForRange);
}

bool ScriptedDesktop::isAttributeSettable(const AXElement& element, const std::string& attribute) {
  log("isAttributeSettable " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " + attribute);
  std::lock_guard lock(mutex_);
  if (!script_.accessibilityTrusted || attribute != "AXValue") return false;
  const auto* focused = focusedOf(element);
  return focused && focused->valueSettable;
}

AXResult<void> ScriptedDesktop::setAttributeValue(const AXElement& element, const std::string& attribute,
                                                  const AXValue&) {
  log("setAttributeValue " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " + attribute);
  std::lock_guard lock(mutex_);
  if (!script_.accessibilityTrusted) return Err{AXError::apiDisabled};
  if (!findApp(element.pid)) return Err{AXError::invalidElement};
  return ring::ok_v;
}

AXResult<AXObserverId> ScriptedDesktop::createObserver(std::int32_t pid, AXNotificationCallback callback) {
  log("createObserver " + std::to_string(pid));
  std::lock_guard lock(mutex_);
  if (!script_.accessibilityTrusted) return Err{AXError::apiDisabled};
  const auto* app = findApp(pid);
  if (!app || !app->observable) return Err{AXError::failure};
  const AXObserverId id = nextObserver_++;
  observers_[id] = Observer{pid, std::move(callback), false, {}};
  return id;
}

AXResult<void> ScriptedDesktop::addNotification(AXObserverId observer, const AXElement& element,
                                                const std::string& notification) {
  log("addNotification " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " + notification);
  std::lock_guard lock(mutex_);
  auto it = observers_.find(observer);
  if (it == observers_.end() || element.pid != it->second.pid) return Err{AXError::illegalArgument};
  if (!it->second.registrations.emplace(element.id, notification).second) {
    return Err{AXError::notificationAlreadyRegistered};
  }
  return ring::ok_v;
}

AXResult<void> ScriptedDesktop::removeNotification(AXObserverId observer, const AXElement& element,
                                                   const std::string& notification) {
  log("removeNotification " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " + notification);
  std::lock_guard lock(mutex_);
  auto it = observers_.find(observer);
  if (it == observers_.end()) return Err{AXError::illegalArgument};
  if (it->second.registrations.erase({element.id, notification}) == 0) {
    return Err{AXError::notificationNotRegistered};
  }
  return ring::ok_v;
}

void ScriptedDesktop::scheduleObserver(AXObserverId observer) {
  log("scheduleObserver");
  std::lock_guard lock(mutex_);
  if (auto it = observers_.find(observer); it != observers_.end()) it->second.scheduled = true;
}

void ScriptedDesktop::unscheduleObserver(AXObserverId observer) {
  log("unscheduleObserver");
  std::lock_guard lock(mutex_);
  observers_.erase(observer);
}

// InputMonitoring

ListenAccess ScriptedDesktop::checkListenEventAccess() {
  log("checkListenEventAccess");
  std::lock_guard lock(mutex_);
  if (accessRequested_ && script_.listenAccessAfterRequest) return *script_.listenAccessAfterRequest;
  return script_.listenAccess;
}

bool ScriptedDesktop::requestListenEventAccess() {
  log("requestListenEventAccess");
  std::lock_guard lock(mutex_);
  accessRequested_ = true;
  return script_.listenAccessAfterRequest.value_or(script_.listenAccess) == ListenAccess::granted;
}

// EventTaps

std::unique_ptr<EventTap> ScriptedDesktop::createListenOnlyTap(std::uint64_t eventMask, TapCallback callback) {
  log("createListenOnlyTap " + hex(eventMask));
  std::lock_guard lock(mutex_);
  if (!script_.eventTapAvailable || tap_) return nullptr;
  tap_ = std::make_shared<TapState>();
  tap_->callback = std::move(callback);
  tap_->enabled = true;  // a new tap starts enabled
  return std::make_unique<Tap>(*this, tap_);
}

// Workspace

std::optional<RunningApplication> ScriptedDesktop::frontmostApplication() {
  std::lock_guard lock(mutex_);
  if (!script_.frontmostPid) return std::nullopt;
  const auto* app = findApp(*script_.frontmostPid);
  if (!app) return std::nullopt;
  return app->app;
}

WorkspaceObserverId ScriptedDesktop::addActivationObserver(AppNotificationCallback callback) {
  log("addActivationObserver");
  std::lock_guard lock(mutex_);
  const auto id = nextWorkspaceObserver_++;
  workspaceObservers_[id] = {true, std::move(callback)};
  return id;
}

WorkspaceObserverId ScriptedDesktop::addDeactivationObserver(AppNotificationCallback callback) {
  log("addDeactivationObserver");
  std::lock_guard lock(mutex_);
  const auto id = nextWorkspaceObserver_++;
  workspaceObservers_[id] = {false, std::move(callback)};
  return id;
}

void ScriptedDesktop::removeObserver(WorkspaceObserverId observer) {
  log("removeObserver");
  std::lock_guard lock(mutex_);
  workspaceObservers_.erase(observer);
}

std::vector<Rect> ScriptedDesktop::screenFrames() {
  std::lock_guard lock(mutex_);
  return script_.screens;
}

Point ScriptedDesktop::mouseLocation() {
  std::lock_guard lock(mutex_);
  return script_.mouse;
}

}  // namespace ring::textsel
