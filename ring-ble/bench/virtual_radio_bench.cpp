// Notification delivery through the virtual-radio backend and BleTransport, measured against a
// bare socket client of the simulator, so that later delivery figures measure the module rather
// than the stand-in.
//
// Each side has a simulator of its own, started from the same scenario: a client subscribed to a
// simulator receives every notification of its peripheral, so a bare client sharing the module's
// simulator would find the module's replies queued on its socket and time a read of one of them.
// Replies are also matched by their echo byte (the responder copies byte 1 of the write into
// byte 1 of the reply), so a round trip ends only on the answer to its own write.
//
// Each round trip: a command write to the ring's TX, the simulator's responder answers with one
// notification on RX, and the time until it reaches the notify listener (module) or is read off
// the socket (bare). Throughput: 256 writes issued back to back, each its own socket write (the
// module's from one coroutine on its strand, the bare client's one send each), until all 256
// replies arrived.
// The figures of both sides and their ratios (module / bare) are printed after the runs: with
// repetitions (`--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true`, advisable
// on a loaded machine), the median of each figure over the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <span>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ring-ble/src/ble_transport.h"
#include "ring-ble/src/virtual_radio/socket_central.h"
#include "ring-ble/tests/virtual_radio_harness.h"
#include "ring-core/src/async/runtime.h"
#include "ring-core/src/util/hex.h"

namespace {

using namespace ring;
using namespace ring::ble;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kRing = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr int kBurst = 256;

json bench_scenario() {
  return {{"peripherals",
           json::array({{{"id", kRing},
                         {"kind", "ring"},
                         {"name", "BENCH-RING"},
                         {"mac", "11:22:33:44:55:66"},
                         {"advertising", true},
                         {"intervalMs", 1000},
                         {"model",
                          {{"kind", "responder"},
                           {"rules", json::array({{{"prefix", "50"}, {"reply", "4e000102030405060708090a0b0c0d0e0f"}, {"echo", true}}})}}}}})}};
}

// Replies counted in order by their echo byte: the next one expected, the ones that matched, and
// any other (none, in a sound run).
struct EchoCount {
  std::uint8_t next = 0;
  std::uint64_t matched = 0;
  std::uint64_t unmatched = 0;

  void seen(std::span<const std::uint8_t> reply) {
    if (reply.size() > 1 && reply[1] == next) {
      ++matched;
      ++next;
    } else {
      ++unmatched;
    }
  }
};

struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  EchoCount echoes;
};

// The module's side: a simulator, and a linked BleTransport whose listener counts the replies.
struct ModuleRig {
  ble::testing::Simulator sim;
  async::Runtime rt{async::Runtime::Options{2, 1}};
  asio::any_io_executor strand = rt.make_strand();
  std::unique_ptr<BleTransport> transport;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::uint8_t sent = 0;  // the echo byte of the next write
  bool ok = false;

  ModuleRig() {
    if (!sim.start(bench_scenario())) return;
    auto created = ble::testing::spawn_future(
                       strand, BleTransport::create_on({0, 2000, 5000}, rt.executor(), &async::steady_clock(),
                                                       virtual_radio::open_manager(sim.socket_path())))
                       .get();
    if (!created) return;
    transport = std::move(*created);
    auto a = arrivals;
    transport->set_notify_listener([a](std::vector<std::uint8_t> value) {
      {
        std::lock_guard lock(a->mutex);
        a->echoes.seen(value);
      }
      a->cv.notify_all();
    });
    ok = static_cast<bool>(ble::testing::spawn_future(strand, transport->connect(kRing, 1)).get());
  }
  ~ModuleRig() {
    if (transport) (void)ble::testing::spawn_future(strand, transport->close()).get();
    transport.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt.shutdown();
  }

  static asio::awaitable<bool> write_all(BleTransport* transport, std::vector<std::vector<std::uint8_t>> frames) {
    for (const auto& frame : frames) {
      if (!co_await transport->write_command(frame)) co_return false;
    }
    co_return true;
  }

  // Writes `n` commands through the module and waits for the `n` replies to them (false: they
  // did not come).
  bool round(int n) {
    std::uint64_t target;
    {
      std::lock_guard lock(arrivals->mutex);
      target = arrivals->echoes.matched + static_cast<std::uint64_t>(n);
    }
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < n; ++i) frames.push_back({0x50, sent++, 0x01});
    // The replies may come before the writes' completion reaches this thread: wait for them
    // first, as the bare client does.
    auto written = ble::testing::spawn_future(strand, write_all(transport.get(), std::move(frames)));
    bool replied;
    {
      std::unique_lock lock(arrivals->mutex);
      replied = arrivals->cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrivals->echoes.matched >= target; });
    }
    return written.get() && replied;
  }

  std::uint64_t unmatched() {
    std::lock_guard lock(arrivals->mutex);
    return arrivals->echoes.unmatched;
  }
};

// The bare side: a simulator of its own and a central client on its socket, the same lines
// written by hand.
struct BareRig {
  ble::testing::Simulator sim;
  ble::testing::WireClient client;
  EchoCount echoes;
  std::uint8_t sent = 0;
  bool ok = false;

