#include "helpers/textsel-monitor/scripted_desktop.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ring::textsel {

using nlohmann::json;

namespace {

using ScriptError = std::string;

template <class T>
using Parsed = ring::Result<T, ScriptError>;

ring::Err<ScriptError> fail(ScriptError message) { return ring::Err<ScriptError>{std::move(message)}; }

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
        !desktop::isInt64(it->at("location")) || !desktop::isInt64(it->at("length"))) {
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

// The keys of an application entry that only this program reads.
Parsed<ScriptedApplication> parseApplication(const desktop::FixtureApplication& entry) {
  const json& value = entry.entry;
  const std::string& where = entry.where;
  ScriptedApplication app;
  app.app = entry.app;
  if (auto it = value.find("focused"); it != value.end() && !it->is_null()) {
    auto element = parseElement(*it, where + ".focused");
    if (!element) return fail(element.error());
    app.focused = *element;
  }
  auto observable = optionalBool(value, "observable", true, where);
  if (!observable) return fail(observable.error());
  app.observable = *observable;
  if (auto it = value.find("appleScript"); it != value.end() && !it->is_null()) {
    const std::string at = where + ".appleScript";
    if (!it->is_object()) return fail(ScriptError(at + ": expected an object"));
    ScriptOutcome outcome;
    if (auto result = it->find("result"); result != it->end()) {
      if (result->is_string()) {
        outcome.kind = ScriptOutcome::Kind::text;
        outcome.text = result->get<std::string>();
      } else if (!result->is_null()) {
        return fail(ScriptError(at + ".result: expected a string or null"));
      }
    } else {
      outcome.kind = ScriptOutcome::Kind::error;
      if (auto number = it->find("errorNumber"); number != it->end()) {
        if (!desktop::isInt64(*number)) return fail(ScriptError(at + ".errorNumber: expected an integer"));
        outcome.errorNumber = number->get<std::int64_t>();
      }
      auto description = optionalString(*it, "errorMessage", at);
      if (!description) return fail(description.error());
      outcome.errorDescription = description->value_or("");
    }
    app.appleScript = outcome;
  }
  return app;
}

}  // namespace

namespace {

Parsed<DesktopScript> scriptFrom(desktop::DesktopFixture fixture) {
  DesktopScript script;
  static_cast<desktop::DesktopPermissions&>(script) = fixture;
  script.frontmostPid = fixture.frontmostPid;
  script.controlPipe = fixture.controlPipe;
  script.effectsLog = fixture.effectsLog;
  for (const auto& entry : fixture.applications) {
    auto app = parseApplication(entry);
    if (!app) return fail(app.error());
    script.applications.push_back(std::move(*app));
  }
  const json& root = fixture.document;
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

// What an absent key grants: nothing.
constexpr desktop::FixtureDefaults kDefaults{false, ListenAccess::denied};

}  // namespace

ring::Result<DesktopScript, std::string> parseDesktopScript(std::string_view text) {
  auto fixture = desktop::parseDesktopFixture(text, kDefaults);
  if (!fixture) return fail(fixture.error());
  return scriptFrom(std::move(*fixture));
}

ring::Result<DesktopScript, std::string> loadDesktopScript(const std::string& path) {
  auto fixture = desktop::loadDesktopFixture(path, kDefaults);
  if (!fixture) return fail(fixture.error());
  return scriptFrom(std::move(*fixture));
}

// ---- the desktop ---------------------------------------------------------------------------

namespace {

std::vector<RunningApplication> runningApplications(const DesktopScript& script) {
  std::vector<RunningApplication> apps;
  for (const auto& app : script.applications) apps.push_back(app.app);
  return apps;
}

}  // namespace

ScriptedDesktop::ScriptedDesktop(helpers::MainLoop& loop, DesktopScript script)
    : loop_(loop), core_(loop, script, runningApplications(script), script.frontmostPid), script_(std::move(script)) {
  core_.setApplicationHappeningPlayer([this](const desktop::Happening& happening) { return playInApplication(happening); });
  core_.setActivationListener([this](const std::optional<RunningApplication>& previous,
                                     const std::optional<RunningApplication>& next) {
    notifyActivation(previous, next);
  });
}

ScriptedDesktop::~ScriptedDesktop() = default;

const ScriptedApplication* ScriptedDesktop::findApp(std::int32_t pid) const {
  for (const auto& app : script_.applications) {
    if (app.app.pid == pid) return &app;
  }
  return nullptr;
}

ScriptedApplication* ScriptedDesktop::findMutableApp(std::int32_t pid) {
  for (auto& app : script_.applications) {
    if (app.app.pid == pid) return &app;
  }
  return nullptr;
}

const ScriptedElement* ScriptedDesktop::focusedOf(const AXElement& element) const {
  auto id = focusedIds_.find(element.pid);
  if (element.id != (id == focusedIds_.end() ? 1 : id->second)) return nullptr;
  const auto* app = findApp(element.pid);
  return app && app->focused ? &*app->focused : nullptr;
}

void ScriptedDesktop::notifyObservers(std::int32_t pid, std::uint64_t elementId, const std::string& notification) {
  std::vector<AXNotificationCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : observers_) {
      if (observer.pid == pid && observer.scheduled && observer.registrations.count({elementId, notification}) != 0) {
        callbacks.push_back(observer.callback);
      }
    }
  }
  for (const auto& callback : callbacks) callback(AXElement{pid, elementId}, notification);
}

