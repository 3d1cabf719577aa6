/*
 * Checks how scanned manufacturer data is sorted into rings and chargers, how MAC text is parsed
 * and printed, how the 18-byte charger advertisement is built and read back, and how a ring
 * advertisement's status, MAC and battery are read. Two builders make the payloads, and both store
 * MACs in reverse byte order, as the expected MAC strings show. ScanDevice::make classifies a
 * device in one call, while the scanner functions read each field separately and are checked case
 * by case.
 */
#include "ring-core/src/protocol/advertisement.h"

#include <gtest/gtest.h>

namespace ring {
namespace {

using scanner::ChargerAdvInfo;
using scanner::RingAdvStatus;

// Status byte, the 0xFF marker, six MAC bytes in reverse of their text order (66..11 reads as
// 11:22:33:44:55:66), and an optional battery byte that makes the payload 9 bytes.
Bytes ring_adv(std::uint8_t status, std::optional<std::uint8_t> battery = std::nullopt) {
  Bytes d{status, 0xFF, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  if (battery) d.push_back(*battery);
  return d;
}

// Exactly 18 bytes: lead 0x31, 0xFF, the charger MAC reversed, battery, flags, ring battery, a
// zero byte, and the ring MAC reversed; RefusesInvalidLayouts breaks each of these in turn.
Bytes charger_adv(std::uint8_t flags, std::uint8_t battery = 80, std::uint8_t ring_battery = 0xFF) {
  return {0x31, 0xFF, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, battery, flags, ring_battery, 0x00,
          0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
}

// `fields` holds what the status byte yields even when the device is not classed as a ring.
struct ClassifyCase {
  const char* what;
  std::string name;
  std::optional<Bytes> data;
  bool is_ring;
  bool is_charger;
  std::optional<RingAdvFields> fields;
};

TEST(ScanDeviceTest, ClassifiesRingsAndChargers) {
  // The cases show that is_ring needs both a non-empty name and kind 1, and is_charger needs a
  // name. Fields come from the status byte alone, so an unnamed ring or one of another kind keeps
  // them. Status 0x30, a length other than 8 or 9, or a missing 0xFF gives none.
  const std::vector<ClassifyCase> cases = {
      {"ring kind 1", "R", ring_adv(0x10), true, false, RingAdvFields{2, 0, 1, false}},
      {"ring without a name keeps its fields", "", ring_adv(0x10), false, false, RingAdvFields{2, 0, 1, false}},
      {"9-byte ring", "R", ring_adv(0x10, 50), true, false, RingAdvFields{2, 0, 1, false}},
      {"status 0x25: step accumulation", "R", ring_adv(0x25), false, false, RingAdvFields{1, 1, 3, true}},
      {"status 0x09: kind 0, bound 2", "R", ring_adv(0x09), false, false, RingAdvFields{1, 2, 0, false}},
      {"status 0x1C: binding bits 11", "R", ring_adv(0x1C), true, false, RingAdvFields{2, 0, 1, false}},
      {"status 0x30: unknown kind", "R", ring_adv(0x30), false, false, std::nullopt},
      {"no 0xFF at offset 1", "R", Bytes{0x10, 0xFE, 1, 2, 3, 4, 5, 6}, false, false, std::nullopt},
      {"7 bytes", "R", Bytes{0x10, 0xFF, 1, 2, 3, 4, 5}, false, false, std::nullopt},
      {"10 bytes", "R", Bytes{0x10, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, false, false, std::nullopt},
      {"charger", "C", charger_adv(0x00), false, true, std::nullopt},
      {"charger with junk flags", "C", charger_adv(0xFF), false, true, std::nullopt},
      {"charger without a name", "", charger_adv(0x00), false, false, std::nullopt},
      {"no data", "R", std::nullopt, false, false, std::nullopt},
      {"empty data", "R", Bytes{}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Identity fields pass through unchanged whatever the classification.
    auto device = ScanDevice::make("id-1", c.name, -60, c.data);
    EXPECT_EQ(device.id, "id-1");
    EXPECT_EQ(device.name, c.name);
    EXPECT_EQ(device.rssi, -60);
    EXPECT_EQ(device.manufacturer_data, c.data);
    EXPECT_EQ(device.is_ring, c.is_ring);
    EXPECT_EQ(device.is_charger, c.is_charger);
    EXPECT_EQ(device.ring_fields, c.fields);
  }
}

TEST(MacTextTest, ParsesEverySeparatorAndFormatsUpperCase) {
  const scanner::MacBytes stored{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
  // Dashes, colons, no separator and mixed separators, in either letter case, all parse to the
  // same six bytes, stored in reverse of the text order.
  for (const char* text : {"aa-bb-cc-dd-ee-ff", "AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF", "aA:bB-cC:dDeEfF"}) {
    SCOPED_TRACE(text);
    auto parsed = scanner::parse_mac(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, stored);
  }
  // Formatting reverses the bytes back, uses upper case and colons, and pads each byte to two
  // digits, as 0x0A printing "0A" shows.
  EXPECT_EQ(scanner::format_mac(stored), "AA:BB:CC:DD:EE:FF");
  const scanner::MacBytes small{0x5F, 0x4E, 0x3D, 0x2C, 0x1B, 0x0A};
  EXPECT_EQ(scanner::format_mac(small), "0A:1B:2C:3D:4E:5F");
}

TEST(MacTextTest, RefusesMalformedText) {
  // Five or seven groups, a non-hex digit, empty text, spaces and a leading '+' are all refused,
  // and the error echoes the input text.
  for (const char* text : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "GG:BB:CC:DD:EE:FF", "", "AA BB CC DD EE FF",
                           "+A:BB:CC:DD:EE:FF"}) {
    SCOPED_TRACE(text);
    auto parsed = scanner::parse_mac(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), std::string("invalid MAC: ") + text);
  }
}

TEST(ChargerAdvTest, BuildsTheEighteenBytes) {
  struct Case {
    const char* what;
    std::uint8_t charging;
    bool seated;
    std::optional<std::string_view> ring_mac;
    std::uint8_t battery;
    std::optional<std::uint8_t> ring_battery;
    scanner::ChargerAdv bytes;
  };
  // A flag follows whether a ring value was given, not what it is: ring battery 101 still sets its
  // flag while its byte becomes 0xFF, and an all-zero ring MAC sets its flag with zero bytes. A
  // battery over 100 also becomes 0xFF.
  const std::vector<Case> cases = {
      {"battery only", 0, false, std::nullopt, 80, std::nullopt,
       {0x31, 0xFF, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x50, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"battery over 100 is unknown", 0, false, std::nullopt, 150, std::nullopt,
       {0x31, 0xFF, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0xFF, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"everything", 2, true, "01:02:03:04:05:06", 100, 42,
       {0x31, 0xFF, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 100, 0x1E, 42, 0, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"ring battery over 100 keeps its flag", 1, false, std::nullopt, 0, 101,
       {0x31, 0xFF, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0, 0x11, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"zero ring MAC still pairs", 0, false, "00:00:00:00:00:00", 10, std::nullopt,
       {0x31, 0xFF, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 10, 0x08, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same charger MAC, which lands reversed in bytes 2-7.
    auto built = scanner::build_charger_adv("AA:BB:CC:DD:EE:FF", c.charging, c.seated, c.ring_mac, c.battery, c.ring_battery);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(*built, c.bytes);
  }
}

TEST(ChargerAdvTest, BuildFailures) {
  auto bad_state = scanner::build_charger_adv("AA:BB:CC:DD:EE:FF", 3, false, std::nullopt, 50, std::nullopt);
  ASSERT_FALSE(bad_state.ok());
  EXPECT_EQ(bad_state.error(), "invalid charger charging state: 3");
  // The charging state is checked before the charger MAC, so "nope" is never reported.
  auto bad_state_and_mac = scanner::build_charger_adv("nope", 255, false, std::nullopt, 50, std::nullopt);
  ASSERT_FALSE(bad_state_and_mac.ok());
  EXPECT_EQ(bad_state_and_mac.error(), "invalid charger charging state: 255");
  // The charger MAC is checked before the ring MAC, so only "AA:BB" is named.
  auto bad_mac = scanner::build_charger_adv("AA:BB", 0, false, std::string_view("zz"), 50, std::nullopt);
  ASSERT_FALSE(bad_mac.ok());
  EXPECT_EQ(bad_mac.error(), "invalid MAC: AA:BB");
  auto bad_ring_mac = scanner::build_charger_adv("AA:BB:CC:DD:EE:FF", 0, false, std::string_view("zz"), 50, std::nullopt);
  ASSERT_FALSE(bad_ring_mac.ok());
  EXPECT_EQ(bad_ring_mac.error(), "invalid MAC: zz");
}

TEST(ChargerAdvTest, ParsesWhatItBuilds) {
  auto built = scanner::build_charger_adv("AA:BB:CC:DD:EE:FF", 1, true, std::string_view("01:02:03:04:05:06"), 77, 33);
  ASSERT_TRUE(built.ok());
  auto info = scanner::parse_charger_adv(*built);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (ChargerAdvInfo{"AA:BB:CC:DD:EE:FF", 1, true, true, 77, "01:02:03:04:05:06", 33}));

  // Values that build turned into 0xFF read back as absent, and an all-zero ring MAC reads back as
  // no ring MAC.
  auto unknown = scanner::build_charger_adv("AA:BB:CC:DD:EE:FF", 0, false, std::string_view("00:00:00:00:00:00"), 150, 200);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(scanner::parse_charger_adv(*unknown),
            (ChargerAdvInfo{"AA:BB:CC:DD:EE:FF", 0, false, true, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ChargerAdvTest, RefusesInvalidLayouts) {
  // Each copy breaks one rule: flags 0x20, a non-zero byte 11, charging state 3, 17 or 19 bytes,
  // or lead byte 0x32.
  Bytes flags_too_high = charger_adv(0x20);
  Bytes byte11 = charger_adv(0x00);
  byte11[11] = 1;
  Bytes charging3 = charger_adv(0x03);
  Bytes short_one = charger_adv(0x00);
  short_one.pop_back();
  Bytes long_one = charger_adv(0x00);
  long_one.push_back(0);
  Bytes wrong_lead = charger_adv(0x00);
  wrong_lead[0] = 0x32;
  for (const auto* d : {&flags_too_high, &byte11, &charging3, &short_one, &long_one, &wrong_lead}) {
    EXPECT_EQ(scanner::parse_charger_adv(*d), std::nullopt);
  }
  // 0x1F & ~0x03 is 0x1C, which still parses, while 0x20 above was refused.
  EXPECT_TRUE(scanner::parse_charger_adv(charger_adv(0x1F & ~0x03)).has_value());
}

TEST(RingAdvTest, ReadsStatusMacAndBattery) {
  struct Case {
    const char* what;
    Bytes data;
    std::optional<RingAdvStatus> status;
    std::optional<std::string> mac;
    std::optional<std::uint8_t> battery;
    bool is_ring;
  };
  // MAC and battery are read only for kind 1, and battery only from 9-byte data with a value up to
  // 100; status 0x30 still yields a status, with no kind.
  const std::vector<Case> cases = {
      {"kind 1, 8 bytes", ring_adv(0x10), RingAdvStatus{2, 0, 1}, "11:22:33:44:55:66", std::nullopt, true},
      {"kind 1, battery 100", ring_adv(0x11, 100), RingAdvStatus{1, 0, 1}, "11:22:33:44:55:66", 100, true},
      {"kind 1, battery 101", ring_adv(0x14, 101), RingAdvStatus{2, 1, 1}, "11:22:33:44:55:66", std::nullopt, true},
      {"kind 1, battery 0", ring_adv(0x18, 0), RingAdvStatus{2, 2, 1}, "11:22:33:44:55:66", 0, true},
      {"kind 0", ring_adv(0x00, 50), RingAdvStatus{2, 0, 0}, std::nullopt, std::nullopt, false},
      {"kind 2", ring_adv(0x25, 50), RingAdvStatus{1, 1, 3}, std::nullopt, std::nullopt, false},
      {"kind 3", ring_adv(0x30), RingAdvStatus{2, 0, std::nullopt}, std::nullopt, std::nullopt, false},
      {"not ring-shaped", charger_adv(0), std::nullopt, std::nullopt, std::nullopt, false},
      {"empty", Bytes{}, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scanner::parse_ring_adv_status(c.data), c.status);
    EXPECT_EQ(scanner::parse_ring_adv_mac(c.data), c.mac);
    EXPECT_EQ(scanner::parse_ring_adv_battery(c.data), c.battery);
    EXPECT_EQ(scanner::is_ring_manufacturer_data(c.data), c.is_ring);
  }
  // Flags 0xFF still count as charger data here, as they did for the classifier above.
  EXPECT_TRUE(scanner::is_charger_manufacturer_data(charger_adv(0xFF)));
  EXPECT_FALSE(scanner::is_charger_manufacturer_data(ring_adv(0x10, 1)));
}

}  // namespace
}  // namespace ring
