/*
 * Parses the desktop fixture JSON shared by the helper programs into a DesktopFixture, and parses
 * control-pipe lines into Happenings. Small validators each read one key, fall back to a default
 * when it is absent, and return an error text naming the key; parseDesktopFixture chains them with
 * RING_TRY, so the first bad key ends parsing. readDesktopFixtureFile bounds and reads the file,
 * loadDesktopFixture runs both steps, and the report helpers format a failure as one
 * standard-error line.
 */
#include "helpers/shared/desktop/fixture.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace ring::desktop {

using nlohmann::json;

namespace {

template <class T>
using Parsed = ring::Result<T, std::string>;

// Builds the error half of a Result, so each validator can return it directly.
ring::Err<std::string> fail(std::string message) { return ring::Err<std::string>{std::move(message)}; }

Parsed<ListenAccess> parseListenAccess(const json& value, const std::string& key) {
  // Comparing a json value with a string is false for any non-string, so numbers or null fall
  // through to the error.
  if (value == "granted") return ListenAccess::granted;
  if (value == "denied") return ListenAccess::denied;
  if (value == "unknown") return ListenAccess::unknown;
  return fail(key + ": expected \"granted\", \"denied\" or \"unknown\"");
}

Parsed<bool> optionalBool(const json& object, const char* key, bool fallback, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  // Present but not a boolean, null included, is refused.
  if (!it->is_boolean()) return fail(where + "." + key + ": expected true or false");
  return it->get<bool>();
}

Parsed<std::optional<std::string>> optionalString(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  // null is treated exactly like an absent key.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(where + "." + key + ": expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

Parsed<std::optional<std::string>> optionalPath(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  // Empty paths are refused, and so are paths holding a NUL byte, which c_str would cut short when
  // the path is opened.
  if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().find('\0') != std::string::npos) {
    return fail(std::string(key) + ": expected a file path");
  }
  return std::optional<std::string>(it->get<std::string>());
}

Parsed<FixtureApplication> parseApplication(const json& value, const std::string& where) {
  if (!value.is_object()) return fail(where + ": expected an object");
  FixtureApplication app;
  app.where = where;
  auto pid = value.find("pid");
  // pid is required; bundleId and name may be absent or null.
  if (pid == value.end()) return fail(where + ".pid: expected a process id (an integer from 1 to 2147483647)");
  RING_TRY(parsedPid, parseProcessId(*pid, where + ".pid"));
  app.app.pid = *parsedPid;
  RING_TRY(bundle, optionalString(value, "bundleId", where));
  app.app.bundleId = *bundle;
  RING_TRY(name, optionalString(value, "name", where));
  app.app.localizedName = *name;
  // The whole object is kept so a program can read keys of its own.
  app.entry = value;
  return app;
}

// An integer in [lo, hi] under `key`, or `fallback` when the key is absent.
Parsed<std::int64_t> integerIn(const json& object, const char* key, std::int64_t lo, std::int64_t hi,
                               std::optional<std::int64_t> fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    // A nullopt fallback makes the key required.
    if (fallback) return *fallback;
    return fail(std::string(key) + ": missing");
  }
  // isInt64 is tested first, so a huge unsigned value is refused instead of wrapping into range on
  // get.
  if (!isInt64(*it) || it->get<std::int64_t>() < lo || it->get<std::int64_t>() > hi) {
    return fail(std::string(key) + ": expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return it->get<std::int64_t>();
}

Parsed<std::uint64_t> flagsOf(const json& object) {
  auto it = object.find("flags");
  if (it == object.end()) return std::uint64_t{0};
  // Accepts an unsigned number or a non-negative signed integer; floats and negatives are refused,
  // and an absent key gives 0.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return fail("flags: expected an unsigned integer");
  }
  return it->get<std::uint64_t>();
}

Parsed<double> coordinate(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0.0;
  // Absent gives 0.0; any integer or float passes if it is finite.
  if (!it->is_number() || !std::isfinite(it->get<double>())) return fail(std::string(key) + ": expected a number");
  return it->get<double>();
}

}  // namespace

