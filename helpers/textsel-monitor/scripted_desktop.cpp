/*
 * Parses a JSON desktop fixture into a DesktopScript and runs a scripted desktop that answers
 * accessibility, workspace, pasteboard, keystroke, tool and clock calls from that script's data.
 * Parsing goes through desktop::parseDesktopFixture, then scriptFrom and the helpers above it,
 * which report the first bad key by its JSON path. ScriptedDesktop keeps the script in script_ and
 * hands trust, event taps, the frontmost application and timed happenings to core_ and key
 * bookkeeping to keyboard_. Happenings from core_ come back through playInApplication and are
 * posted to the main loop, where they change script_ under mutex_ and then call observer callbacks
 * outside the lock. Each pasteboard read first applies any delayed copy that a posted Command-C
 * scheduled.
 */
#include "helpers/textsel-monitor/scripted_desktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "ring-core/src/util/hex.h"

namespace ring::textsel {

using nlohmann::json;

namespace {

using ScriptError = std::string;

// Every parser returns either the value or a message that starts with the JSON path of the
// offending key, such as "applications[0].focused".
template <class T>
using Parsed = ring::Result<T, ScriptError>;

// Wraps the message in an Err so the same call can be returned from a function of any Parsed<T>
// type.
ring::Err<ScriptError> fail(ScriptError message) { return ring::Err<ScriptError>{std::move(message)}; }

// Accepts any JSON number, integer or not, and returns it as a double; a missing key and a
// non-number give the same message, e.g. "screens[0].x: expected a number".
Parsed<double> number(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fail(ScriptError(where + "." + key + ": expected a number"));
  return it->get<double>();
}

// All four keys are required; RING_TRY returns the first failure, so a rect missing both "y" and
// "width" reports only "y".
Parsed<Rect> parseRect(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  Rect rect;
  // Pairs each key with a pointer to its member so one loop fills x, y, width and height in that
  // order.
  for (auto [key, field] : {std::pair{"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}}) {
    RING_TRY(n, number(value, key, where));
    *field = *n;
  }
  return rect;
}

// Both coordinates are required and go through number(), so integers and fractions are both
// accepted.
Parsed<Point> parsePoint(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  RING_TRY(x, number(value, "x", where));
  RING_TRY(y, number(value, "y", where));
  return Point{*x, *y};
}

// An absent key and an explicit null both give an empty optional; any other non-string is an
// error.
Parsed<std::optional<std::string>> optionalString(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(ScriptError(where + "." + key + ": expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// An absent key gives the fallback, but null is not a boolean and fails, unlike optionalString.
Parsed<bool> optionalBool(const json& object, const char* key, bool fallback, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return fail(ScriptError(where + "." + key + ": expected true or false"));
  return it->get<bool>();
}

// Every key is optional: an empty object gives an element with no range, text or bounds that is
// not settable.
Parsed<ScriptedElement> parseElement(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  ScriptedElement element;
  if (auto it = value.find("selectedRange"); it != value.end()) {
    // Both fields must exist and pass desktop::isInt64 before get<std::int64_t> reads them.
    if (!it->is_object() || !it->contains("location") || !it->contains("length") ||
        !desktop::isInt64(it->at("location")) || !desktop::isInt64(it->at("length"))) {
      return fail(ScriptError(where + ".selectedRange: expected {\"location\": integer, \"length\": integer}"));
    }
    element.selectedRange = TextRange{it->at("location").get<std::int64_t>(), it->at("length").get<std::int64_t>()};
  }
  // The optional is copied as is, so absent and null both leave selectedText empty.
  RING_TRY(text, optionalString(value, "selectedText", where));
  element.selectedText = *text;
  // A present but null "boundsForRange" fails, because parseRect needs an object.
  if (auto it = value.find("boundsForRange"); it != value.end()) {
    RING_TRY(rect, parseRect(*it, where + ".boundsForRange"));
    element.boundsForRange = *rect;
  }
  RING_TRY(settable, optionalBool(value, "valueSettable", false, where));
  element.valueSettable = *settable;
  return element;
}

// Turns a hex string into the raw bytes it spells, held in a std::string; four digits give a
// two-byte string.
Parsed<std::string> parseHex(const json& value, const std::string& where) {
  if (!value.is_string()) return fail(ScriptError(where + ": expected a string of hex digits"));
  const auto& text = value.get_ref<const std::string&>();
  // An odd digit count is checked here, before ring::parse_hex runs, so it gets its own message.
  if (text.size() % 2 != 0) return fail(ScriptError(where + ": expected an even number of hex digits"));
  auto bytes = ring::parse_hex(text);
  if (!bytes) return fail(ScriptError(where + ": expected a string of hex digits"));
  return std::string(bytes->begin(), bytes->end());
}

// {"type": T, "text": "..."} or {"type": T, "hex": "..."}; neither: data that cannot be read.
Parsed<PasteboardEntry> parsePasteboardEntry(const json& value, const std::string& where) {
  // An entry with neither "text" nor "hex" keeps data as nullopt; an entry with both is an error.
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return fail(ScriptError(where + ".type: expected a string"));
  PasteboardEntry entry{type->get<std::string>(), std::nullopt};
  auto text = value.find("text");
  auto hex = value.find("hex");
  // Both keys present is rejected even when they would give the same bytes.
  if (text != value.end() && hex != value.end()) return fail(ScriptError(where + ": expected either text or hex"));
  if (text != value.end()) {
    if (!text->is_string()) return fail(ScriptError(where + ".text: expected a string"));
    entry.data = text->get<std::string>();
  } else if (hex != value.end()) {
    RING_TRY(bytes, parseHex(*hex, where + ".hex"));
    entry.data = std::move(*bytes);
  }
  return entry;
}

// An item is a JSON array of entries; an empty array gives an empty item. Each entry's path gets
// its index, e.g. "pasteboard[2][0].type".
Parsed<PasteboardItem> parsePasteboardItem(const json& value, const std::string& where) {
  if (!value.is_array()) return fail(ScriptError(where + ": expected an array"));
  PasteboardItem item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    RING_TRY(entry, parsePasteboardEntry(value[i], where + "[" + std::to_string(i) + "]"));
    item.push_back(std::move(*entry));
  }
  return item;
}

// The longest delay a scripted copy may have (a minute).
constexpr std::int64_t kMaxCopyDelayMs = 60'000;

// {"text": "...", "delayMs": n} copies plain text; {"type": T, "hex"|"text": ..., "delayMs": n}
// copies data of that type.
Parsed<ScriptedCopy> parseCopy(const json& value, const std::string& where) {
  // The "type" form reuses parsePasteboardEntry but also requires data; without "type", "text" is
  // required and is stored under kPlainTextPasteboardType.
  if (!value.is_object()) return fail(ScriptError(where + ": expected an object"));
  ScriptedCopy copy;
  if (value.contains("type")) {
    RING_TRY(entry, parsePasteboardEntry(value, where));
    if (!entry->data) return fail(ScriptError(where + ": expected text or hex"));
    // A scripted copy always puts exactly one type/data pair on the pasteboard.
    copy.item = {{entry->type, *entry->data}};
  } else {
    auto text = value.find("text");
    if (text == value.end() || !text->is_string()) return fail(ScriptError(where + ".text: expected a string"));
    copy.item = {{kPlainTextPasteboardType, text->get<std::string>()}};
  }
  if (auto delay = value.find("delayMs"); delay != value.end()) {
    // isInt64 is checked before get, so a fractional or out-of-range value is rejected. The bounds
    // are inclusive: 0 and 60000 pass, 60001 fails.
    if (!desktop::isInt64(*delay) || delay->get<std::int64_t>() < 0 || delay->get<std::int64_t>() > kMaxCopyDelayMs) {
      return fail(ScriptError(where + ".delayMs: expected an integer from 0 to 60000"));
    }
    // Without "delayMs" the copy keeps the delay that ScriptedCopy starts with.
    copy.delayMs = delay->get<std::int64_t>();
  }
  return copy;
}

// Whether "result" is present picks the branch. A string makes a text outcome, null leaves the
// outcome as constructed, and without "result" it is an error outcome.
Parsed<ScriptOutcome> parseScriptOutcome(const json& value, const std::string& at) {
  if (!value.is_object()) return fail(ScriptError(at + ": expected an object"));
  ScriptOutcome outcome;
  if (auto result = value.find("result"); result != value.end()) {
    if (result->is_string()) {
      outcome.kind = ScriptOutcome::Kind::text;
      outcome.text = result->get<std::string>();
    } else if (!result->is_null()) {
      return fail(ScriptError(at + ".result: expected a string or null"));
    }
  } else {
    outcome.kind = ScriptOutcome::Kind::error;
    // "errorNumber" is optional; when present it must pass isInt64.
    if (auto number = value.find("errorNumber"); number != value.end()) {
      if (!desktop::isInt64(*number)) return fail(ScriptError(at + ".errorNumber: expected an integer"));
      outcome.errorNumber = number->get<std::int64_t>();
    }
    RING_TRY(description, optionalString(value, "errorMessage", at));
    // A missing or null "errorMessage" becomes an empty description.
    outcome.errorDescription = description->value_or("");
  }
  return outcome;
}

// The keys of an application entry that only this program reads.
Parsed<ScriptedApplication> parseApplication(const desktop::FixtureApplication& entry) {
  // Reads only the keys this program adds to an application entry; the entry's RunningApplication
  // is copied from the fixture's parsed form.
  const json& value = entry.entry;
  const std::string& where = entry.where;
  ScriptedApplication app;
  app.app = entry.app;
  // Null and absent "focused" both leave the application with no focused element.
  if (auto it = value.find("focused"); it != value.end() && !it->is_null()) {
    RING_TRY(element, parseElement(*it, where + ".focused"));
    app.focused = *element;
  }
  // Applications can be observed unless "observable" is false.
  RING_TRY(observable, optionalBool(value, "observable", true, where));
  app.observable = *observable;
  // Member pointers let one loop parse both script outcomes with the same null-or-absent rule.
  for (auto [key, field] : {std::pair{"appleScript", &ScriptedApplication::appleScript},
                            std::pair{"selectionScript", &ScriptedApplication::selectionScript}}) {
    if (auto it = value.find(key); it != value.end() && !it->is_null()) {
      RING_TRY(outcome, parseScriptOutcome(*it, where + "." + key));
      app.*field = std::move(*outcome);
    }
  }
  if (auto it = value.find("copy"); it != value.end() && !it->is_null()) {
    RING_TRY(copy, parseCopy(*it, where + ".copy"));
    app.copy = std::move(*copy);
  }
  return app;
}

}  // namespace

namespace {

// Any failure aborts the whole script, so a caller gets either a complete DesktopScript or one
// message. Applications are parsed in fixture order, then the root keys "screens", "mouse",
// "pasteboard", "osascript" and the keyboard section.
Parsed<DesktopScript> scriptFrom(desktop::DesktopFixture fixture) {
  DesktopScript script;
  // Copies only the DesktopPermissions part of the fixture into the script's base.
  static_cast<desktop::DesktopPermissions&>(script) = fixture;
  script.frontmostPid = fixture.frontmostPid;
  script.controlPipe = fixture.controlPipe;
  script.effectsLog = fixture.effectsLog;
  for (const auto& entry : fixture.applications) {
    RING_TRY(app, parseApplication(entry));
    script.applications.push_back(std::move(*app));
  }
  const json& root = fixture.document;
  // A missing "screens" leaves the list empty; a present null fails the array check.
  if (auto it = root.find("screens"); it != root.end()) {
    if (!it->is_array()) return fail(ScriptError("screens: expected an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      RING_TRY(rect, parseRect((*it)[i], "screens[" + std::to_string(i) + "]"));
      script.screens.push_back(*rect);
    }
  }
  if (auto it = root.find("mouse"); it != root.end()) {
    RING_TRY(point, parsePoint(*it, "mouse"));
    script.mouse = *point;
  }
  if (auto it = root.find("pasteboard"); it != root.end()) {
    // Each element is one item, which is itself an array of entries, so the pasteboard is an array
    // of arrays.
    if (!it->is_array()) return fail(ScriptError("pasteboard: expected an array of items"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      RING_TRY(item, parsePasteboardItem((*it)[i], "pasteboard[" + std::to_string(i) + "]"));
      script.pasteboard.push_back(std::move(*item));
    }
  }
  // A null "osascript" is treated like a missing one, which leaves tool calls unanswered.
  if (auto it = root.find("osascript"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return fail(ScriptError("osascript: expected an object"));
    ScriptedOsascript tool;
    RING_TRY(volume, optionalString(*it, "alertVolume", "osascript"));
    // Without "alertVolume" the tool keeps the volume that ScriptedOsascript starts with.
    if (*volume) tool.alertVolume = **volume;
    if (auto status = it->find("readStatus"); status != it->end()) {
      // is_number_integer rejects 1.0, and the range is inclusive, so 0 and 255 pass and 256
      // fails.
      if (!status->is_number_integer() || !desktop::isInt64(*status) || status->get<std::int64_t>() < 0 ||
          status->get<std::int64_t>() > 255) {
        return fail(ScriptError("osascript.readStatus: expected an integer from 0 to 255"));
      }
      tool.readStatus = static_cast<int>(status->get<std::int64_t>());
    }
    script.osascript = tool;
  }
  // The keyboard section is read from the same fixture by desktop::parseKeyboardScript.
  RING_TRY(keyboard, desktop::parseKeyboardScript(fixture));
  script.keyboard = *keyboard;
  return script;
}

// What an absent key grants: nothing.
constexpr desktop::FixtureDefaults kDefaults{false, ListenAccess::denied};

}  // namespace

// With kDefaults, a fixture that leaves out a permission key is denied it.
ring::Result<DesktopScript, std::string> parseDesktopScript(std::string_view text) {
  RING_TRY(fixture, desktop::parseDesktopFixture(text, kDefaults));
  return scriptFrom(std::move(*fixture));
}

// Same as parseDesktopScript, but the fixture is read from a file by loadDesktopFixture.
ring::Result<DesktopScript, std::string> loadDesktopScript(const std::string& path) {
  RING_TRY(fixture, desktop::loadDesktopFixture(path, kDefaults));
  return scriptFrom(std::move(*fixture));
}

// ---- the desktop ---------------------------------------------------------------------------

namespace {

// Copies each application's RunningApplication in script order, for handing to core_ at
// construction.
std::vector<RunningApplication> runningApplications(const DesktopScript& script) {
  std::vector<RunningApplication> apps;
  for (const auto& app : script.applications) apps.push_back(app.app);
  return apps;
}

}  // namespace

// core_ gets the script parameter, the application list taken from it and the starting frontmost
// pid; keyboard_ is built from the stored script's keyboard section.
ScriptedDesktop::ScriptedDesktop(helpers::MainLoop& loop, DesktopScript script)
    : loop_(loop),
      core_(loop, script, runningApplications(script), script.frontmostPid),
      script_(std::move(script)),
      keyboard_(script_.keyboard) {
  // core_ hands each application happening to playInApplication, and an error string it returns
  // goes back to core_.
  core_.setApplicationHappeningPlayer([this](const desktop::Happening& happening) { return playInApplication(happening); });
  // Frontmost changes that core_ makes reach the workspace observers here.
  core_.setActivationListener([this](const std::optional<RunningApplication>& previous,
                                     const std::optional<RunningApplication>& next) {
    notifyActivation(previous, next);
  });
}

// Only the descriptor this object opened is closed here; core_ and keyboard_ handle their own.
ScriptedDesktop::~ScriptedDesktop() {
  if (effectsFd_ >= 0) ::close(effectsFd_);
}

// core_ and keyboard_ open the same path first; the first error is returned before this object
// opens anything, and an error here leaves the old descriptor in place.
std::optional<std::string> ScriptedDesktop::openEffectsLog(const std::string& path) {
  if (auto error = core_.openEffectsLog(path)) return error;
  if (auto error = keyboard_.openEffectsLog(path)) return error;
  // O_APPEND makes every write land at the end, even though the other writers hold their own
  // descriptors to the same file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("effects log ") + path + ": " + std::strerror(errno);
  std::lock_guard lock(mutex_);
  if (effectsFd_ >= 0) ::close(effectsFd_);
  effectsFd_ = fd;
  return std::nullopt;
}

// Callers hold mutex_; without an open log the effect is dropped.
void ScriptedDesktop::writeEffect(const json& line) {
  if (effectsFd_ < 0) return;
  // Compact one-line JSON; error_handler_t::replace swaps invalid UTF-8 for replacement characters
  // instead of throwing.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // One write per line: a reader never sees half a line. Errors are not looked at.
  [[maybe_unused]] const ssize_t n = ::write(effectsFd_, text.data(), text.size());
}

// Linear search in script order; if two applications share a pid, the first one wins.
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

// Element ids mean: 0 is the application, and the focused element's id starts at 1 and goes up
// with each focus change. An element with an old id gets nullptr; after two focus changes for a
// pid, only id 3 resolves. Callers hold mutex_.
const ScriptedElement* ScriptedDesktop::focusedOf(const AXElement& element) const {
  auto id = focusedIds_.find(element.pid);
  if (element.id != (id == focusedIds_.end() ? 1 : id->second)) return nullptr;
  const auto* app = findApp(element.pid);
  return app && app->focused ? &*app->focused : nullptr;
}

// Callbacks are gathered under the lock and run after it is released, so a callback may call back
// into methods that lock mutex_.
void ScriptedDesktop::notifyObservers(std::int32_t pid, std::uint64_t elementId, const std::string& notification) {
  std::vector<AXNotificationCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : observers_) {
      // Only a scheduled observer of that pid that registered this exact element id and
      // notification name is called.
      if (observer.pid == pid && observer.scheduled && observer.registrations.count({elementId, notification}) != 0) {
        callbacks.push_back(observer.callback);
      }
    }
  }
  for (const auto& callback : callbacks) callback(AXElement{pid, elementId}, notification);
}

// Any happening that is not "deactivate" or "focusChanged" is treated as a selection change; a
// parse error comes back as the message text.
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
    // A selection change must name the element that holds the new selection.
    if (!element) return std::string("focused: expected an object");
    changeSelection(happening.pid, std::move(*element));
  }
  return std::nullopt;
}

// Runs later on the main loop. An unknown pid does nothing; otherwise the element is replaced,
// even by none.
void ScriptedDesktop::changeFocus(std::int32_t pid, std::optional<ScriptedElement> element) {
  loop_.post([this, pid, element = std::move(element)] {
    {
      std::lock_guard lock(mutex_);
      auto* app = findMutableApp(pid);
      if (!app) return;
      app->focused = element;
      // emplace inserts 1 only the first time, and the increment always follows, so the first
      // change gives id 2 and every later change adds 1.
      auto [it, inserted] = focusedIds_.emplace(pid, 1);
      ++it->second;
    }
    // The focus change is reported on the application element, id 0.
    notifyObservers(pid, 0, "AXFocusedUIElementChanged");
  });
}

// Runs later on the main loop and is dropped when the application has no focused element.
void ScriptedDesktop::changeSelection(std::int32_t pid, ScriptedElement element) {
  loop_.post([this, pid, element = std::move(element)] {
    std::uint64_t focusedId = 0;
    {
      std::lock_guard lock(mutex_);
      auto* app = findMutableApp(pid);
      if (!app || !app->focused) return;
      // The element's content is replaced but its id is kept, so elements already handed out still
      // resolve.
      app->focused = element;
      auto it = focusedIds_.find(pid);
      focusedId = it == focusedIds_.end() ? 1 : it->second;
    }
    notifyObservers(pid, focusedId, "AXSelectedTextChanged");
  });
}

// Runs later on the main loop; an unknown pid reaches deactivation observers as nullopt.
void ScriptedDesktop::deactivate(std::int32_t pid) {
  loop_.post([this, pid] {
    std::optional<RunningApplication> app;
    std::vector<AppNotificationCallback> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (const auto* found = findApp(pid)) app = found->app;
      for (const auto& [id, entry] : workspaceObservers_) {
        // false marks a deactivation observer; activation observers are not told.
        if (!entry.first) callbacks.push_back(entry.second);
      }
    }
    for (const auto& callback : callbacks) callback(app);
  });
}

// One string per registration as "pid:element notification", e.g. "42:0
// AXFocusedUIElementChanged", sorted so the order does not depend on observer ids.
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

// Ids come from the map's size plus one, so the first compile gets 1 and the second 2; compiling
// never fails, whatever the source.
std::optional<CompiledScriptId> ScriptedDesktop::compile(const std::string& source) {
  log("compileScript");
  std::lock_guard lock(mutex_);
  const CompiledScriptId id = compiled_.size() + 1;
  compiled_[id] = source;
  return id;
}

// Records every source it runs. An unknown id, a script with no target or a target without a
// matching outcome all give the same "not running" error outcome.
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
  // The bundle-id form is tried first. The first marker found settles the target: its quoted name
  // is matched and the loop ends, matched or not.
  for (auto [marker, byId] : {std::pair{"tell application id \"", true}, {"tell application \"", false}}) {
    const auto at = source.find(marker);
    if (at == std::string::npos) continue;
    const auto begin = at + std::string_view(marker).size();
    const auto end = source.find('"', begin);
    // A marker without a closing quote ends the search with no target.
    if (end == std::string::npos) break;
    const std::string name = source.substr(begin, end - begin);
    for (const auto& app : script_.applications) {
      const auto& field = byId ? app.app.bundleId : app.app.localizedName;
      // No break here, so when two applications match, the last one in script order is used.
      if (field && *field == name) target = &app;
    }
    break;
  }
  if (!target) return missing;
  // A script that fetches the selected text (rather than asking whether there is one).
  const bool fetchesText = source.find(".toString().length") == std::string::npos;
  if (fetchesText && target->selectionScript) return *target->selectionScript;
  if (!target->appleScript) return missing;
  return *target->appleScript;
}

// Deactivation observers get the previous application only when the frontmost pid really changes;
// activation observers always get next, which may be nullopt.
void ScriptedDesktop::notifyActivation(const std::optional<RunningApplication>& previous,
                                       const std::optional<RunningApplication>& next) {
  std::vector<std::pair<bool, AppNotificationCallback>> observers;
  {
    std::lock_guard lock(mutex_);
    // The observers are copied under the lock so callbacks run unlocked and may add or remove
    // observers.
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

// Id 0 is what every other method treats as the application itself.
AXElement ScriptedDesktop::applicationElement(std::int32_t pid) { return AXElement{pid, 0}; }

// Checks run in order: trust, a known pid, then the element. The application element answers only
// AXFocusedUIElement with the current focus id, and any other element must match that id.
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

// The parameter must be a TextRange, but its value is not read: every range gets the same bounds.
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

// Only AXValue can be settable, and only on the current focused element whose script sets
// valueSettable.
bool ScriptedDesktop::isAttributeSettable(const AXElement& element, const std::string& attribute) {
  log("isAttributeSettable " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " + attribute);
  std::lock_guard lock(mutex_);
  if (!script_.accessibilityTrusted || attribute != "AXValue") return false;
  const auto* focused = focusedOf(element);
  return focused && focused->valueSettable;
}

// The value is not stored; any element of a known application succeeds once trust is granted.
AXResult<void> ScriptedDesktop::setAttributeValue(const AXElement& element, const std::string& attribute,
                                                  const AXValue&) {
  log("setAttributeValue " + std::to_string(element.pid) + ":" + std::to_string(element.id) + " " + attribute);
  std::lock_guard lock(mutex_);
  if (!script_.accessibilityTrusted) return Err{AXError::apiDisabled};
  if (!findApp(element.pid)) return Err{AXError::invalidElement};
  return ring::ok_v;
}

// Fails for unknown or unobservable applications. A new observer starts unscheduled with no
// registrations, so it hears nothing until scheduleObserver.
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
  // An element of another process than the observer's is rejected.
  if (it == observers_.end() || element.pid != it->second.pid) return Err{AXError::illegalArgument};
  // A second registration of the same element id and name fails instead of being counted twice.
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
  // Removing a pair that was never added fails with notificationNotRegistered.
  if (it->second.registrations.erase({element.id, notification}) == 0) {
    return Err{AXError::notificationNotRegistered};
  }
  return ring::ok_v;
}

// An unknown observer id is ignored.
void ScriptedDesktop::scheduleObserver(AXObserverId observer) {
  log("scheduleObserver");
  std::lock_guard lock(mutex_);
  if (auto it = observers_.find(observer); it != observers_.end()) it->second.scheduled = true;
}

// Unscheduling erases the observer with its registrations, so it cannot be scheduled again.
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

// Activation and deactivation observers share one map and one counter; true marks activation.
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

// Removes either kind of workspace observer; an unknown id does nothing.
void ScriptedDesktop::removeObserver(WorkspaceObserverId observer) {
  log("removeObserver");
  std::lock_guard lock(mutex_);
  workspaceObservers_.erase(observer);
}

// Returns a copy, so later setScreens calls do not change what a caller holds.
std::vector<Rect> ScriptedDesktop::screenFrames() {
  std::lock_guard lock(mutex_);
  return script_.screens;
}

Point ScriptedDesktop::mouseLocation() {
  std::lock_guard lock(mutex_);
  return script_.mouse;
}

}  // namespace ring::textsel

namespace ring::textsel {

namespace {

// Byte-for-byte hex of the string's contents, used to log pasteboard data in the same form
// fixtures use.
std::string hexOf(const std::string& bytes) {
  return ring::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// Pasteboard

void ScriptedDesktop::applyDueCopy() {
  // Callers hold mutex_. When due, the pasteboard becomes that one item and the change count goes
  // up. A 250 ms delay posted at 1,000,000,000 ns is applied on the first read at or after
  // 1,250,000,000 ns.
  if (!pendingCopy_ || nowNs() < pendingCopy_->dueNs) return;
  PasteboardItem item;
  for (const auto& [type, data] : pendingCopy_->item) item.push_back(PasteboardEntry{type, data});
  script_.pasteboard = {std::move(item)};
  ++changeCount_;
  pendingCopy_.reset();
}

// A copy that has come due shows up in what this returns.
std::vector<PasteboardItem> ScriptedDesktop::items() {
  log("pasteboardItems");
  std::lock_guard lock(mutex_);
  applyDueCopy();
  return script_.pasteboard;
}

// The count goes up even when the pasteboard was already empty.
void ScriptedDesktop::clearContents() {
  log("pasteboardClear");
  std::lock_guard lock(mutex_);
  applyDueCopy();
  script_.pasteboard.clear();
  ++changeCount_;
  writeEffect({{"pasteboard", "clear"}});
}

// Reading the count also applies a due copy, so a poller sees the count change once the delay
// passes.
std::int64_t ScriptedDesktop::changeCount() {
  std::lock_guard lock(mutex_);
  applyDueCopy();
  return changeCount_;
}

// Returns the first plain-text entry, searching items in order and entries within each item.
std::optional<std::string> ScriptedDesktop::plainTextString() {
  log("pasteboardString");
  std::lock_guard lock(mutex_);
  applyDueCopy();
  for (const auto& item : script_.pasteboard) {
    for (const auto& entry : item) {
      if (entry.type == kPlainTextPasteboardType) return entry.data;
    }
  }
  return std::nullopt;
}

// Items are appended to what is already there rather than replacing it; the count goes up once per
// call, whatever the number of items. The effect lists each entry's data as hex.
bool ScriptedDesktop::writeItems(const std::vector<PasteboardPairs>& items) {
  log("pasteboardWrite " + std::to_string(items.size()));
  std::lock_guard lock(mutex_);
  applyDueCopy();
  json written = json::array();
  for (const auto& pairs : items) {
    PasteboardItem item;
    json entries = json::array();
    for (const auto& [type, data] : pairs) {
      item.push_back(PasteboardEntry{type, data});
      entries.push_back({{"type", type}, {"hex", hexOf(data)}});
    }
    script_.pasteboard.push_back(std::move(item));
    written.push_back(std::move(entries));
  }
  ++changeCount_;
  writeEffect({{"pasteboard", "write"}, {"items", std::move(written)}});
  return true;
}

// Unlike items(), this does not apply a due copy.
std::vector<PasteboardItem> ScriptedDesktop::pasteboardContents() const {
  std::lock_guard lock(mutex_);
  return script_.pasteboard;
}

// Keystrokes

bool ScriptedDesktop::preflightPostEventAccess() {
  log("preflightPostEventAccess");
  std::lock_guard lock(mutex_);
  return keyboard_.preflightPostEventAccess();
}

// keyboard_ decides whether an event can be made.
std::optional<desktop::KeyboardEvent> ScriptedDesktop::createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) {
  log("createKeyboardEvent " + std::to_string(virtualKey) + (keyDown ? " down" : " up"));
  std::lock_guard lock(mutex_);
  return keyboard_.createKeyboardEvent(virtualKey, keyDown);
}

std::uint64_t ScriptedDesktop::keyDownCount() {
  std::lock_guard lock(mutex_);
  return keyboard_.keyDownCount();
}

// The frontmost application is read before mutex_ is taken. Every event is recorded by keyboard_,
// but only a Command-C key-down to a frontmost application with a scripted copy schedules one.
void ScriptedDesktop::post(const desktop::KeyboardEvent& event) {
  char flags[32];
  std::snprintf(flags, sizeof flags, "0x%llx", static_cast<unsigned long long>(event.flags));
  log("postKeyboardEvent " + std::to_string(event.virtualKey) + (event.keyDown ? " down " : " up ") + flags);
  const auto front = core_.frontmostApplication();
  std::lock_guard lock(mutex_);
  keyboard_.post(event);
  // Without post access the event goes nowhere.
  if (!script_.keyboard.postEventAccess || !event.keyDown || event.virtualKey != desktop::key_code::c ||
      (event.flags & desktop::event_flag::command) == 0 || !front) {
    return;
  }
  const auto* app = findApp(front->pid);
  if (!app || !app->copy) return;
  // Milliseconds become nanoseconds; a new copy replaces one still pending.
  pendingCopy_ = PendingCopy{nowNs() + app->copy->delayMs * 1'000'000, app->copy->item};
}

std::vector<desktop::KeyboardEvent> ScriptedDesktop::postedKeys() const {
  std::lock_guard lock(mutex_);
  return keyboard_.posted();
}

// ToolRunner

std::optional<ToolExit> ScriptedDesktop::runTool(const std::string& executable,
                                                 const std::vector<std::string>& arguments, bool captureOutput) {
  // Every call is logged and written as an effect, including calls that get nullopt.
  std::string call = "runTool " + executable;
  for (const auto& argument : arguments) call += " " + argument;
  log(call);
  std::lock_guard lock(mutex_);
  writeEffect({{"tool", executable}, {"arguments", arguments}});
  // Only osascript is answered, and only when the script sets it up; any other tool gets nullopt.
  if (executable != "/usr/bin/osascript" || !script_.osascript) return std::nullopt;
  auto& tool = *script_.osascript;
  static const std::string kSet = "set volume alert volume ";
  if (arguments.size() == 2 && arguments[0] == "-e") {
    if (arguments[1] == "alert volume of (get volume settings)") {
      // Output is given only when captured; the status is whatever the script chose.
      return ToolExit{tool.readStatus, captureOutput ? tool.alertVolume : std::string()};
    }
    if (arguments[1].rfind(kSet, 0) == 0) {
      // Keeps the text after the command plus a newline, so "set volume alert volume 50" stores
      // "50\n", the same form the read returns.
      tool.alertVolume = arguments[1].substr(kSet.size()) + "\n";
      return ToolExit{0, {}};
    }
  }
  // What osascript does with a script it cannot compile.
  return ToolExit{1, {}};
}

// nullopt when the script has no osascript section.
std::optional<std::string> ScriptedDesktop::alertVolume() const {
  std::lock_guard lock(mutex_);
  if (!script_.osascript) return std::nullopt;
  return script_.osascript->alertVolume;
}

// MonotonicClock

std::int64_t ScriptedDesktop::nowNs() {
  // In manual mode the time comes only from sleepMicroseconds and advanceClock.
  if (manualClock_.load()) return manualNs_.load();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// In manual mode nothing sleeps: time moves forward by microseconds × 1000 ns and the hook runs
// outside the lock, so it may call back into this object.
void ScriptedDesktop::sleepMicroseconds(std::int64_t microseconds) {
  if (!manualClock_.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    return;
  }
  manualNs_ += microseconds * 1000;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = sleepHook_;
  }
  if (hook) hook();
}

// The hook is stored before the flag is set, so the first manual sleep already sees it.
void ScriptedDesktop::useManualClock(std::function<void()> sleepHook) {
  {
    std::lock_guard lock(mutex_);
    sleepHook_ = std::move(sleepHook);
  }
  manualClock_ = true;
}

// Moves manual time without calling the sleep hook; with the real clock nowNs ignores it.
void ScriptedDesktop::advanceClock(std::int64_t ns) { manualNs_ += ns; }

}  // namespace ring::textsel
