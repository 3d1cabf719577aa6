// The desktop fixture: a JSON file, named by RING_DESKTOP_FIXTURE, that plays the desktop for the
// helper programs on Linux (helpers/README.md describes the format). This part reads what every
// program shares: the permissions, the applications and the frontmost one, and the control pipe
// and effects log of process tests. Keys that only one program reads stay in `document`.
//
// Control happenings: each line written to the control pipe is one JSON object that the desktop
// plays on the main loop, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/shared/desktop/platform.h"
#include "ring-core/src/util/result.h"

namespace ring::desktop {

// The largest fixture file that is read; a desktop fits in a small fraction of this.
inline constexpr std::size_t kMaxDesktopFixtureBytes = 1 << 20;

// What the process is granted.
struct DesktopPermissions {
  bool accessibilityTrusted = false;
  ListenAccess listenAccess = ListenAccess::denied;
  // What listen-access checks answer once the program has asked for access (unchanged if absent).
  std::optional<ListenAccess> listenAccessAfterRequest;
  bool eventTapAvailable = false;
};

// Where a program's fixture defaults differ: what an absent key grants.
struct FixtureDefaults {
  bool accessibilityTrusted = false;
  ListenAccess listenAccess = ListenAccess::denied;

  // Without a fixture the desktop is made of these defaults alone.
  DesktopPermissions permissions() const {
    return DesktopPermissions{accessibilityTrusted, listenAccess, std::nullopt, listenAccess == ListenAccess::granted};
  }
};

struct FixtureApplication {
  RunningApplication app;
  nlohmann::json entry;  // the whole entry, for keys of one program
  std::string where;     // "applications[<i>]", for error texts
};

struct DesktopFixture : DesktopPermissions {
  std::vector<FixtureApplication> applications;
  std::optional<std::int32_t> frontmostPid;  // always one of the applications
  std::optional<std::string> controlPipe;
  std::optional<std::string> effectsLog;
  nlohmann::json document;  // the whole fixture
};

// Reads a fixture (JSON text). Errors name the offending key.
ring::Result<DesktopFixture, std::string> parseDesktopFixture(std::string_view text,
                                                              const FixtureDefaults& defaults = {});
// Reads the text of the fixture file at `path`: at most kMaxDesktopFixtureBytes, and a FIFO
// without a writer does not hold the caller up.
ring::Result<std::string, std::string> readDesktopFixtureFile(const std::string& path);
ring::Result<DesktopFixture, std::string> loadDesktopFixture(const std::string& path,
                                                             const FixtureDefaults& defaults = {});

// How a program reports a fixture it cannot use (it then grants nothing):
// "[<program>] desktop fixture <path>: <error>" and a line feed.
std::string fixtureErrorLine(std::string_view program, std::string_view path, std::string_view error);
// Writes that line on standard error, in one piece, and flushes it.
void reportFixtureError(std::string_view program, std::string_view path, std::string_view error);

// A process id: an integer from 1 to 2^31 - 1. Larger numbers are refused, never narrowed.
ring::Result<std::int32_t, std::string> parseProcessId(const nlohmann::json& value, const std::string& where);
// A signed 64-bit integer; an unsigned number above the range is refused, never wrapped.
bool isInt64(const nlohmann::json& value);

// One control happening.
struct Happening {
  // `application`: a happening inside one application that only some programs' desktops play
  // (focus and selection changes, deactivation); the others ignore it.
  enum class Kind { tapEvent, tapDisabled, activate, application };
  Kind kind = Kind::tapEvent;
  TapEvent event;          // tapEvent; for tapDisabled only its type
  std::int32_t pid = 0;    // activate, application
  std::string name;        // application: "focusChanged", "selectionChanged" or "deactivate"
  nlohmann::json detail;   // application: the whole line, for the keys of one program
};

// Reads one control line:
//   {"event":"keyDown"|"keyUp","keyCode":<0..65535>[,"autorepeat":<integer>]}
//   {"event":"flagsChanged","keyCode":<0..65535>[,"flags":<unsigned>]}
//   {"event":"leftMouseDown"|"leftMouseUp"[,"x":<n>,"y":<n>][,"clickState":<integer>][,"flags":<unsigned>]}
//   {"event":"tapDisabledByTimeout"|"tapDisabledByUserInput"}
//   {"event":"activate","pid":<process id>}
//   {"event":"focusChanged"|"selectionChanged"|"deactivate","pid":<process id>,...}
ring::Result<Happening, std::string> parseHappening(std::string_view line);

// The name of a tap event type in control lines and the effects log ("keyDown", ...), or its number.
std::string tapEventName(std::uint32_t type);

}  // namespace ring::desktop
