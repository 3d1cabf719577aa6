/*
 * Turns the three raw permission answers of a PermissionSource into Reading values and prints them
 * as one JSON line. runAccessProbe checks the subcommand, queries the source, maps each answer and
 * formats the line. fixturePermissions builds a FixedPermissions source from a scripted desktop
 * document, in which an explicit integer key overrides the value mapped from the inputMonitoring
 * setting.
 */
#include "helpers/access-probe/access_probe.h"

#include "helpers/shared/desktop/tool_error_line.h"

namespace ring::access {

// unreadable, and any value outside the enum, fall through to "unreadable".
std::string_view rawValue(Reading reading) {
  switch (reading) {
    case Reading::granted:
      return "granted";
    case Reading::denied:
      return "denied";
    case Reading::restricted:
      return "restricted";
    case Reading::notDetermined:
      return "not-determined";
    case Reading::unreadable:
      break;
  }
  return "unreadable";
}

// A linear search over the five values, so it inverts rawValue exactly; the match is
// case-sensitive, and "Granted" gives nullopt.
std::optional<Reading> readingFromRaw(std::string_view raw) {
  for (Reading r : {Reading::granted, Reading::denied, Reading::restricted, Reading::notDetermined,
                    Reading::unreadable}) {
    if (rawValue(r) == raw) return r;
  }
  return std::nullopt;
}

// An untrusted process is never reported as denied: the system does not tell refused from unasked.
Reading accessibilityReading(bool trusted) { return trusted ? Reading::granted : Reading::notDetermined; }

// Any answer other than 0 or 1, such as 2 or -1, counts as not determined, never as unreadable.
Reading listenReading(std::int64_t answer) {
  if (answer == 0) return Reading::granted;
  if (answer == 1) return Reading::denied;
  return Reading::notDetermined;
}

// Only values outside 0–3 are unreadable.
Reading bluetoothReading(std::int64_t authorization) {
  switch (authorization) {
    case 3:
      return Reading::granted;
    case 2:
      return Reading::denied;
    case 1:
      return Reading::restricted;
    case 0:
      return Reading::notDetermined;
    default:
      return Reading::unreadable;
  }
}

// Keys are copied without JSON escaping, so they must need none; values come from rawValue. {{"a",
// granted}} gives {"a":"granted"}, and an empty list gives "{}".
std::string readingLine(const std::vector<std::pair<std::string_view, Reading>>& pairs) {
  std::string line = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) line += ',';
    line += '"';
    line += pairs[i].first;
    line += "\":\"";
    line += rawValue(pairs[i].second);
    line += '"';
  }
  line += '}';
  return line;
}

ring::Result<FixedPermissions, std::string> fixturePermissions(const desktop::DesktopFixture& fixture) {
  FixedPermissions read;
  read.trusted = fixture.accessibilityTrusted;
  // Every ListenAccess value sets listen, so the default of 1 only stays when a later key changes
  // it.
  switch (fixture.listenAccess) {
    case desktop::ListenAccess::granted:
      read.listen = 0;
      break;
    case desktop::ListenAccess::denied:
      read.listen = 1;
      break;
    case desktop::ListenAccess::unknown:
      read.listen = 2;
      break;
  }
  const auto& doc = fixture.document;
  // These keys are read after the mapping above, so "listenEventAccess" overrides the answer from
  // the ListenAccess value. A missing key leaves the value already set, so Bluetooth stays 0.
  for (auto [key, field] : {std::pair{"listenEventAccess", &FixedPermissions::listen},
                            std::pair{"bluetoothAuthorization", &FixedPermissions::bluetooth}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    // One non-integer value fails the whole fixture and names its key; no partial result is
    // returned.
    if (!desktop::isInt64(*it)) {
      return ring::Err(std::string(key) + ": expected an integer from -9223372036854775808 to 9223372036854775807");
    }
    // The member pointer writes into whichever field of read this key belongs to.
    read.*field = it->get<std::int64_t>();
  }
  return read;
}

ring::Result<FixedPermissions, std::string> loadFixturePermissions(const std::string& path) {
  RING_TRY(fixture, desktop::loadDesktopFixture(path));
  return fixturePermissions(*fixture);
}

Outcome runAccessProbe(const std::vector<std::string_view>& args, PermissionSource& source) {
  // Usage errors give status 2 and are checked before any permission is queried; arguments after
  // "read" are ignored.
  if (args.size() < 2) return {2, desktop::toolErrorLine("missing-subcommand")};
  if (args[1] != "read") return {2, desktop::toolErrorLine("unknown-subcommand")};
  const Reading accessibility = accessibilityReading(source.isProcessTrusted());
  const Reading input = listenReading(source.checkListenEventAccess());
  const Reading bluetooth = bluetoothReading(source.bluetoothAuthorization());
  // The line feed is added here because readingLine returns the line without it.
  return {0, readingLine({{"accessibility", accessibility}, {"inputMonitoring", input}, {"bluetooth", bluetooth}}) +
                 "\n"};
}

}  // namespace ring::access
