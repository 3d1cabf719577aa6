// The Secure DFU object transfer against a device whose answers come from the input, over the
// fake link and bootloader model, on a manual clock.
//
// Input: 6 option bytes (packet size, receipt interval, retries, firmware length, init length,
// faults), then the script: for each control request, one byte n and then n frames (a length
// byte and that many bytes); n = 0 is silence, n >= 8 lets the model answer that request. When
// the script runs out the model answers the rest.
// Every run ends (success or a text), progress only rises and stays within 0..100, and a success
// ends with "reboot" at 100 and the model holding the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/dfu/protocol.h"
#include "ring-core/tests/support/fake_dfu.h"

namespace {

using ring::DfuBytes;

struct Script {
  std::span<const std::uint8_t> rest;
  std::uint8_t take() {
    std::uint8_t b = rest.front();
    rest = rest.subspan(1);
    return b;
  }
  std::optional<std::vector<DfuBytes>> answer() {
    if (rest.empty()) return std::nullopt;
    const std::uint8_t n = take();
    if (n >= 8) return std::nullopt;
    std::vector<DfuBytes> frames;
    for (std::uint8_t i = 0; i < n && !rest.empty(); ++i) {
      const std::size_t len = std::min<std::size_t>(take(), rest.size());
      frames.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
      rest = rest.subspan(len);
    }
    return frames;
  }
};

asio::awaitable<void> run(ring::DfuLink& link, const ring::DfuPackage& pkg, ring::DfuOptions options,
                          std::shared_ptr<std::optional<ring::Result<void, std::string>>> out,
                          std::shared_ptr<std::vector<ring::OtaProgress>> progress) {
  ring::DfuProgressSink sink = [progress](const ring::OtaProgress& p) { progress->push_back(p); };
  auto r = co_await ring::dfu_protocol::transfer_object(link, pkg, options, std::move(sink));
  out->emplace(std::move(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  Script script{std::span(data, size)};
  ring::DfuOptions options;
  options.packetSize = 1 + script.take() % 64;
  options.prnInterval = script.take() % 4;
  options.maxRetries = script.take() % 4;
  options.requestTimeoutMs = 20000;
  const std::size_t fw_len = 1 + script.take() % 200;
  const std::size_t init_len = 1 + script.take() % 40;
  const std::uint8_t faults = script.take();

  ring::DfuPackage pkg;
  for (std::size_t i = 0; i < init_len; ++i) pkg.init_packet.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  for (std::size_t i = 0; i < fw_len; ++i) pkg.firmware.push_back(static_cast<std::uint8_t>(i * 13 + 5));

  asio::io_context ctx;
  ring::test::ManualClock clock;
  ring::test::FakeDfuDevice device;
  device.data.max_size = 16u << (faults & 3);  // 16..128: several objects
  device.bad_prn_crcs = (faults >> 2) & 3;
  device.bad_checksums = (faults >> 4) & 1;
  device.on_control = [&script](const DfuBytes&) { return script.answer(); };
  ring::test::FakeDfuLink link(device, clock);
  if (faults & 0x20) link.state()->lose_after_data_bytes = (faults >> 6) * 40 + 1;

  auto out = std::make_shared<std::optional<ring::Result<void, std::string>>>();
  auto progress = std::make_shared<std::vector<ring::OtaProgress>>();
  auto probe = ring::test::start(ctx, run(link, pkg, options, out, progress));
  if (!ring::test::run_to_end(ctx, clock, *probe)) std::abort();  // a wait that never ends
  if (!probe->succeeded() || !out->has_value()) std::abort();

  double last = 0;
  for (const auto& p : *progress) {
    if (p.percent < last || p.percent > 100) std::abort();
    last = p.percent;
  }
  if ((*out)->ok()) {
    if (progress->empty() || progress->back().phase != "reboot" || progress->back().percent != 100) std::abort();
  } else if ((*out)->error().empty()) {
    std::abort();
  }
  return 0;
}
