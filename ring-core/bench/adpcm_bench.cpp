// ADPCM decoding beside FFmpeg's IMA ADPCM decoder on the same bytes, and reply parsing.
//
// FFmpeg's "adpcm_ima_ssi" decoder has the ring's bit layout: no block header, two samples per
// byte with the high nibble first, the shift-and-add IMA rule and a zero starting state. Before
// timing, its output is compared with ours sample by sample.
//
// BM_AdpcmVsFfmpeg times both decoders in the same loop and reports
//   ffmpeg_over_ours: FFmpeg's time divided by ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "ring-core/src/protocol/adpcm.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/src/protocol/response_json.h"

namespace {

std::vector<std::uint8_t> adpcm_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t rng = 2024;
  for (auto& b : bytes) {
    rng = rng * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(rng >> 24);
  }
  return bytes;
}

// One FFmpeg decoder session over a fixed packet.
class FfmpegDecoder {
 public:
  explicit FfmpegDecoder(std::span<const std::uint8_t> bytes) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_SSI);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->sample_rate = 8000;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (av_new_packet(packet_, static_cast<int>(bytes.size())) < 0) return;
    std::memcpy(packet_->data, bytes.data(), bytes.size());
    ready_ = true;
  }
  ~FfmpegDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  bool ready() const { return ready_; }

  // Decodes the packet once; gives the samples of the frame (valid until the next call).
  std::span<const std::int16_t> decode() {
    if (avcodec_send_packet(ctx_, packet_) < 0) return {};
    if (avcodec_receive_frame(ctx_, frame_) < 0) return {};
    return {reinterpret_cast<const std::int16_t*>(frame_->data[0]), static_cast<std::size_t>(frame_->nb_samples)};
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ready_ = false;
};

// FFmpeg's decoder keeps its channel state from packet to packet; ours starts each packet from
// zero. To compare whole outputs, FFmpeg's first packet is used, and for the timing both decode
// the same bytes per call (the state does not change the work).
bool outputs_match(std::span<const std::uint8_t> bytes) {
  FfmpegDecoder ff(bytes);
  if (!ff.ready()) return false;
  const auto theirs = ff.decode();
  std::vector<std::int16_t> ours(bytes.size() * 2);
  ring::adpcm::DecoderState state;
  ring::adpcm::decode_into(state, bytes, ours);
  return theirs.size() == ours.size() && std::equal(ours.begin(), ours.end(), theirs.begin());
}

void BM_AdpcmOurs(benchmark::State& state) {
  const auto bytes = adpcm_bytes(static_cast<std::size_t>(state.range(0)));
  std::vector<std::int16_t> pcm(bytes.size() * 2);
  ring::adpcm::DecoderState decoder;
  for (auto _ : state) {
    decoder.reset();
    benchmark::DoNotOptimize(ring::adpcm::decode_into(decoder, bytes, pcm));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pcm.size()), benchmark::Counter::kIsRate);
}

void BM_AdpcmFfmpeg(benchmark::State& state) {
  const auto bytes = adpcm_bytes(static_cast<std::size_t>(state.range(0)));
  FfmpegDecoder ff(bytes);
  if (!ff.ready()) {
    state.SkipWithError("FFmpeg's adpcm_ima_ssi decoder is not available");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ff.decode().data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes.size() * 2), benchmark::Counter::kIsRate);
}

// Both decoders in one loop, so that the ratio comes from the same run and the same conditions.
void BM_AdpcmVsFfmpeg(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto bytes = adpcm_bytes(static_cast<std::size_t>(state.range(0)));
  if (!outputs_match(bytes)) {
    state.SkipWithError("FFmpeg's output differs from ours");
    return;
  }
  FfmpegDecoder ff(bytes);
  std::vector<std::int16_t> pcm(bytes.size() * 2);
  ring::adpcm::DecoderState decoder;
  constexpr int kRepeats = 16;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRepeats; ++i) {
      decoder.reset();
      benchmark::DoNotOptimize(ring::adpcm::decode_into(decoder, bytes, pcm));
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kRepeats; ++i) {
      benchmark::DoNotOptimize(ff.decode().data());
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kRepeats;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / n;
  const double theirs_ns = std::chrono::duration<double, std::nano>(theirs).count() / n;
  state.counters["ours_ns_per_packet"] = ours_ns;
  state.counters["ffmpeg_ns_per_packet"] = theirs_ns;
  state.counters["ffmpeg_over_ours"] = theirs_ns / ours_ns;
}

void BM_AdpcmStereoInterleave(benchmark::State& state) {
  const auto bytes = adpcm_bytes(static_cast<std::size_t>(state.range(0)));
  ring::adpcm::StereoState stereo;
  std::vector<std::int16_t> out;
  out.reserve(bytes.size() * 2 + 8);
  for (auto _ : state) {
    out.clear();
    ring::adpcm::interleave_stereo_append(stereo, bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A typical 20-byte reply: a firmware version text.
const std::vector<std::uint8_t> kVersionReply = {0x00, 0x05, 0x11, 0x00, 'R', 'N', '1', '_', 'V', '2',
                                                 '.', '1', '.', '0', '4', '_', '2', '0', '2', '6'};

void BM_ParseReply20(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = ring::parser::parse_response(kVersionReply);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParseAndSerializeReply20(benchmark::State& state) {
  for (auto _ : state) {
    auto text = ring::parser::parse_response(kVersionReply).serialize().dump();
    benchmark::DoNotOptimize(text);
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// 240 bytes: a live audio frame; 65536 bytes: a downloaded recording.
BENCHMARK(BM_AdpcmOurs)->Arg(240)->Arg(65536);
BENCHMARK(BM_AdpcmFfmpeg)->Arg(240)->Arg(65536);
BENCHMARK(BM_AdpcmVsFfmpeg)->Arg(240)->Arg(65536);
BENCHMARK(BM_AdpcmStereoInterleave)->Arg(240)->Arg(65536);
BENCHMARK(BM_ParseReply20);
BENCHMARK(BM_ParseAndSerializeReply20);

BENCHMARK_MAIN();
