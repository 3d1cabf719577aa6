// Simulator lines are outside input to the backend: split them at any point, feed them to the
// line reader and parse every line it gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ring-ble/src/virtual_radio/wire.h"
#include "ring-core/src/util/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ring::ble::virtual_radio;
  if (size == 0) return 0;
  // The first byte chooses the read size, so that lines are split across reads at many points.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  LineReader reader;
  while (!input.empty()) {
    const std::size_t n = chunk < input.size() ? chunk : input.size();
    reader.feed(input.substr(0, n));
    input.remove_prefix(n);
    for (;;) {
      auto line = reader.next();
      if (!line || !*line) break;
      auto message = parse_message(line->value());
      if (message && message->event && message->event->kind == WireEvent::Kind::Notification) {
        (void)ring::to_hex(message->event->value);
      }
    }
  }
  return 0;
}
