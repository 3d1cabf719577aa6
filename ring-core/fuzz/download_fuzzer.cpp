// Downloads from the ring's storage, driven the way the core drives them: every frame goes
// through the frame handler (parse, events, the lower-layer and tracked-download steps, the idle
// watch re-arm), with the lower-layer idle watch running as a task on a manual clock. Beside it
// the same chunks go into a bare reassembly whose invariants are checked after every packet, and
// the file name the input names goes through the codec-from-name rule.
//
// Input: a name (length byte + bytes), a setup byte, then operations (see the switch below).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/fuzz/fuzz_input.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/dispatch.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/manual_clock.h"
#include "ring-core/tests/support/scripted_context.h"

namespace {

using ring::Bytes;
using ring::fuzz::FuzzInput;
namespace download = ring::download;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_codec(const std::string& name) {
  const auto [file_type, codec] = download::codec_from_file_name(name);
  check(codec <= ring::audio_file::kUnknownCodec);
  if (file_type) check(!file_type->empty());
  if (codec != ring::audio_file::kUnknownCodec) check(file_type && file_type->size() == 1);
  if (name.find('_') == std::string::npos) check(!file_type);
}

// A data frame (sub-command 0x11) with the given fields; `declared` may differ from the data.
Bytes data_frame(std::uint8_t seq, std::uint32_t total_bytes, std::uint32_t total_packets, std::uint32_t index,
                 std::uint32_t declared, const Bytes& data) {
  Bytes f = {0x00, seq, 0x36, 0x11, 0x00};
  ring::fuzz::put_u32(f, total_bytes);
  ring::fuzz::put_u32(f, total_packets);
  ring::fuzz::put_u32(f, index);
  ring::fuzz::put_u32(f, declared);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The bare reassembly beside the core's: checked after every chunk.
struct Model {
  ring::PacketReassembly r;
  bool failed = false;

  void add(const Bytes& frame) {
    const ring::ParsedResponse parsed = ring::parser::parse_response(frame);
    const auto* file = parsed.get<ring::reply::File>();
    if (!file || failed) return;
    const std::optional<ring::FileChunk> chunk = download::parse_chunk(*file);
    if (!chunk) return;
    check(chunk->last == (chunk->total_packets != 0 && chunk->packet_index == chunk->total_packets));
    const std::uint64_t held_before = r.packet_count();
    const download::ReassembleResult result = download::reassemble(r, *chunk);
    if (const auto* error = std::get_if<std::string>(&result)) {
      check(!error->empty());
      failed = true;
      return;
    }
    if (std::holds_alternative<download::Duplicate>(result)) {
      check(r.packet_count() == held_before);
      return;
    }
    check(r.packet_count() == held_before + 1);
    check(r.packet_count() <= r.declared_total_packets);
    check(r.byte_count <= r.declared_total_bytes);
    const bool complete = std::get<download::Progressed>(result).complete;
    check(complete == (r.packet_count() == r.declared_total_packets && r.byte_count == r.declared_total_bytes));
    const Bytes joined = download::join(r);
    check(joined.size() == r.byte_count);
    // Index order: the first packet held comes first.
    std::uint32_t last_index = 0;
    std::uint64_t offset = 0;
    r.for_each([&](std::uint32_t index, std::span<const std::uint8_t> bytes) {
      check(index > last_index);
      last_index = index;
      check(std::equal(bytes.begin(), bytes.end(), joined.begin() + static_cast<std::ptrdiff_t>(offset)));
      offset += bytes.size();
    });
    check(offset == r.byte_count);
  }
};

struct Harness {
  asio::io_context io;
  ring::test::ManualClock clock;
  std::shared_ptr<ring::test::ScriptedContextSource> ctx =
      std::make_shared<ring::test::ScriptedContextSource>(io.get_executor(), clock);
  std::shared_ptr<ring::ClientState> state = ring::ClientState::create();
  std::uint64_t now_ms = 1'700'000'000'000;
  std::uint64_t idle_release_ms = 0;
  std::string name;
  std::shared_ptr<double> last_percent = std::make_shared<double>(-1.0);
  std::optional<ring::async::OneShotReceiver<ring::DownloadOutcome>> outcome;

  void frame(Bytes f) {
    ring::dispatch::handle_frame(state, ctx, idle_release_ms, std::move(f));
    ring::test::drain(io);
    take_outcome();
  }

  void open_tracked() {
    auto [tx, rx] = ring::async::oneshot<ring::DownloadOutcome>();
    outcome = std::move(rx);
    *last_percent = -1.0;
    ring::DownloadSession initial;
    initial.name = name;
    initial.start_ms = static_cast<double>(now_ms);
    initial.last_activity_ms = static_cast<double>(now_ms);
    initial.overall_deadline_ms = static_cast<double>(now_ms) + ring::kTrackedDownloadBaseMs;
    initial.idle_ms = ring::kTrackedDownloadIdleMs;
    auto seen = last_percent;
    auto listener = std::make_shared<const ring::DownloadProgressListener>([seen](ring::DownloadProgress p) {
      // Progress never falls and stays below 100 until the file is whole.
      check(p.percent >= *seen && p.percent <= 99.0 && p.received <= p.total);
      *seen = p.percent;
    });
    {
      ring::ClientStateGuard g = state->lock();
      download::open_session(*g, std::move(initial), std::move(tx), listener);
    }
    if (idle_release_ms != 0) download::arm_idle_watch(state, ctx, idle_release_ms);
    ring::test::drain(io);
  }

  void take_outcome() {
    if (!outcome || !outcome->ready()) return;
    std::optional<ring::DownloadOutcome> got = outcome->try_take();
    outcome.reset();
    if (!got || !got->ok()) return;
    const ring::DownloadedFile& file = **got;
    check(file.progress.percent == 100.0 && file.progress.received == file.progress.total);
    check(file.name == name);
    const auto [file_type, codec] = download::codec_from_file_name(name);
    check(file.file_type == file_type && file.codec == codec);
  }

  void advance(std::uint64_t ms) {
    now_ms += ms;
    ctx->set_now(now_ms);
    ring::test::drain(io);
    clock.advance_ms(ms);
    ring::test::drain(io);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Harness h;
  h.name = in.short_text();
  check_codec(h.name);

  const std::uint8_t setup = in.byte();
  h.idle_release_ms = (setup & 0x03) == 0 ? 0 : 100u << (setup & 0x03);
  h.ctx->set_now(h.now_ms);
  if (setup & 0x04) h.open_tracked();
  if (setup & 0x08) {
    const auto mode = (setup & 0x10) ? ring::LowerDownloadMode::AllFiles : ring::LowerDownloadMode::SingleFile;
    (void)download::begin_download(h.state, h.ctx, mode, h.idle_release_ms);
    ring::test::drain(h.io);
  }

  Model model;
  for (int ops = 0; !in.empty() && ops < 256; ++ops) {
    const std::uint8_t op = in.byte();
    const std::uint8_t seq = in.byte();
    switch (op % 8) {
      case 0:
      case 1: {  // a well-formed data frame with small numbers
        const std::uint32_t total_packets = in.byte() % 16;
        const std::uint32_t index = in.byte() % 17;
        const std::uint32_t total_bytes = in.u16() % 512;
        const Bytes payload = in.bytes(in.byte() % 64);
        const Bytes f = data_frame(seq, total_bytes, total_packets, index, static_cast<std::uint32_t>(payload.size()),
                                   payload);
        model.add(f);
        h.frame(f);
        break;
      }
      case 2: {  // a data frame with any numbers (declared length included)
        // Huge declared sizes only now and then: the reservations they bring are slow under ASan.
        const std::uint32_t total_bytes = (op & 0x80) ? in.u32() : in.u32() % 4096;
        const std::uint32_t total_packets = in.u32();
        const std::uint32_t index = in.u32();
        const std::uint32_t declared = in.u32();
        const Bytes payload = in.short_bytes();
        const Bytes f = data_frame(seq, total_bytes, total_packets, index, declared, payload);
        model.add(f);
        h.frame(f);
        break;
      }
      case 3: {  // a status frame, with or without its status byte
        Bytes f = {0x00, seq, 0x36, 0x1A};
        const std::uint8_t status = in.byte();
        if (status != 0xFF) f.push_back(status % 5);
        h.frame(f);
        break;
      }
      case 4:  // the end frame
        h.frame(Bytes{0x00, seq, 0x36, 0x1D});
        break;
      case 5: {  // any file frame: sub-command and body from the input
        Bytes f = {0x00, seq, 0x36, static_cast<std::uint8_t>(0x11 + in.byte() % 16)};
        const Bytes body = in.short_bytes();
        f.insert(f.end(), body.begin(), body.end());
        model.add(f);
        h.frame(f);
        break;
      }
      case 6:  // time passes: deadlines, the idle watch
        h.advance(static_cast<std::uint64_t>(in.u16()) * 10);
        break;
      case 7: {  // the session side: a new tracked download, a new claim, or the link is lost
        const std::uint8_t what = in.byte() % 3;
        if (what == 0) {
          h.open_tracked();
          model = Model{};
        } else if (what == 1) {
          (void)download::begin_download(h.state, h.ctx, ring::LowerDownloadMode::SingleFile, h.idle_release_ms);
          ring::test::drain(h.io);
          model = Model{};
        } else {
          std::atomic<std::uint64_t> marker{1};
          ring::ClientStateGuard g = h.state->lock();
          download::connection_lost(*g, marker, ring::LinkLossReport::no_token(), true);
        }
        h.take_outcome();
        ring::test::drain(h.io);
        break;
      }
    }
  }
  // Whatever is left: the idle watch runs out, then the link goes.
  h.advance(1u << 20);
  {
    std::atomic<std::uint64_t> marker{0};
    ring::ClientStateGuard g = h.state->lock();
    download::connection_lost(*g, marker, ring::LinkLossReport::shut_down(), false);
  }
  ring::test::drain(h.io);
  return 0;
}
