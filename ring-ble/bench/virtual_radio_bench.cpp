// Notification delivery through the virtual-radio backend and BleTransport, measured against a
// bare socket client of the same simulator in the same run, so that later delivery figures
// measure the module rather than the stand-in.
//
// Each round trip: a command write to the ring's TX, the simulator's responder answers with one
// notification on RX, and the time until it reaches the notify listener (module) or is read off
// the socket (bare). Throughput: 256 writes in flight, until all 256 notifications arrived.
// The ratios (module / bare) are printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/virtual_radio/socket_central.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"

namespace {

using namespace ring;
using namespace ring::ble;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kRing = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kTx = "7a1e0002-5c3b-4d2f-9e61-2b8f4c0d9a17";
const std::string kRx = "7a1e0003-5c3b-4d2f-9e61-2b8f4c0d9a17";
constexpr int kBurst = 256;

json bench_scenario() {
  return {{"peripherals",
           json::array({{{"id", kRing},
                         {"kind", "ring"},
                         {"name", "R02_BENCH"},
                         {"mac", "11:22:33:44:55:66"},
                         {"advertising", true},
                         {"intervalMs", 1000},
                         {"model",
                          {{"kind", "responder"},
                           {"rules", json::array({{{"prefix", "50"}, {"reply", "4e000102030405060708090a0b0c0d0e0f"}, {"echo", true}}})}}}}})}};
}

struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t count = 0;
};

// The simulator, a linked BleTransport and a bare central, shared by the benchmarks.
struct Rig {
  ble::testing::Simulator sim;
  async::Runtime rt{async::Runtime::Options{2, 1}};
  asio::any_io_executor strand = rt.make_strand();
  std::unique_ptr<BleTransport> transport;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  ble::testing::WireClient bare;
  bool ok = false;

  Rig() {
    if (!sim.start(bench_scenario())) return;
    auto created = ble::testing::spawn_future(
                       strand, BleTransport::create_on({0, 2000, 5000}, rt.executor(), &async::steady_clock(),
                                                       virtual_radio::open_manager(sim.socket_path())))
                       .get();
    if (!created) return;
    transport = std::move(*created);
    auto a = arrivals;
    transport->set_notify_listener([a](std::vector<std::uint8_t>) {
      {
        std::lock_guard lock(a->mutex);
        ++a->count;
      }
      a->cv.notify_all();
    });
    if (!ble::testing::spawn_future(strand, transport->connect(kRing, 1)).get()) return;
    if (!bare.open(sim.socket_path(), "central")) return;
    if (!bare.request({{"op", "connect"}, {"adapter", 0}, {"peripheral", kRing}}).value("ok", false)) return;
    if (!bare.request({{"op", "subscribe"}, {"adapter", 0}, {"peripheral", kRing}, {"char", kRx}}).value("ok", false)) {
      return;
    }
    ok = true;
  }
  ~Rig() {
    if (transport) (void)ble::testing::spawn_future(strand, transport->close()).get();
    transport.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt.shutdown();
  }

  // Writes `n` commands through the module and waits for `n` notifications.
  void module_round(int n) {
    std::uint64_t target;
    {
      std::lock_guard lock(arrivals->mutex);
      target = arrivals->count + static_cast<std::uint64_t>(n);
    }
    for (int i = 0; i < n; ++i) {
      std::vector<std::uint8_t> frame{0x50, static_cast<std::uint8_t>(i), 0x01};
      (void)ble::testing::spawn_future(strand, transport->write_command(frame)).get();
    }
    std::unique_lock lock(arrivals->mutex);
    arrivals->cv.wait(lock, [&] { return arrivals->count >= target; });
  }

  // The same lines from a bare socket client.
  void bare_round(int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
      char value[8];
      std::snprintf(value, sizeof value, "50%02x01", i & 0xFF);
      lines += json{{"op", "write"}, {"adapter", 0}, {"peripheral", kRing}, {"char", kTx}, {"value", value},
                    {"response", false}}
                   .dump() +
               "\n";
    }
    bare.send_raw(lines);
    for (int got = 0; got < n;) {
      json line = bare.next_line(std::chrono::seconds(5));
      if (line.is_null()) return;
      if (line.value("event", "") == "notification") ++got;
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::map<std::string, double> g_results;

void report_latency(benchmark::State& state, std::vector<double>& us, const std::string& name) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_results[name + "_p50"] = p50;
  g_results[name + "_p99"] = p99;
}

void BM_NotificationRoundTrip_Module(benchmark::State& state) {
  if (!rig().ok) {
    state.SkipWithError("virtual radio rig did not start");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig().module_round(1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_latency(state, us, "module");
}
BENCHMARK(BM_NotificationRoundTrip_Module)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_NotificationRoundTrip_BareSocket(benchmark::State& state) {
  if (!rig().ok) {
    state.SkipWithError("virtual radio rig did not start");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig().bare_round(1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_latency(state, us, "bare");
}
BENCHMARK(BM_NotificationRoundTrip_BareSocket)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void throughput(benchmark::State& state, bool module, const std::string& name) {
  if (!rig().ok) {
    state.SkipWithError("virtual radio rig did not start");
    return;
  }
  const auto t0 = Clock::now();
  for (auto _ : state) {
    if (module) {
      rig().module_round(kBurst);
    } else {
      rig().bare_round(kBurst);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = static_cast<double>(state.iterations()) * kBurst / seconds;
  state.SetItemsProcessed(state.iterations() * kBurst);
  g_results[name] = rate;
}

void BM_NotificationThroughput_Module(benchmark::State& state) { throughput(state, true, "module_rate"); }
BENCHMARK(BM_NotificationThroughput_Module)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_NotificationThroughput_BareSocket(benchmark::State& state) { throughput(state, false, "bare_rate"); }
BENCHMARK(BM_NotificationThroughput_BareSocket)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_results.count("module_p50") && g_results.count("bare_p50") && g_results.count("module_rate") &&
      g_results.count("bare_rate")) {
    std::printf("module/bare latency ratio: p50 %.2f, p99 %.2f; throughput ratio %.2f\n",
                g_results["module_p50"] / g_results["bare_p50"], g_results["module_p99"] / g_results["bare_p99"],
                g_results["module_rate"] / g_results["bare_rate"]);
  }
  return 0;
}