bool isInt64(const json& value) {
  // nlohmann::json stores non-negative parsed integers as unsigned, so these must fit under 2^63 -
  // 1: 9223372036854775807 passes, 9223372036854775808 is refused. Negative integers are already
  // signed, and floats fail both tests.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

ring::Result<std::int32_t, std::string> parseProcessId(const json& value, const std::string& where) {
  if (isInt64(value)) {
    const auto pid = value.get<std::int64_t>();
    // 0, negatives and 2147483648 are all refused with the same message.
    if (pid >= 1 && pid <= std::numeric_limits<std::int32_t>::max()) return static_cast<std::int32_t>(pid);
  }
  return fail(where + ": expected a process id (an integer from 1 to 2147483647)");
}

ring::Result<DesktopFixture, std::string> parseDesktopFixture(std::string_view text, const FixtureDefaults& defaults) {
  // Parsed without exceptions; a syntax error yields a discarded value.
  json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return fail("not valid JSON");
  if (!root.is_object()) return fail("expected a JSON object");
  DesktopFixture fixture;
  RING_TRY(trusted, optionalBool(root, "accessibilityTrusted", defaults.accessibilityTrusted, "fixture"));
  fixture.accessibilityTrusted = *trusted;
  fixture.listenAccess = defaults.listenAccess;
  if (auto it = root.find("inputMonitoring"); it != root.end()) {
    RING_TRY(access, parseListenAccess(*it, "inputMonitoring"));
    fixture.listenAccess = *access;
  }
  // Left empty when absent, so checks keep answering listenAccess after a request.
  if (auto it = root.find("inputMonitoringAfterRequest"); it != root.end()) {
    RING_TRY(access, parseListenAccess(*it, "inputMonitoringAfterRequest"));
    fixture.listenAccessAfterRequest = *access;
  }
  // The system hands out a tap when listen access is granted, unless the fixture says otherwise.
  RING_TRY(tap, optionalBool(root, "eventTap", fixture.listenAccess == ListenAccess::granted, "fixture"));
  fixture.eventTapAvailable = *tap;
  // Entries are parsed in order and the first bad one fails the fixture, its error prefixed with
  // the entry, e.g. applications[2].pid.
  if (auto it = root.find("applications"); it != root.end()) {
    if (!it->is_array()) return fail("applications: expected an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      RING_TRY(app, parseApplication((*it)[i], "applications[" + std::to_string(i) + "]"));
      fixture.applications.push_back(std::move(*app));
    }
  }
  // Read after applications because it must match one of their pids; null is the same as absent.
  if (auto it = root.find("frontmost"); it != root.end() && !it->is_null()) {
    RING_TRY(pid, parseProcessId(*it, "frontmost"));
    bool known = false;
    for (const auto& app : fixture.applications) known = known || app.app.pid == *pid;
    if (!known) return fail("frontmost: no application with pid " + std::to_string(*pid));
    fixture.frontmostPid = *pid;
  }
  RING_TRY(pipe, optionalPath(root, "controlPipe"));
  fixture.controlPipe = *pipe;
  RING_TRY(effects, optionalPath(root, "effectsLog"));
  fixture.effectsLog = *effects;
  // Moved last, after every iterator and reference into root above has been used.
  fixture.document = std::move(root);
  return fixture;
}

ring::Result<std::string, std::string> readDesktopFixtureFile(const std::string& path) {
  // Not blocking: a FIFO without a writer reads as empty instead of holding up start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(std::string("cannot be read: ") + std::strerror(error));
    }
    // End of file, or a FIFO with no writer.
    if (n == 0) break;
    // Reading stops just past the limit, so that an endless file (a device) ends here too.
    if (text.size() + static_cast<std::size_t>(n) > kMaxDesktopFixtureBytes) {
      ::close(fd);
      return fail("larger than " + std::to_string(kMaxDesktopFixtureBytes) + " bytes");
    }
    // Appended only after the limit check, so text never exceeds 1048576 bytes; a file of exactly
    // that size is accepted.
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

ring::Result<DesktopFixture, std::string> loadDesktopFixture(const std::string& path, const FixtureDefaults& defaults) {
  RING_TRY(text, readDesktopFixtureFile(path));
  return parseDesktopFixture(*text, defaults);
}

std::string fixtureErrorLine(std::string_view program, std::string_view path, std::string_view error) {
  std::string line = "[";
  // Program "phone-camera", path "/tmp/f.json" and error "not valid JSON" give "[phone-camera]
  // desktop fixture /tmp/f.json: not valid JSON" and a line feed.
  line.append(program).append("] desktop fixture ").append(path).append(": ").append(error).append("\n");
  return line;
}

void reportFixtureError(std::string_view program, std::string_view path, std::string_view error) {
  const std::string line = fixtureErrorLine(program, path, error);
  // The line is built first so a single fwrite keeps it in one piece on stderr.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string tapEventName(std::uint32_t type) {
  switch (type) {
    case tap_event::leftMouseDown:
      return "leftMouseDown";
    case tap_event::leftMouseUp:
      return "leftMouseUp";
    case tap_event::keyDown:
      return "keyDown";
    case tap_event::keyUp:
      return "keyUp";
    case tap_event::flagsChanged:
      return "flagsChanged";
    case tap_event::tapDisabledByTimeout:
      return "tapDisabledByTimeout";
    case tap_event::tapDisabledByUserInput:
      return "tapDisabledByUserInput";
    default:
      // An unknown type prints as its decimal number, e.g. "42".
      return std::to_string(type);
  }
}

ring::Result<Happening, std::string> parseHappening(std::string_view line) {
  const json value = json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("expected a JSON object");
  auto name = value.find("event");
  if (name == value.end() || !name->is_string()) return fail("event: expected a name");
  const auto& event = name->get_ref<const std::string&>();
  Happening happening;
  // Application-level happenings come first and need only a pid; activate keeps no name or detail,
  // the others keep their name and the whole line.
  if (event == "activate" || event == "focusChanged" || event == "selectionChanged" || event == "deactivate") {
    auto pid = value.find("pid");
    if (pid == value.end()) return fail("pid: missing");
    RING_TRY(parsed, parseProcessId(*pid, "pid"));
    happening.kind = event == "activate" ? Happening::Kind::activate : Happening::Kind::application;
    happening.pid = *parsed;
    if (happening.kind == Happening::Kind::application) {
      happening.name = event;
      happening.detail = value;
    }
    return happening;
  }
  // Tap-disabled happenings read no other key, not even flags.
  if (event == "tapDisabledByTimeout" || event == "tapDisabledByUserInput") {
    happening.kind = Happening::Kind::tapDisabled;
    happening.event.type =
        event == "tapDisabledByTimeout" ? tap_event::tapDisabledByTimeout : tap_event::tapDisabledByUserInput;
    return happening;
  }
  // flags is read before the event name is checked further, so a bad flags value is reported even
  // for an unknown event.
  RING_TRY(flags, flagsOf(value));
  happening.event.flags = *flags;
  // kind stays at its default, tapEvent, for key and mouse events.
  if (event == "keyDown" || event == "keyUp" || event == "flagsChanged") {
    happening.event.type = event == "keyDown" ? tap_event::keyDown
                           : event == "keyUp" ? tap_event::keyUp
                                              : tap_event::flagsChanged;
    // keyCode is required and must lie in 0 to 65535.
    RING_TRY(code, integerIn(value, "keyCode", 0, 0xFFFF, std::nullopt));
    happening.event.keyCode = *code;
    if (event == "keyDown") {
      // autorepeat is read only for keyDown, any 64-bit integer, 0 when absent.
      RING_TRY(repeat, integerIn(value, "autorepeat", std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(), 0));
      happening.event.autorepeat = *repeat;
    }
    return happening;
  }
  if (event == "leftMouseDown" || event == "leftMouseUp") {
    happening.event.type = event == "leftMouseDown" ? tap_event::leftMouseDown : tap_event::leftMouseUp;
    RING_TRY(x, coordinate(value, "x"));
    RING_TRY(y, coordinate(value, "y"));
    happening.event.location = Point{*x, *y};
    // Position defaults to 0,0 and clickState to 1; clickState may be any non-negative integer.
    RING_TRY(clicks, integerIn(value, "clickState", 0, std::numeric_limits<std::int64_t>::max(), 1));
    happening.event.clickState = *clicks;
    return happening;
  }
  // Any other name ends here, even one whose flags were valid.
  return fail("event: unknown happening \"" + event + "\"");
}

}  // namespace ring::desktop
