// Reassembling a tracked download: a 1 MiB and a 16 MiB file (about 100k packets of 168 bytes)
// fed through the frame step in order, shuffled, and in order with every tenth packet repeated.
// The frames are prepared before the timing, laid out in memory in the order they arrive.
//
// Counters:
//   ns_per_packet   time of one whole download divided by the packets fed
//   peak_ratio      the most heap memory held during the download (above what was held before
//                   it; the prepared frames are not counted) divided by the file size
//   naive_over_ours the time of a plain reassembly (one std::vector per packet in a std::map,
//                   joined at the end) on the same packets, divided by ours
// BM_DownloadScaling times both sizes in the same iteration and reports
//   per_packet_16_over_1: ns per packet at 16 MiB divided by ns per packet at 1 MiB.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/download.h"

// ---- Heap accounting ------------------------------------------------------------------------------

namespace {
std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const auto now = g_current.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void note_free(void* p) {
  if (p) g_current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void counted_free(void* p) noexcept {
  note_free(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using ring::Bytes;

constexpr std::uint32_t kPacketBytes = 168;
enum Order : int { kInOrder = 0, kShuffled = 1, kDuplicates = 2 };

// The data frames of one file, as replies, in the order the ring sends them.
std::vector<ring::reply::File> make_frames(std::uint32_t file_bytes, Order order) {
  const std::uint32_t packets = (file_bytes + kPacketBytes - 1) / kPacketBytes;
  std::vector<ring::reply::File> frames;
  frames.reserve(packets + packets / 10);
  for (std::uint32_t i = 1; i <= packets; ++i) {
    const std::uint32_t len = std::min(kPacketBytes, file_bytes - (i - 1) * kPacketBytes);
    Bytes p = {0x11, 0x00};
    auto put = [&](std::uint32_t v) {
      for (int k = 0; k < 4; ++k) p.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    put(file_bytes);
    put(packets);
    put(i);
    put(len);
    for (std::uint32_t k = 0; k < len; ++k) p.push_back(static_cast<std::uint8_t>(i * 31 + k));
    frames.push_back(ring::reply::File{0x11, std::move(p)});
    if (order == kDuplicates && i % 10 == 0) frames.push_back(frames.back());
  }
  if (order == kShuffled) {
    std::mt19937 rng(7);
    std::shuffle(frames.begin(), frames.end(), rng);
    // Each notification reaches the frame step in a buffer of its own, fresh in the caches: lay
    // the frames out in memory in arrival order, as the link would deliver them.
    std::vector<ring::reply::File> arrived;
    arrived.reserve(frames.size());
    for (const ring::reply::File& f : frames) arrived.push_back(f);
    frames = std::move(arrived);
  }
  return frames;
}

struct RunResult {
  double seconds = 0;
  std::int64_t peak_bytes = 0;
  bool ok = false;
};

// One tracked download fed frame by frame through the frame step, each frame under the lock as
// the frame handler does it.
RunResult run_ours(const std::vector<ring::reply::File>& frames) {
  auto state = ring::ClientState::create();
  auto [tx, rx] = ring::async::oneshot<ring::DownloadOutcome>();
  {
    ring::ClientStateGuard g = state->lock();
    ring::DownloadSession initial;
    initial.name = "REC_b.bin";
    ring::download::open_session(*g, std::move(initial), std::move(tx));
  }
  const std::int64_t base = g_current.load();
  g_peak.store(base);
  const auto t0 = std::chrono::steady_clock::now();
  for (const ring::reply::File& f : frames) {
    ring::ClientStateGuard g = state->lock();
    ring::download::handle_file_reply(*g, f, 0);
  }
  const auto t1 = std::chrono::steady_clock::now();
  RunResult r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.peak_bytes = g_peak.load() - base;
  auto outcome = rx.try_take();
  r.ok = outcome && outcome->ok();
  return r;
}

// The plain way: one vector per packet in an ordered map, joined at the end.
RunResult run_naive(const std::vector<ring::reply::File>& frames) {
  const std::int64_t base = g_current.load();
  g_peak.store(base);
  const auto t0 = std::chrono::steady_clock::now();
  std::map<std::uint32_t, Bytes> packets;
  std::uint64_t bytes = 0, total_packets = 0;
  for (const ring::reply::File& f : frames) {
    auto chunk = ring::download::parse_chunk(f);
    total_packets = chunk->total_packets;
    auto [it, inserted] = packets.try_emplace(chunk->packet_index, chunk->data.begin(), chunk->data.end());
    if (inserted) bytes += chunk->data.size();
  }
  Bytes joined;
  if (packets.size() == total_packets) {
    joined.reserve(bytes);
    for (const auto& [i, b] : packets) joined.insert(joined.end(), b.begin(), b.end());
  }
  benchmark::DoNotOptimize(joined.data());
  const auto t1 = std::chrono::steady_clock::now();
  RunResult r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.peak_bytes = g_peak.load() - base;
  r.ok = joined.size() == bytes;
  return r;
}

void BM_Download(benchmark::State& st) {
  const auto file_bytes = static_cast<std::uint32_t>(st.range(0));
  const auto order = static_cast<Order>(st.range(1));
  const auto frames = make_frames(file_bytes, order);
  double ours = 0, naive = 0;
  std::int64_t peak = 0;
  for (auto _ : st) {
    RunResult r = run_ours(frames);
    if (!r.ok) {
      st.SkipWithError("download did not complete");
      return;
    }
    st.SetIterationTime(r.seconds);
    ours += r.seconds;
    peak = std::max(peak, r.peak_bytes);
    st.PauseTiming();
    naive += run_naive(frames).seconds;
    st.ResumeTiming();
  }
  const double iterations = static_cast<double>(st.iterations());
  st.counters["packets"] = static_cast<double>(frames.size());
  st.counters["ns_per_packet"] = ours / iterations * 1e9 / static_cast<double>(frames.size());
  st.counters["peak_ratio"] = static_cast<double>(peak) / file_bytes;
  st.counters["naive_over_ours"] = naive / ours;
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * file_bytes);
}

void BM_DownloadScaling(benchmark::State& st) {
  const auto order = static_cast<Order>(st.range(0));
  const auto small = make_frames(1u << 20, order);
  const auto large = make_frames(16u << 20, order);
  double t_small = 0, t_large = 0;
  for (auto _ : st) {
    for (int k = 0; k < 16; ++k) t_small += run_ours(small).seconds;
    t_large += run_ours(large).seconds;
  }
  const double per_small = t_small / (16.0 * static_cast<double>(small.size()));
  const double per_large = t_large / static_cast<double>(large.size());
  st.counters["ns_per_packet_1MiB"] = per_small / static_cast<double>(st.iterations()) * 1e9;
  st.counters["ns_per_packet_16MiB"] = per_large / static_cast<double>(st.iterations()) * 1e9;
  st.counters["per_packet_16_over_1"] = per_large / per_small;
}

BENCHMARK(BM_Download)
    ->ArgsProduct({{1 << 20, 16 << 20}, {kInOrder, kShuffled, kDuplicates}})
    ->ArgNames({"bytes", "order"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadScaling)->Arg(kInOrder)->Arg(kShuffled)->Arg(kDuplicates)->ArgName("order")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A long-running host keeps its heap: let freed buffers of these sizes stay in the process
  // rather than going back to the kernel after every download, so that the timings measure the
  // reassembly and not the kernel's first touch of fresh pages (which costs the same per byte at
  // any file size, and which some virtual machines make very slow).
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
