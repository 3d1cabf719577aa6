/*
 * Checks two pure conversions with no adapter involved. The first table sends every
 * CentralErrorKind through classify_central_error and pins the classified flag, the transport kind
 * and the display text, which gains a "Kind: " prefix only when classified. The second test builds
 * PeripheralProperties by hand and checks the advertisement_inputs fields: a lowercase id, an
 * empty name and zero RSSI when these are missing, one manufacturer-data entry and services as
 * full hex UUIDs.
 */
#include <gtest/gtest.h>

#include "ring-ble/src/classify.h"

namespace ring::ble {
namespace {

// Five central kinds are classified. DeviceNotFound and NotConnected both become SessionInvalid,
// and every other kind stays unclassified.
TEST(CentralErrorClassification, MapsEveryFailureClass) {
  struct Case {
    CentralErrorKind kind;
    bool classified;
    TransportErrorKind expected;
    const char* display;
  };
  const Case cases[] = {
      {CentralErrorKind::PermissionDenied, true, TransportErrorKind::PermissionDenied, "PermissionDenied: boom"},
      {CentralErrorKind::DeviceNotFound, true, TransportErrorKind::SessionInvalid, "SessionInvalid: boom"},
      {CentralErrorKind::NotConnected, true, TransportErrorKind::SessionInvalid, "SessionInvalid: boom"},
      {CentralErrorKind::NotSupported, true, TransportErrorKind::Unsupported, "Unsupported: boom"},
      {CentralErrorKind::TimedOut, true, TransportErrorKind::GattTransient, "GattTransient: boom"},
      {CentralErrorKind::UnexpectedCallback, false, TransportErrorKind::Other, "boom"},
      {CentralErrorKind::UnexpectedCharacteristic, false, TransportErrorKind::Other, "boom"},
      {CentralErrorKind::NoSuchCharacteristic, false, TransportErrorKind::Other, "boom"},
      {CentralErrorKind::InvalidUuid, false, TransportErrorKind::Other, "boom"},
      {CentralErrorKind::InvalidAddress, false, TransportErrorKind::Other, "boom"},
      {CentralErrorKind::RuntimeError, false, TransportErrorKind::Other, "boom"},
      {CentralErrorKind::Other, false, TransportErrorKind::Other, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto e = classify_central_error(CentralError::of(c.kind, "boom"));
    EXPECT_EQ(e.classified, c.classified);
    // The kind is compared only for classified rows; unclassified rows check just the flag, the
    // message and the text.
    if (c.classified) {
      EXPECT_EQ(e.kind, c.expected);
    }
    EXPECT_EQ(e.message, "boom");
    EXPECT_EQ(e.to_string(), c.display);
  }
}

}  // namespace
}  // namespace ring::ble

#include "ring-ble/src/scan_inputs.h"

namespace ring::ble {
namespace {

// 0x004C is chosen as the smaller company id and written low byte first before its payload, giving
// 4C 00 01 02 03.
TEST(AdvertisementInputs, TakesSmallestCompanyIdAndFillsMissingFields) {
  PeripheralId id = *parse_ble_uuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  PeripheralProperties props;
  props.manufacturer_data[0x0059] = {0xAA, 0xBB};
  props.manufacturer_data[0x004C] = {0x01, 0x02, 0x03};
  props.services = {*parse_ble_uuid("180D")};
  auto in = advertisement_inputs(id, props);
  EXPECT_EQ(in.id, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(in.name, "");
  EXPECT_EQ(in.rssi, 0);
  ASSERT_TRUE(in.manufacturer_data.has_value());
  EXPECT_EQ(*in.manufacturer_data, (Bytes{0x4C, 0x00, 0x01, 0x02, 0x03}));
  // The 16-bit service id is widened with the Bluetooth base UUID and written as 32 lowercase hex
  // digits without dashes.
  EXPECT_EQ(in.services, std::vector<std::string>{"0000180d00001000800000805f9b34fb"});

  props.local_name = "RING-T1";
  props.rssi = -61;
  props.manufacturer_data.clear();
  // An empty payload still yields the two id bytes, low byte first: 0xFF10 becomes 10 FF.
  props.manufacturer_data[0xFF10] = {};
  in = advertisement_inputs(id, props);
  EXPECT_EQ(in.name, "RING-T1");
  EXPECT_EQ(in.rssi, -61);
  EXPECT_EQ(*in.manufacturer_data, (Bytes{0x10, 0xFF}));

  props.manufacturer_data.clear();
  // With no manufacturer data the field is absent, not an empty byte string.
  EXPECT_FALSE(advertisement_inputs(id, props).manufacturer_data.has_value());
}

}  // namespace
}  // namespace ring::ble
