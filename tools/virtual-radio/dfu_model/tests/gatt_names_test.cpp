// The DFU GATT names parse, the service's short and full forms name one UUID, the three
// characteristics differ from each other and from the ring's, and the default name has seven
// characters: what the bootloader scan and the characteristic lookup rely on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ring-ble/src/dfu_uuids.h"
#include "ring-ble/src/ring_uuids.h"

namespace {

using namespace ring::ble;

TEST(DfuModelGattNames, ParseAndStayApart) {
  auto full = parse_ble_uuid(dfu_gatt::kServiceUuid);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(dfu_service_uuid(), full.value());
  const std::string normalized = normalize_uuid_text(dfu_gatt::kServiceUuid);
  EXPECT_EQ(normalized.substr(0, 8), "0000" + std::string(dfu_gatt::kServiceShortUuid));
  EXPECT_EQ(dfu_gatt::kServiceShortUuid.size(), 4u);
  EXPECT_EQ(normalize_uuid_text(dfu_gatt::kServiceShortUuid), dfu_gatt::kServiceShortUuid) << "lower-case hex digits";
  const std::set<Uuid> all{dfu_service_uuid(),   dfu_control_point_uuid(), dfu_packet_uuid(),
                           dfu_buttonless_uuid(), ring_service_uuid(),      ring_tx_uuid(), ring_rx_uuid()};
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(dfu_gatt::kDefaultBootloaderName.size(), 7u);
}

}  // namespace