std::optional<std::string> ScriptedDesktop::playInApplication(const desktop::Happening& happening) {
  if (happening.name == "deactivate") {
    deactivate(happening.pid);
    return std::nullopt;
  }
  // "focused": the element that is focused after the change (null or absent: none for a focus
  // change; required for a selection change).
  std::optional<ScriptedElement> element;
  if (auto it = happening.detail.find("focused"); it != happening.detail.end() && !it->is_null()) {
    auto parsed = parseElement(*it, "focused");
    if (!parsed) return parsed.error();
    element = *parsed;
  }
  if (happening.name == "focusChanged") {
    changeFocus(happening.pid, std::move(element));
  } else {
    if (!element) return std::string("focused: expected an object");
    changeSelection(happening.pid, std::move(*element));
  }
  return std::nullopt;
}

void ScriptedDesktop::changeFocus(std::int32_t pid, std::optional<ScriptedElement> element) {
  loop_.post([this, pid, element = std::move(element)] {
    {
      std::lock_guard lock(mutex_);
      auto* app = findMutableApp(pid);
      if (!app) return;
      app->focused = element;
      auto [it, inserted] = focusedIds_.emplace(pid, 1);
      ++it->second;
    }
    notifyObservers(pid, 0, "AXFocusedUIElementChanged");
  });
}

void ScriptedDesktop::changeSelection(std::int32_t pid, ScriptedElement element) {
  loop_.post([this, pid, element = std::move(element)] {
    std::uint64_t focusedId = 0;
    {
      std::lock_guard lock(mutex_);
      auto* app = findMutableApp(pid);
      if (!app || !app->focused) return;
      app->focused = element;
      auto it = focusedIds_.find(pid);
      focusedId = it == focusedIds_.end() ? 1 : it->second;
    }
    notifyObservers(pid, focusedId, "AXSelectedTextChanged");
  });
}

void ScriptedDesktop::deactivate(std::int32_t pid) {
  loop_.post([this, pid] {
    std::optional<RunningApplication> app;
    std::vector<AppNotificationCallback> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (const auto* found = findApp(pid)) app = found->app;
      for (const auto& [id, entry] : workspaceObservers_) {
        if (!entry.first) callbacks.push_back(entry.second);
      }
    }
    for (const auto& callback : callbacks) callback(app);
  });
}

std::vector<std::string> ScriptedDesktop::registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, observer] : observers_) {
    for (const auto& [element, notification] : observer.registrations) {
      out.push_back(std::to_string(observer.pid) + ":" + std::to_string(element) + " " + notification);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ScriptedDesktop::setScreens(std::vector<Rect> screens) {
  std::lock_guard lock(mutex_);
  script_.screens = std::move(screens);
}

void ScriptedDesktop::setMouse(Point mouse) {
  std::lock_guard lock(mutex_);
  script_.mouse = mouse;
}

std::vector<std::string> ScriptedDesktop::scriptsRun() const {
  std::lock_guard lock(mutex_);
  return scriptsRun_;
}

std::optional<CompiledScriptId> ScriptedDesktop::compile(const std::string& source) {
  log("compileScript");
  std::lock_guard lock(mutex_);
  const CompiledScriptId id = compiled_.size() + 1;
  compiled_[id] = source;
  return id;
}

ScriptOutcome ScriptedDesktop::run(CompiledScriptId script) {
  log("runScript");
  std::lock_guard lock(mutex_);
  auto it = compiled_.find(script);
  ScriptOutcome missing{ScriptOutcome::Kind::error, "", std::nullopt, "The application is not running."};
  if (it == compiled_.end()) return missing;
  const std::string& source = it->second;
  scriptsRun_.push_back(source);
  // The first `tell application` names the target, by bundle id or by name.
  const ScriptedApplication* target = nullptr;
  for (auto [marker, byId] : {std::pair{"tell application id \"", true}, {"tell application \"", false}}) {
    const auto at = source.find(marker);
    if (at == std::string::npos) continue;
    const auto begin = at + std::string_view(marker).size();
    const auto end = source.find('"', begin);
    if (end == std::string::npos) break;
    const std::string name = source.substr(begin, end - begin);
    for (const auto& app : script_.applications) {
      const auto& field = byId ? app.app.bundleId : app.app.localizedName;
      if (field && *field == name) target = &app;
    }
    break;
  }
  if (!target || !target->appleScript) return missing;
  return *target->appleScript;
}

void ScriptedDesktop::notifyActivation(const std::optional<RunningApplication>& previous,
                                       const std::optional<RunningApplication>& next) {
  std::vector<std::pair<bool, AppNotificationCallback>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : workspaceObservers_) observers.push_back(entry);
  }
  if (previous && (!next || previous->pid != next->pid)) {
    for (const auto& [activation, callback] : observers) {
      if (!activation) callback(previous);
    }
  }
  for (const auto& [activation, callback] : observers) {
    if (activation) callback(next);
  }
}

// Accessibility

bool ScriptedDesktop::isProcessTrusted() { return core_.isProcessTrusted(); }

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
    auto id = focusedIds_.find(element.pid);
    return AXValue(AXElement{element.pid, id == focusedIds_.end() ? 1 : id->second});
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

ListenAccess ScriptedDesktop::checkListenEventAccess() { return core_.checkListenEventAccess(); }

bool ScriptedDesktop::requestListenEventAccess() { return core_.requestListenEventAccess(); }

// EventTaps

std::unique_ptr<EventTap> ScriptedDesktop::createListenOnlyTap(std::uint64_t eventMask, TapCallback callback) {
  return core_.createListenOnlyTap(eventMask, std::move(callback));
}

std::unique_ptr<EventTap> ScriptedDesktop::createActiveTap(std::uint64_t eventMask,
                                                           desktop::ActiveTapCallback callback) {
  return core_.createActiveTap(eventMask, std::move(callback));
}

// Workspace

std::optional<RunningApplication> ScriptedDesktop::frontmostApplication() { return core_.frontmostApplication(); }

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
