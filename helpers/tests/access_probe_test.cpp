// access-probe: every answer of the three permissions to its reading, and the exact lines.
#include "helpers/access-probe/access_probe.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helpers/shared/desktop/fixture.h"

namespace {

using ring::access::Reading;

using FakePermissions = ring::access::FixedPermissions;

TEST(AccessProbe, EachAnswerGivesItsReading) {
  EXPECT_EQ(ring::access::accessibilityReading(true), Reading::granted);
  EXPECT_EQ(ring::access::accessibilityReading(false), Reading::notDetermined);
  // For input monitoring, 0 reads as granted and 1 as denied. Both 2 and the out-of-range -1 read
  // as not determined, not as unreadable.
  const std::vector<std::pair<std::int64_t, Reading>> listen = {
      {0, Reading::granted}, {1, Reading::denied}, {2, Reading::notDetermined}, {-1, Reading::notDetermined}};
  for (auto [answer, reading] : listen) EXPECT_EQ(ring::access::listenReading(answer), reading) << answer;
  // Bluetooth's scale runs the other way, from 3 granted down to 0 not determined. 4, negatives
  // and the largest int64 all fall to unreadable.
  const std::vector<std::pair<std::int64_t, Reading>> bluetooth = {
      {3, Reading::granted},       {2, Reading::denied},      {1, Reading::restricted},
      {0, Reading::notDetermined}, {4, Reading::unreadable},  {-1, Reading::unreadable},
      {std::numeric_limits<std::int64_t>::max(), Reading::unreadable}};
  for (auto [answer, reading] : bluetooth) EXPECT_EQ(ring::access::bluetoothReading(answer), reading) << answer;
}

// readingFromRaw and rawValue are inverses over the five spellings.
TEST(AccessProbe, RawValuesRoundTripExactly) {
  for (const char* raw : {"granted", "denied", "restricted", "not-determined", "unreadable"}) {
    auto reading = ring::access::readingFromRaw(raw);
    ASSERT_TRUE(reading) << raw;
    EXPECT_EQ(ring::access::rawValue(*reading), raw);
  }
  // Parsing is exact: empty text, a capital letter, camel case and a trailing space are all
  // rejected.
  for (const char* raw : {"", "Granted", "notDetermined", "granted "}) EXPECT_FALSE(ring::access::readingFromRaw(raw));
}

TEST(AccessProbe, ReadWritesTheThreeReadingsInOrder) {
  FakePermissions permissions;
  permissions.trusted = true;
  permissions.listen = 1;
  permissions.bluetooth = 7;
  // Arguments after "read" are ignored. Listen 1 reads as denied, and bluetooth 7, which is
  // outside its scale, reads as unreadable.
  const auto outcome = ring::access::runAccessProbe({"access-probe", "read", "--more", "x"}, permissions);
  EXPECT_EQ(outcome.status, 0);
  // One compact JSON object with keys in the fixed order accessibility, inputMonitoring,
  // bluetooth, ended by a single newline.
  EXPECT_EQ(outcome.standardOutput, "{\"accessibility\":\"granted\",\"inputMonitoring\":\"denied\",\"bluetooth\":\"unreadable\"}\n");
  // With no readings the line is an empty object, and readingLine adds no newline.
  EXPECT_EQ(ring::access::readingLine({}), "{}");
}

TEST(AccessProbe, SubcommandErrors) {
  FakePermissions permissions;
  // Subcommands match case-sensitively, and an empty argument counts as unknown rather than
  // missing. Each error is one JSON line with status 2.
  const std::vector<std::pair<std::vector<std::string_view>, const char*>> rows = {
      {{"access-probe"}, "{\"error\":\"missing-subcommand\"}\n"},
      {{"access-probe", "READ"}, "{\"error\":\"unknown-subcommand\"}\n"},
      {{"access-probe", ""}, "{\"error\":\"unknown-subcommand\"}\n"},
  };
  for (const auto& [args, line] : rows) {
    const auto outcome = ring::access::runAccessProbe(args, permissions);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.standardOutput, line);
  }
}

TEST(AccessProbe, FixturePermissionsOrTheKeyAtFault) {
  const std::string range = "expected an integer from -9223372036854775808 to 9223372036854775807";
  // An empty object gives untrusted, listen 1 and bluetooth 0. inputMonitoring "granted" sets
  // listen to 0 and any other value sets it to 2, but an explicit listenEventAccess wins, as 7
  // does in the fourth row. The int64 bounds are accepted, while strings, fractions, one past the
  // maximum and null all give the range message. Only the accessibilityTrusted error carries the
  // "fixture." prefix.
  const struct {
    const char* text;
    std::optional<std::string> error;  // none: the fixture is read as below
    bool trusted;
    std::int64_t listen;
    std::int64_t bluetooth;
  } cases[] = {
      {"{}", std::nullopt, false, 1, 0},
      {R"({"accessibilityTrusted":true,"inputMonitoring":"granted","bluetoothAuthorization":3})", std::nullopt, true, 0,
       3},
      {R"({"inputMonitoring":"unknown"})", std::nullopt, false, 2, 0},
      {R"({"inputMonitoring":"granted","listenEventAccess":7})", std::nullopt, false, 7, 0},
      {R"({"listenEventAccess":-9223372036854775808,"bluetoothAuthorization":9223372036854775807})", std::nullopt,
       false, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      {"{not json", "not valid JSON", false, 0, 0},
      {"[]", "expected a JSON object", false, 0, 0},
      {R"({"accessibilityTrusted":"yes"})", "fixture.accessibilityTrusted: expected true or false", false, 0, 0},
      {R"({"bluetoothAuthorization":"3"})", "bluetoothAuthorization: " + range, false, 0, 0},
      {R"({"bluetoothAuthorization":1.5})", "bluetoothAuthorization: " + range, false, 0, 0},
      {R"({"listenEventAccess":9223372036854775808})", "listenEventAccess: " + range, false, 0, 0},
      {R"({"listenEventAccess":null})", "listenEventAccess: " + range, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto fixture = ring::desktop::parseDesktopFixture(c.text);
    // A failure to parse the fixture is moved into the same Result type as a permissions failure,
    // so one error comparison checks both stages.
    auto read = fixture ? ring::access::fixturePermissions(*fixture)
                        : ring::Result<ring::access::FixedPermissions, std::string>(ring::Err(fixture.error()));
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->trusted, c.trusted);
    EXPECT_EQ(read->listen, c.listen);
    EXPECT_EQ(read->bluetooth, c.bluetooth);
  }
}

TEST(AccessProbe, AFixtureFileThatCannotBeReadIsAnError) {
  // A missing file gives "cannot be read: " followed by the system's text for the error.
  auto read = ring::access::loadFixturePermissions("/nonexistent/desktop.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot be read: No such file or directory");
}

}  // namespace
