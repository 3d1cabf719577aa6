// Feeds arbitrary bytes to the two readers of other programs' output in textsel-monitor: the
// alert volume printed by the tool, and selected text on its way into an answer line. A volume
// that is accepted must be a decimal integer; every answer must be one writable line whose text
// is a prefix of the repaired input and holds at most 2000 characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/utf8.h"
#include "helpers/textsel-monitor/selection_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace ring::textsel;

  if (auto volume = parseAlertVolume(text)) {
    std::string_view digits = *volume;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) __builtin_trap();
    for (char c : digits) {
      if (c < '0' || c > '9') __builtin_trap();
    }
  }

  const std::string repaired = ring::helpers::repairUtf8(text);
  const std::string cut = firstCharacters(repaired, kMaxContentCharacters);
  if (repaired.compare(0, cut.size(), cut) != 0) __builtin_trap();
  if (!repaired.empty() && cut.empty()) __builtin_trap();
  // Cutting again changes nothing: the cut ends on a character boundary.
  if (firstCharacters(cut, kMaxContentCharacters) != cut) __builtin_trap();
  if (cut.size() < repaired.size() && firstCharacters(repaired, kMaxContentCharacters + 1) == cut) __builtin_trap();

  ring::helpers::HelperEvent event = {{"type", "selection_content"}, {"hasContent", true}, {"text", cut}};
  if (!ring::helpers::encodeHelperEvent(event)) __builtin_trap();
  return 0;
}
