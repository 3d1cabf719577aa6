// Arbitrary bytes as command frames to the ring model (every write of a client is outside
// input), with the scheduled work run between writes; and the same bytes as a scenario WAV.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "ring-ble/src/ring_uuids.h"
#include "tools/virtual-radio/ring_model/ring_model.h"
#include "tools/virtual-radio/ring_model/wav.h"
#include "tools/virtual-radio/silent_host.h"

using Host = vradio::SilentHost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  try {
    (void)vradio::ring_model::parse_wav(input);
  } catch (const std::invalid_argument&) {
  }
  static const nlohmann::json scenario = nlohmann::json::parse(
      R"({"files": [{"name": "A_8.bin", "hex": "0102030405060708090a"}, {"name": "B.txt", "hex": ""}],
          "storage": {"packetSize": 3}, "history": [{"time": 5, "steps": 3, "battery": 9}]})");
  Host host;
  auto model = vradio::make_ring_model(scenario);
  model->attach(host);
  model->on_links_changed(1);
  const std::string tx{ring::ble::ring_gatt::kTxUuid};
  // Frames are separated by the byte 0xFF 0xFE; each is written as one write.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE)) {
      model->on_write(tx, input.subspan(start, i - start), false);
      host.run(64);
      start = i + 2;
      ++i;
    }
  }
  return 0;
}
