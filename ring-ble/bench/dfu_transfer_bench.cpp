// The Secure DFU object transfer over the real DfuLink and the socket central, against the
// virtual radio's bootloader under a shaped link: bandwidth B bytes/s for the writes, and a round
// trip RTT before each answer. Image: 256 KiB generated, init packet 128 bytes, packetSize 20.
//
// Each run reports its bytes/s, the ratio to B, and the ratio to the bound
//   N / (N/B + R x RTT)
// with N the image bytes and R the round trips the client must wait for (Create, Checksum and
// Execute per object, one per receipt interval), and the time over the bound per round trip
// (`over_us_per_rt`). "ceiling" runs without a shaped link: the client's own ceiling, and with
// a receipt for every packet (prnInterval 1), the cost of one round trip over the wire with no
// air time or link delay at all (`us_per_rt`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "ring-ble/src/dfu_transport.h"
#include "ring-ble/src/dfu_uuids.h"
#include "ring-ble/src/virtual_radio/socket_central.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"
#include "ring-core/src/dfu/protocol.h"

namespace {

using namespace ring;
using namespace ring::ble;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBoot = "b0071d00-0000-4000-8000-0000000000be";
constexpr std::size_t kImageBytes = 256 * 1024;
constexpr std::size_t kObjectBytes = 4096;
constexpr std::int64_t kBandwidth = 50000;  // bytes/s, below the client's own ceiling over the virtual radio
constexpr std::int64_t kRttMs = 2;

json scenario(bool shaped) {
  json model = {{"kind", "bootloader"}, {"maxDataSize", kObjectBytes}};
  if (shaped) model["link"] = {{"bytesPerSecond", kBandwidth}, {"rttMs", kRttMs}};
  return {{"peripherals", json::array({{{"id", kBoot},
                                        {"name", std::string(dfu_gatt::kDefaultBootloaderName)},
                                        {"services", json::array({std::string(dfu_gatt::kServiceUuid)})},
                                        {"intervalMs", 20},
                                        {"model", model}}})}};
}

DfuPackage make_package() {
  DfuPackage pkg;
  pkg.init_packet.resize(128);
  for (std::size_t i = 0; i < pkg.init_packet.size(); ++i) pkg.init_packet[i] = static_cast<std::uint8_t>(i * 13 + 1);
  pkg.firmware.resize(kImageBytes);
  std::uint32_t x = 0x12345678;
  for (auto& b : pkg.firmware) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return pkg;
}

asio::awaitable<Result<void, std::string>> transfer(std::shared_ptr<DfuBleCentral> central, DfuPackage pkg,
                                                    DfuOptions options) {
  DfuConnectOptions connect{0, 10000, 10000};
  RING_CO_TRY(conn, co_await dfu_transport_connect(connect, central, kBoot));
  std::unique_ptr<BleDfuConnection> c = std::move(conn).value();
  DfuTransport transport(central);
  std::unique_ptr<DfuLink> link = transport.make_link(*c);
  DfuProgressSink sink;
  auto r = co_await dfu_protocol::transfer_object(*link, pkg, options, sink);
  link.reset();
  (void)co_await dfu_transport_disconnect(*c);
  co_return r;
}

void run_transfer(benchmark::State& state, bool shaped) {
  const auto prn = static_cast<std::uint16_t>(state.range(0));
  ring::ble::testing::Simulator sim;
  if (!sim.start(scenario(shaped))) {
    state.SkipWithError(sim.error.c_str());
    return;
  }
  async::Runtime rt(async::Runtime::Options{2, 1});
  auto strand = rt.make_strand();
  const DfuPackage pkg = make_package();
  DfuOptions options;
  options.packetSize = 20;
  options.prnInterval = prn;
  options.requestTimeoutMs = 20000;
  double seconds = 0;  // inside the transfers (connect included)
  for (auto _ : state) {
    state.PauseTiming();
    sim.control().must({{"op", "reset"}});  // a bootloader holding nothing
    BleEnvironment env{rt.executor(), &async::steady_clock(), virtual_radio::open_manager(sim.socket_path())};
    auto central = ring::ble::testing::spawn_future(strand, DfuBleCentral::create(std::move(env))).get();
    if (!central) {
      state.SkipWithError(central.error().c_str());
      break;
    }
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    auto r = ring::ble::testing::spawn_future(strand, transfer(*central, pkg, options)).get();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  const double n = static_cast<double>(kImageBytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kImageBytes));
  const double objects = n / kObjectBytes;
  // The receipt count starts again with each object's Create.
  const double packets_per_object = std::ceil(static_cast<double>(kObjectBytes) / options.packetSize);
  const double round_trips = objects * (3 + (prn ? std::floor(packets_per_object / prn) : 0));
  const double per_run = state.iterations() > 0 ? seconds / static_cast<double>(state.iterations()) : 0;
  if (shaped) {
    const double bound_seconds = n / kBandwidth + round_trips * kRttMs / 1000.0;
    const double bound = n / bound_seconds;
    const double rate = per_run > 0 ? n / per_run : 0;
    state.counters["B"] = static_cast<double>(kBandwidth);
    state.counters["bound"] = bound;
    state.counters["ratio_B"] = rate / static_cast<double>(kBandwidth);
    state.counters["ratio_bound"] = rate / bound;
    state.counters["over_us_per_rt"] = (per_run - bound_seconds) / round_trips * 1e6;
  } else if (prn == 1) {
    state.counters["us_per_rt"] = per_run / round_trips * 1e6;
  }
  std::this_thread::sleep_for(50ms);
  rt.shutdown();
  (void)sim.stop();
}

void BM_DfuTransferShaped(benchmark::State& state) { run_transfer(state, true); }
void BM_DfuTransferCeiling(benchmark::State& state) { run_transfer(state, false); }

BENCHMARK(BM_DfuTransferShaped)->Arg(0)->Arg(1)->Arg(4)->Arg(12)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DfuTransferCeiling)->Arg(0)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
