// Shows the ring protocol at work without a ring: encodes commands into frames and turns reply
// frames into the JSON records that JavaScript receives.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ring-core/src/protocol/codec.h"
#include "ring-core/src/protocol/parser.h"

namespace {

// Each byte becomes two lowercase hex digits and a space, and the last space is then dropped, so {
// 0x0a, 0xff } gives "0a ff" and an empty vector gives "". The 4-byte buffer holds two digits, the
// space and the terminator.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

int main() {
  using namespace ring;
  std::printf("== commands -> frames (fixed sequence 7, time 1700000000000, UTC+2)\n");
  // Every command below is encoded with this same context, so two output lines differ only because
  // their commands differ.
  const FrameContext context{1700000000000ull, 7, 2};
  const std::pair<const char*, CommandRequest> commands[] = {
      {"battery query", cmd::QueryBattery{0}},
      {"firmware version", cmd::QueryVersion{true}},
      {"set Bluetooth name", cmd::SetBtName{"desk ring"}},
      {"time sync", cmd::SyncTime{}},
      {"hello", cmd::Hello{}},
      {"set BT name, too long", cmd::SetBtName{std::string(256, 'x')}},
  };
  // A command the codec refuses does not stop the loop: its error is printed through RingError in
  // place of the frame.
  for (const auto& [label, request] : commands) {
    auto frame = codec::encode_command(request, context);
    if (frame) {
      std::printf("  %-22s %s\n", label, hex(*frame).c_str());
    } else {
      std::printf("  %-22s error: %s\n", label, RingError(frame.error()).to_string().c_str());
    }
  }

  std::printf("\n== reply frames -> JSON\n");
  const std::vector<std::vector<std::uint8_t>> replies = {
      {0x00, 0x07, 0x12, 0x00, 0x55},
      {0x00, 0x09, 0x11, 0x00, '1', '.', '2', '.', '3'},
      {0x00, 0x2a, 0x12, 0x00, 0x40},
      {0x00, 0x01, 0xee, 0x01, 0x02},
  };
  for (const auto& frame : replies) {
    // Each raw reply is printed next to the one-line JSON dump of what the parser made of it.
    auto reply = parser::parse_response(frame);
    std::printf("  %-28s %s\n", hex(frame).c_str(), reply.serialize().dump().c_str());
  }
  return 0;
}
