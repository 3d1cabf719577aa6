// Arbitrary control-point and packet frames to the bootloader (every write of a client is outside
// input), with link drops and reconnects between them; and the same frames to the buttonless
// characteristic of the ring. The first input byte picks a scenario with faults.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "ring-ble/src/dfu_uuids.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"
#include "tools/virtual-radio/dfu_model/buttonless.h"
#include "tools/virtual-radio/silent_host.h"

namespace {

using Host = vradio::SilentHost;

const nlohmann::json& scenario(std::uint8_t pick) {
  static const std::vector<nlohmann::json> kScenarios{
      nlohmann::json::object(),
      nlohmann::json::parse(R"({"maxCommandSize": 8, "maxDataSize": 16, "imageLength": 40,
          "held": {"command": {"hex": "0102"}, "data": {"hex": "000102030405060708090a", "executed": 0, "objectSize": 16}}})"),
      nlohmann::json::parse(R"({"maxDataSize": 32, "faults": [
          {"kind": "strayPrn", "count": 3, "times": -1}, {"kind": "prnCrc", "times": -1},
          {"kind": "corrupt", "offset": 5, "times": -1}, {"kind": "truncate", "op": 3, "bytes": 1, "skip": 2}]})"),
      nlohmann::json::parse(R"({"rejectInit": true, "faults": [{"kind": "dropLink", "op": 4, "when": "after", "times": -1},
          {"kind": "dropAfterBytes", "bytes": 7, "times": -1}, {"kind": "extend", "op": 6, "hex": "ffff"}]})"),
  };
  return kScenarios[pick % kScenarios.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  vradio::dfu_model::Bootloader boot(scenario(data[0]));
  // Frames are separated by 0xFF 0xFE; the byte after the separator says where the next one goes:
  // 0 control point, 1 packet, 2 link closed and opened again, 3 buttonless.
  Host host;
  vradio::dfu_model::Buttonless buttonless(nlohmann::json::object());
  buttonless.attach(host);
  std::uint8_t target = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i != input.size() && !(i + 1 < input.size() && input[i] == 0xFF && input[i + 1] == 0xFE)) continue;
    const auto frame = input.subspan(start, i - start);
    switch (target % 4) {
      case 0: (void)boot.write_control(frame); break;
      case 1: (void)boot.write_packet(frame); break;
      case 2:
        (void)boot.link_closed();
        boot.link_opened();
        break;
      case 3:
        (void)buttonless.on_write(frame, true);
        host.run(16);
        break;
    }
    if (i + 2 < input.size()) target = input[i + 2];
    start = i + 3;
    i += 2;
  }
  (void)boot.state();
  return 0;
}
