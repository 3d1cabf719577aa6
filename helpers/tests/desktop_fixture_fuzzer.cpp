// Feeds arbitrary bytes to the desktop fixture reader. Whatever it accepts must hold only what
// the fixture format allows: process ids in range and a frontmost process that is listed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helpers/textsel-monitor/scripted_desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = ring::textsel::parseDesktopScript(text);
  if (!script) return 0;
  bool frontmostListed = !script->frontmostPid;
  for (const auto& app : script->applications) {
    if (app.app.pid <= 0) __builtin_trap();
    if (script->frontmostPid && app.app.pid == *script->frontmostPid) frontmostListed = true;
  }
  if (!frontmostListed) __builtin_trap();
  return 0;
}
