/*
 * Checks how BLE UUID text is parsed, normalised and printed, and that the ring's fixed UUIDs are
 * distinct. Also checks how a characteristic is looked up by service and id, and which property
 * bits pass the write and notify checks. Most tests walk a table of inputs and expected results,
 * and a stub peripheral supplies the characteristic list the lookup searches.
 */
#include <gtest/gtest.h>

#include "ring-ble/src/characteristics.h"
#include "ring-ble/src/ring_uuids.h"
#include "ring-ble/src/uuid.h"

namespace ring::ble {
namespace {

struct UuidCase {
  const char* text;
  const char* expected;  // nullptr: the text must be refused
};

TEST(BleUuid, ParsesEveryAcceptedFormAndRefusesTheRest) {
  // Dashes are dropped wherever they stand. Four or eight hex digits are placed into the Bluetooth
  // base UUID, and 32 digits are taken as given, never re-read as a short form. A 0x prefix, empty
  // text, three digits, a non-hex digit, a space or 34 digits are all refused.
  const UuidCase cases[] = {
      {"180D", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"180d", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"0000180d", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"0000180D-0000-1000-8000-00805F9B34FB", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"0000180D0000100080000805F9B34FB0", "0000180d-0000-1000-8000-0805f9b34fb0"},
      {"0000180d00001000800000805f9b34fb", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"18-0D", "0000180d-0000-1000-8000-00805f9b34fb"},
      {"12345678", "12345678-0000-1000-8000-00805f9b34fb"},
      {"-6E400001B5A3F393E0A9E50E24DCCA9E-", "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
      {"0x180D", nullptr},
      {"", nullptr},
      {"180", nullptr},
      {"0000180d00001000800000805f9b34fg", nullptr},
      {"00001 80d", nullptr},
      {"0000180d00001000800000805f9b34fb00", nullptr},
  };
  for (const auto& c : cases) {
    // Puts the input text into any failure message, so a failing row can be told apart from the
    // others.
    SCOPED_TRACE(c.text);
    auto parsed = parse_ble_uuid(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->to_string(), c.expected);
    } else {
      ASSERT_FALSE(parsed.ok());
      // The refusal message carries the raw input, dashes and capitals included, not the
      // normalised text.
      EXPECT_EQ(parsed.error(), std::string("invalid BLE UUID: ") + c.text);
    }
  }
}

TEST(BleUuid, NormalisationDropsDashesAndLowersOnlyAsciiCapitals) {
  EXPECT_EQ(normalize_uuid_text("AB-cd"), "abcd");
  // Underscores, digits and non-ASCII bytes pass through unchanged, so normalisation only reshapes
  // the text and does not check that it is hex.
  EXPECT_EQ(normalize_uuid_text("--Z9_\xC3\x84"), "z9_\xC3\x84");
}

TEST(BleUuid, PrintsBothForms) {
  auto u = parse_ble_uuid("0123456789ABCDEF0123456789abcdef");
  ASSERT_TRUE(u.ok());
  // Groups the 32 digits 8-4-4-4-12 with dashes, while to_hex gives the same lower-case digits
  // without them.
  EXPECT_EQ(u->to_string(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(u->to_hex(), "0123456789abcdef0123456789abcdef");
  // Bytes are stored in text order, so the first two digits give bytes[0] and the last two give
  // bytes[15].
  EXPECT_EQ(u->bytes[0], 0x01);
  EXPECT_EQ(u->bytes[15], 0xEF);
}

TEST(BleUuid, RingUuidsAreDistinctAndParse) {
  EXPECT_NE(ring_service_uuid(), ring_tx_uuid());
  EXPECT_NE(ring_tx_uuid(), ring_rx_uuid());
  EXPECT_NE(ring_service_uuid(), ring_rx_uuid());
  // The constant must be in the lower-case dashed form that to_string prints.
  EXPECT_EQ(ring_tx_uuid().to_string(), ring_gatt::kTxUuid);
}

// A peripheral that only answers `characteristics`.
class ListedPeripheral final : public Peripheral {
 public:
  explicit ListedPeripheral(std::vector<Characteristic> list) : list_(std::move(list)) {}
  PeripheralId id() const override { return {}; }
  asio::awaitable<CentralResult<std::optional<PeripheralProperties>>> properties() override {
    co_return std::optional<PeripheralProperties>{};
  }
  asio::awaitable<CentralResult<void>> connect() override { co_return ok_v; }
  asio::awaitable<CentralResult<void>> disconnect() override { co_return ok_v; }
  asio::awaitable<CentralResult<void>> discover_services() override { co_return ok_v; }
  // Returns the list as given, in the same order; every other member returns success or an empty
  // answer, apart from notifications.
  std::vector<Characteristic> characteristics() const override { return list_; }
  asio::awaitable<CentralResult<void>> write(Characteristic, Bytes, WriteType) override { co_return ok_v; }
  asio::awaitable<CentralResult<void>> subscribe(Characteristic) override { co_return ok_v; }
  asio::awaitable<CentralResult<void>> unsubscribe(Characteristic) override { co_return ok_v; }
  asio::awaitable<CentralResult<std::unique_ptr<NotificationStream>>> notifications() override {
    co_return Err{CentralError::of(CentralErrorKind::NotSupported, "none")};
  }

 private:
  std::vector<Characteristic> list_;
};

// Dereferences the parse result unchecked, so it is only ever called with texts that parse.
Uuid u(const char* text) { return *parse_ble_uuid(text); }

TEST(CharacteristicLookup, MatchesServiceAndCharacteristicInListedOrder) {
  const Uuid svc = u("aaaa"), other_svc = u("bbbb"), tx = u("1111");
  // The entries are ordered so that a right id under the wrong service and a later duplicate both
  // sit around the match, proving that the lookup needs both ids and takes the first match.
  ListedPeripheral p({
      {tx, other_svc, char_props::kWriteWithoutResponse, {}},  // right id, wrong service
      {u("2222"), svc, char_props::kNotify, {}},
      {tx, svc, char_props::kWrite, {}},                        // first match
      {tx, svc, char_props::kWriteWithoutResponse, {}},
  });
  auto found = find_characteristic(p, svc, tx);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->properties, char_props::kWrite);
  // 2222 is listed only under svc, so asking for it under other_svc finds nothing.
  EXPECT_FALSE(find_characteristic(p, other_svc, u("2222")).has_value());
  EXPECT_FALSE(find_characteristic(ListedPeripheral({}), svc, tx).has_value());
}

TEST(CharacteristicLookup, PropertyChecks) {
  const Uuid id = u("6e400002-b5a3-f393-e0a9-e50e24dcca9e");
  struct Case {
    std::uint8_t props;
    bool write_ok;
    bool notify_ok;
  };
  // Going by the table, only bit 0x04 passes the write-without-response check, and 0x08 alone does
  // not. Either 0x10 or 0x20 passes the notify/indicate check, and other bits don't matter: 0x0C
  // passes the write check, and 0xFF passes both.
  const Case cases[] = {
      {0x04, true, false}, {0x08, false, false}, {0x10, false, true}, {0x20, false, true},
      {0x30, false, true}, {0x0C, true, false},  {0x00, false, false}, {0xFF, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.props));
    Characteristic ch{id, u("aaaa"), c.props, {}};
    auto w = require_write_without_response(ch);
    EXPECT_EQ(w.ok(), c.write_ok);
    if (!w) {
      EXPECT_EQ(w.error(), TransportError::plain("characteristic does not support write-without-response: "
                                                        "6e400002-b5a3-f393-e0a9-e50e24dcca9e"));
    }
    auto n = require_notify_or_indicate(ch);
    EXPECT_EQ(n.ok(), c.notify_ok);
    if (!n) {
      EXPECT_EQ(n.error(), TransportError::plain("characteristic does not support notify/indicate: "
                                                        "6e400002-b5a3-f393-e0a9-e50e24dcca9e"));
    }
  }
}

}  // namespace
}  // namespace ring::ble
