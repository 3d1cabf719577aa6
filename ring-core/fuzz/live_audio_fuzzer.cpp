// Live ring audio: numbered audio frames through the reorder buffer and the frame step (decoding,
// channel changes, stream breaks, restarts, gap skips, the frames held at a stop, the finalised
// stream), with a buffer size and first sequence number from the input. Beside it a bare buffer
// takes the same frames and is checked after each: it never holds more than its size, and a
// frame is released only once.
//
// Input: a setup (max buffered, first sequence number), then frames and pauses.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "ring-core/fuzz/fuzz_input.h"
#include "ring-core/src/client/audio_stream.h"
#include "ring-core/src/client/client_state.h"
#include "ring-core/src/protocol/parser.h"

namespace {

using ring::Bytes;
using ring::fuzz::FuzzInput;
namespace audio_stream = ring::audio_stream;

void check(bool ok) {
  if (!ok) std::abort();
}

// The reply bytes of one audio frame (the frame from byte 3 on): type, 16-bit length, 32-bit
// sequence number, payload.
Bytes audio_reply(std::uint8_t type, std::uint16_t declared, std::uint32_t seq, const Bytes& payload) {
  Bytes r = {type, static_cast<std::uint8_t>(declared), static_cast<std::uint8_t>(declared >> 8)};
  ring::fuzz::put_u32(r, seq);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t setup = in.byte();
  const std::optional<std::uint32_t> max_buffered =
      (setup & 0x01) ? std::optional<std::uint32_t>(in.byte() % 24) : std::nullopt;
  const std::optional<std::uint32_t> first_seq = (setup & 0x02) ? std::optional<std::uint32_t>(in.u32()) : std::nullopt;

  auto state = ring::ClientState::create();
  std::shared_ptr<std::atomic<bool>> restart_flag;
  {
    ring::ClientStateGuard g = state->lock();
    restart_flag = g->audio_restart;
  }
  auto made = audio_stream::make_buffer(max_buffered, first_seq, [restart_flag] { restart_flag->store(true); });
  check(made.ok() == !(max_buffered && *max_buffered == 0));
  if (!made.ok()) return 0;
  {
    ring::ClientStateGuard g = state->lock();
    g->audio.buffer = std::move(made).value();
  }
  auto bare = audio_stream::make_buffer(max_buffered, first_seq, nullptr);
  check(bare.ok());
  ring::AudioReorderBuffer& buffer = *bare;
  const std::uint32_t limit = buffer.max_buffered;

  std::uint64_t now_ms = 1'700'000'000'000;
  std::uint32_t seq = first_seq.value_or(in.u32());
  Bytes out;
  for (int ops = 0; !in.empty() && ops < 1024; ++ops) {
    const std::uint8_t op = in.byte();
    Bytes reply;
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {  // the next frames, a little out of order
        const std::uint8_t type = (op & 0x80) ? 9 : 1;
        const Bytes payload = in.bytes(in.byte() % 32);
        reply = audio_reply(type, static_cast<std::uint16_t>(payload.size()), seq + (op >> 4) % 4, payload);
        if ((op >> 4) % 4 == 0) ++seq;
        break;
      }
      case 3: {  // a jump of the sequence number, either way
        seq += static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
        const Bytes payload = in.bytes(in.byte() % 8);
        reply = audio_reply(8, static_cast<std::uint16_t>(payload.size()), seq, payload);
        break;
      }
      case 4: {  // any header: type, declared length and sequence number from the input
        const std::uint8_t type = in.byte() % 12;
        const std::uint16_t declared = in.u16();
        const std::uint32_t s = in.u32();
        reply = audio_reply(type, declared, s, in.short_bytes());
        break;
      }
      case 5:  // any bytes
        reply = in.short_bytes();
        break;
      case 6:  // a pause (a long one breaks the stream)
        now_ms += static_cast<std::uint64_t>(in.u16()) * 2;
        continue;
      case 7: {  // the stream is finalised, or a new session starts
        ring::ClientStateGuard g = state->lock();
        if (in.flag()) {
          // The stop: the frames held behind a gap go out, then the stream is finalised.
          if (!g->audio.finalised) ring::audio_stream::release_held(*g);
          check(g->audio.finalised || g->audio.buffer.pending.empty());
          g->audio.finalised = true;
        } else {
          g->reset_session();
        }
        continue;
      }
    }

    // The frame step, as the frame handler runs it for an `audio` reply.
    Bytes frame = {0x00, 0x01, 0x71};
    frame.insert(frame.end(), reply.begin(), reply.end());
    const ring::ParsedResponse parsed = ring::parser::parse_response(frame);
    if (const auto* audio = parsed.get<ring::reply::Audio>()) {
      ring::ClientStateGuard g = state->lock();
      audio_stream::handle_frame(*g, *audio, now_ms);
    }

    // The bare buffer.
    const std::size_t pending_before = buffer.pending.size();
    auto pushed = audio_stream::push(buffer, reply, out);
    if (!pushed.ok()) {
      check(!pushed.error().to_string().empty());
      check(out.empty());
      buffer.reset();
      continue;
    }
    check(buffer.pending.size() <= limit);
    check(pushed->released == !out.empty());
    check(buffer.pending.size() <= pending_before + 1);
    check(buffer.next.has_value());
  }
  return 0;
}
