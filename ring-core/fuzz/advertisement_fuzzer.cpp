// Advertisement data: any manufacturer data through every reading and the ScanDevice
// classification, and any MAC text through the parser, the printer and the charger
// advertisement builder, whose output must read back as what was built.
//
// Input: a mode byte; mode 0: name, RSSI and manufacturer data; mode 1: two MAC texts and the
// charger fields; mode 2: six MAC bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ring-core/fuzz/fuzz_input.h"
#include "ring-core/src/protocol/advertisement.h"

namespace {

namespace scanner = ring::scanner;

// Aborting turns a broken property into a crash the fuzzer records with its input.
void check(bool ok) {
  if (!ok) std::abort();
}

// A MAC text that parses prints back to a text that parses to the same bytes.
void check_mac_text(const std::string& text) {
  const auto parsed = scanner::parse_mac(text);
  if (!parsed) {
    // A rejected text must yield exactly this message, echoing the input.
    check(parsed.error() == "invalid MAC: " + text);
    return;
  }
  const std::string printed = scanner::format_mac(*parsed);
  // Whatever spelling was parsed, the printed form is always 17 characters and parses back to the
  // same six bytes.
  check(printed.size() == 17);
  const auto again = scanner::parse_mac(printed);
  check(again.ok() && *again == *parsed);
}

void manufacturer_data(ring::fuzz::FuzzInput& in) {
  const std::string name = in.short_text();
  // The two input bytes are reinterpreted as signed, so 0xFFFF gives -1.
  const auto rssi = static_cast<std::int16_t>(in.u16());
  const bool present = in.flag();
  const ring::Bytes bytes = in.rest();
  const ring::ByteView view(bytes);

  const auto status = scanner::parse_ring_adv_status(view);
  const auto mac = scanner::parse_ring_adv_mac(view);
  const auto battery = scanner::parse_ring_adv_battery(view);
  const auto charger = scanner::parse_charger_adv(view);
  // Recognized ring manufacturer data must also pass the looser shape test.
  if (scanner::is_ring_manufacturer_data(view)) check(scanner::is_ring_shaped(view));
  if (mac) check(scanner::parse_mac(*mac).ok());
  // A battery reading is a percentage, never above 100.
  if (battery) check(*battery <= 100);
  if (charger) {
    check(scanner::is_charger_manufacturer_data(view));
    check(scanner::parse_mac(charger->mac).ok());
    if (charger->ring_mac) check(scanner::parse_mac(*charger->ring_mac).ok());
    check(charger->charging <= 2);
  }
  (void)status;

  const ring::ScanDevice device = ring::ScanDevice::make(
      "00000000-0000-0000-0000-000000000000", name, rssi, present ? std::optional<ring::Bytes>(bytes) : std::nullopt);
  // A device is never both kinds, is neither when nameless, and has no ring fields without
  // manufacturer data.
  check(!(device.is_ring && device.is_charger));
  if (name.empty()) check(!device.is_ring && !device.is_charger);
  if (!present) check(!device.ring_fields);
}

void charger_build(ring::fuzz::FuzzInput& in) {
  const std::string mac = in.short_text();
  const std::string ring_mac_text = in.short_text();
  // Values 0..3, so 3 exercises the rejection path; a build that succeeds must have had 0..2.
  const std::uint8_t charging = in.byte() % 4;
  const std::uint8_t flags = in.byte();
  const std::uint8_t battery = in.byte();
  const std::uint8_t ring_battery_value = in.byte();
  check_mac_text(mac);
  check_mac_text(ring_mac_text);

  // Flag bit 1 adds the ring MAC, bit 2 the ring battery, bit 4 marks the ring as seated.
  const std::optional<std::string_view> ring_mac = (flags & 1) ? std::optional<std::string_view>(ring_mac_text) : std::nullopt;
  const std::optional<std::uint8_t> ring_battery = (flags & 2) ? std::optional<std::uint8_t>(ring_battery_value) : std::nullopt;
  const bool seated = (flags & 4) != 0;
  const auto built = scanner::build_charger_adv(mac, charging, seated, ring_mac, battery, ring_battery);
  if (!built) {
    check(!built.error().empty());
    return;
  }
  check(charging <= 2);
  const auto info = scanner::parse_charger_adv(*built);
  check(info.has_value());
  // The MAC reads back in the printed form of the input, which also means a successful build
  // required a parsable MAC.
  check(info->mac == scanner::format_mac(*scanner::parse_mac(mac)));
  check(info->charging == charging && info->ring_seated == seated && info->ring_paired == ring_mac.has_value());
  // A charger battery above 100 reads back as absent.
  check(info->battery == (battery <= 100 ? std::optional<std::uint8_t>(battery) : std::nullopt));
  // The ring battery is compared only when it was given and within 0..100.
  if (ring_battery && *ring_battery <= 100) check(info->ring_battery == ring_battery);
  if (info->ring_mac) check(*info->ring_mac == scanner::format_mac(*scanner::parse_mac(*ring_mac)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ring::fuzz::FuzzInput in(data, size);
  // The mode byte modulo 3 chooses among the three checks.
  switch (in.byte() % 3) {
    case 0: manufacturer_data(in); break;
    case 1: charger_build(in); break;
    case 2: {
      const ring::Bytes b = in.bytes(6);
      // Fewer than six bytes are returned when the input runs out, and such a run ends here.
      if (b.size() != 6) break;
      std::array<std::uint8_t, 6> stored{};
      std::copy(b.begin(), b.end(), stored.begin());
      // Bytes to text to bytes must come back unchanged for any six bytes.
      const auto parsed = scanner::parse_mac(scanner::format_mac(stored));
      check(parsed.ok() && *parsed == stored);
      break;
    }
  }
  return 0;
}