  BareRig() {
    if (!sim.start(bench_scenario())) return;
    if (!client.open(sim.socket_path(), "central")) return;
    if (!client.request({{"op", "connect"}, {"adapter", 0}, {"peripheral", kRing}}).value("ok", false)) return;
    ok = client.request({{"op", "subscribe"}, {"adapter", 0}, {"peripheral", kRing}, {"char", ring::ble::testing::kRingRx}}).value("ok", false);
  }

  // Writes `n` commands and reads lines until the `n` replies to them came (false: the
  // simulator went quiet).
  bool round(int n) {
    for (int i = 0; i < n; ++i) {
      char value[8];
      std::snprintf(value, sizeof value, "50%02x01", static_cast<unsigned>(sent++));
      client.send_raw(json{{"op", "write"}, {"adapter", 0}, {"peripheral", kRing}, {"char", ring::ble::testing::kRingTx}, {"value", value},
                           {"response", false}}
                          .dump() +
                      "\n");
    }
    const std::uint64_t target = echoes.matched + static_cast<std::uint64_t>(n);
    while (echoes.matched < target) {
      json line = client.next_line(std::chrono::seconds(5));
      if (line.is_null()) return false;
      if (line.value("event", "") != "notification") continue;
      const std::string hex = line.value("value", "");
      // The first two bytes carry what the echo is matched by.
      echoes.seen(ring::parse_hex(std::string_view(hex).substr(0, 4)).value_or(std::vector<std::uint8_t>{}));
    }
    return true;
  }

  std::uint64_t unmatched() const { return echoes.unmatched; }
};

ModuleRig& module_rig() {
  static ModuleRig r;
  return r;
}

BareRig& bare_rig() {
  static BareRig r;
  return r;
}

// Each figure, once per repetition.
std::map<std::string, std::vector<double>> g_results;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report_latency(benchmark::State& state, std::vector<double>& us, const std::string& name) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  g_results[name + "_p50"].push_back(p50);
  g_results[name + "_p99"].push_back(p99);
}

// One side's measurements: `round(n)` writes n commands and waits for their n replies.
template <typename Rig>
void round_trips(benchmark::State& state, Rig& rig, const std::string& name) {
  if (!rig.ok) {
    state.SkipWithError("virtual radio rig did not start");
    return;
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rig.round(1)) {
      state.SkipWithError("a reply did not come");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (rig.unmatched() != 0) {
    state.SkipWithError("replies out of order or unmatched by their echo byte");
    return;
  }
  report_latency(state, us, name);
}

template <typename Rig>
void throughput(benchmark::State& state, Rig& rig, const std::string& name) {
  if (!rig.ok) {
    state.SkipWithError("virtual radio rig did not start");
    return;
  }
  const auto t0 = Clock::now();
  for (auto _ : state) {
    if (!rig.round(kBurst)) {
      state.SkipWithError("replies did not come");
      return;
    }
  }
  if (rig.unmatched() != 0) {
    state.SkipWithError("replies out of order or unmatched by their echo byte");
    return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rate = static_cast<double>(state.iterations()) * kBurst / seconds;
  state.SetItemsProcessed(state.iterations() * kBurst);
  g_results[name].push_back(rate);
}

void BM_NotificationRoundTrip_Module(benchmark::State& state) { round_trips(state, module_rig(), "module"); }
BENCHMARK(BM_NotificationRoundTrip_Module)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_NotificationRoundTrip_BareSocket(benchmark::State& state) { round_trips(state, bare_rig(), "bare"); }
BENCHMARK(BM_NotificationRoundTrip_BareSocket)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_NotificationThroughput_Module(benchmark::State& state) { throughput(state, module_rig(), "module_rate"); }
BENCHMARK(BM_NotificationThroughput_Module)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NotificationThroughput_BareSocket(benchmark::State& state) { throughput(state, bare_rig(), "bare_rate"); }
BENCHMARK(BM_NotificationThroughput_BareSocket)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto has = [](const char* key) { return g_results.count(key) != 0; };
  auto figure = [](const char* key) { return median(g_results[key]); };
  if (has("module_p50") && has("bare_p50")) {
    std::printf("round trip (us, median of %zu runs): module p50 %.1f p99 %.1f; bare p50 %.1f p99 %.1f; module/bare p50 %.2f, p99 %.2f\n",
                g_results["module_p50"].size(), figure("module_p50"), figure("module_p99"), figure("bare_p50"), figure("bare_p99"),
                figure("module_p50") / figure("bare_p50"), figure("module_p99") / figure("bare_p99"));
  }
  if (has("module_rate") && has("bare_rate")) {
    std::printf("throughput (notifications/s, median of %zu runs): module %.0f, bare %.0f; module/bare %.2f\n",
                g_results["module_rate"].size(), figure("module_rate"), figure("bare_rate"),
                figure("module_rate") / figure("bare_rate"));
  }
  return 0;
}
