// Feeds arbitrary bytes to the desktop fixture reader (the shared part, textsel-monitor's and
// access-probe's own keys) and, line by line, to the control-line reader. Whatever they accept must hold only what
// the formats allow: process ids in range, a frontmost process that is listed, key codes that fit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helpers/access-probe/access_probe.h"
#include "helpers/shared/desktop/fixture.h"
#include "helpers/textsel-monitor/scripted_desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto script = ring::textsel::parseDesktopScript(text)) {
    bool frontmostListed = !script->frontmostPid;
    for (const auto& app : script->applications) {
      if (app.app.pid <= 0) __builtin_trap();
      if (script->frontmostPid && app.app.pid == *script->frontmostPid) frontmostListed = true;
    }
    if (!frontmostListed) __builtin_trap();
  }
  (void)ring::desktop::parseDesktopFixture(text, {true, ring::desktop::ListenAccess::granted});
  if (auto fixture = ring::desktop::parseDesktopFixture(text)) {
    if (auto permissions = ring::access::fixturePermissions(*fixture)) {
      // access-probe's answers are the fixture's numbers as they stand: nothing narrowed or wrapped.
      const auto& doc = fixture->document;
      for (auto [key, answer] : {std::pair{"listenEventAccess", permissions->listen},
                                 std::pair{"bluetoothAuthorization", permissions->bluetooth}}) {
        auto it = doc.find(key);
        if (it != doc.end() && (!ring::desktop::isInt64(*it) || it->get<std::int64_t>() != answer)) __builtin_trap();
      }
    }
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto happening = ring::desktop::parseHappening(text.substr(start, end - start))) {
      const auto& event = happening->event;
      if (event.keyCode < 0 || event.keyCode > 0xFFFF) __builtin_trap();
      if ((happening->kind == ring::desktop::Happening::Kind::activate ||
           happening->kind == ring::desktop::Happening::Kind::application) &&
          happening->pid <= 0) {
        __builtin_trap();
      }
      if (happening->kind == ring::desktop::Happening::Kind::application && !happening->detail.is_object()) {
        __builtin_trap();
      }
    }
    start = end + 1;
  }
  return 0;
}
