#include "ring-core/src/client/audio_stream.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace ring::audio_stream {

namespace {

constexpr std::uint32_t kHalfRange = 0x80000000u;  // 2^31: further ahead than this is behind
constexpr std::uint32_t kRecentRepeatDistance = 5;
constexpr std::size_t kHeaderBytes = 7;  // audio type, 16-bit length, 32-bit sequence

// s equals `anchor` or lies before it.
bool at_or_before(std::uint32_t s, std::uint32_t anchor) {
  return s == anchor || static_cast<std::uint32_t>(s - anchor) > kHalfRange;
}

void notify(AudioReorderBuffer& b) {
  if (b.notification) b.notification();
}

// The payload of a held frame's reply bytes (checked against its declared length when pushed).
std::span<const std::uint8_t> held_payload(const Bytes& raw) {
  const std::size_t declared = static_cast<std::size_t>(raw[1]) | (static_cast<std::size_t>(raw[2]) << 8);
  return std::span<const std::uint8_t>(raw).subspan(kHeaderBytes, declared);
}

// Takes out every frame from `next` on that is pending, in order; appends non-empty payloads.
void drain(AudioReorderBuffer& b, Bytes& out) {
  while (!b.pending.empty()) {
    auto it = b.pending.find(*b.next);
    if (it == b.pending.end()) return;
    const std::span<const std::uint8_t> payload = held_payload(it->second);
    out.insert(out.end(), payload.begin(), payload.end());
    b.pending.erase(it);
    ++b.delivered_since_anchor;
    b.next = *b.next + 1;
  }
}

struct GapSkip {
  std::uint32_t expected;  // `next` before the skip
  std::uint32_t resumed;   // the held frame the stream goes on from
  std::uint32_t skipped;   // the sequence numbers given up
};

// Gives up the missing sequence numbers before the held frame nearest ahead of `next` (`next`
// set, frames held): the stream goes on from that frame, a run of its own, and a late frame of
// the skipped range is dropped. The caller drains.
GapSkip skip_gap(AudioReorderBuffer& b) {
  const std::uint32_t old_next = *b.next;
  const auto distance = [old_next](std::uint32_t seq) { return static_cast<std::uint32_t>(seq - old_next); };
  // A frame can be held just behind `next` (stored after a full reset to the configured first
  // sequence number): its distance is the largest there is, and it is still a candidate.
  std::uint32_t nearest = b.pending.begin()->first;
  for (const auto& [seq, bytes] : b.pending) {
    if (distance(seq) < distance(nearest)) nearest = seq;
  }
  const std::uint32_t skipped = distance(nearest);
  b.next = nearest;
  b.anchor = nearest;
  b.delivered_since_anchor = 0;
  notify(b);
  b.skip_window = std::make_pair(old_next, static_cast<std::uint64_t>(skipped));
  return {old_next, nearest, skipped};
}

enum class Decision { Keep, Drop, Restart, FullReset };

// What to do with a frame `s` that is behind `next`.
Decision decide_behind(const AudioReorderBuffer& b, std::uint32_t s) {
  const std::uint32_t next = *b.next;
  const bool recent_repeat = b.anchor && b.delivered_since_anchor != 0 &&
                             static_cast<std::uint32_t>(s - *b.anchor) < b.delivered_since_anchor &&
                             static_cast<std::uint32_t>(next - s) < kRecentRepeatDistance;
  const bool late_skipped = b.skip_window && b.skip_window->second != 0 &&
                            static_cast<std::uint32_t>(s - b.skip_window->first) < b.skip_window->second;
  if (recent_repeat) {
    if (!b.stream_break) return Decision::Drop;
    return at_or_before(s, *b.anchor) ? Decision::FullReset : Decision::Drop;
  }
  if (!b.stream_break) {
    return (b.first_seq || late_skipped) ? Decision::Drop : Decision::Restart;
  }
  if (!b.anchor || !late_skipped) return Decision::FullReset;
  return at_or_before(s, *b.anchor) ? Decision::FullReset : Decision::Drop;
}

std::uint32_t u32le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The audio-stream reset of the frame step's own errors: the stream starts again, keeping the
// recording stream number.
void reset_stream(ClientStateFields& state) {
  state.audio.reset_keeping_stream();
  state.audio_restart->store(false);
}

// The decoders start afresh: the buffer restarted, reset or skipped a gap.
void restart_decoders(LiveAudioState& audio) {
  audio.mono.reset();
  audio.stereo.reset();
  audio.channel_count.reset();
}

// Decodes the bytes the buffer released with the stream's decoder, appending to `pcm`.
void decode_released(LiveAudioState& audio, std::uint8_t channels, std::vector<std::int16_t>& pcm) {
  if (channels == 1) {
    adpcm::decode_append(audio.mono, audio.released, pcm);
  } else {
    adpcm::interleave_stereo_append(audio.stereo, audio.released, pcm);
  }
}

// Decodes the bytes the buffer released and raises the `audio` event.
void emit_released(ClientStateFields& state, std::uint8_t channels) {
  LiveAudioState& audio = state.audio;
  if (audio.released.empty()) return;
  events::Audio event;
  event.channels = channels;
  decode_released(audio, channels, event.pcm);
  if (!event.pcm.empty()) state.emit(std::move(event));
}

}  // namespace

Result<AudioReorderBuffer, adpcm::AudioStreamError> make_buffer(std::optional<std::uint32_t> max_buffered,
                                                                std::optional<std::uint32_t> first_seq,
                                                                std::function<void()> notification) {
  if (max_buffered && *max_buffered == 0) return Err(adpcm::AudioStreamError::invalid_max_buffered(0));
  AudioReorderBuffer b;
  b.max_buffered = max_buffered.value_or(kDefaultAudioMaxBuffered);
  b.first_seq = first_seq;
  b.notification = std::move(notification);
  b.reset();
  return b;
}

Result<PushOutcome, adpcm::AudioStreamError> push(AudioReorderBuffer& b, std::span<const std::uint8_t> r, Bytes& out) {
  out.clear();
  if (r.size() < kHeaderBytes) return Err(adpcm::AudioStreamError::header_incomplete(r.size() - (r.empty() ? 0 : 1)));
  const std::uint16_t declared = static_cast<std::uint16_t>(r[1] | (r[2] << 8));
  const std::uint32_t s = u32le(r, 3);
  if (declared > r.size() - kHeaderBytes) {
    return Err(adpcm::AudioStreamError::payload_incomplete(s, declared, r.size() - kHeaderBytes));
  }
  const std::span<const std::uint8_t> payload = r.subspan(kHeaderBytes, declared);

  PushOutcome outcome;
  if (!b.next) {
    b.next = s;
    b.anchor = s;
  }
  if (b.pending.contains(s)) return outcome;
  const bool was_next = s == *b.next;

  if (static_cast<std::uint32_t>(s - *b.next) > kHalfRange) {
    switch (decide_behind(b, s)) {
      case Decision::Drop:
      case Decision::Keep:
        return outcome;
      case Decision::Restart: {
        const std::uint32_t expected = *b.next;
        b.pending.clear();
        b.next = s;
        b.anchor = s;
        b.delivered_since_anchor = 0;
        b.skip_window.reset();
        notify(b);
        outcome.restarted = true;
        outcome.discontinuity = events::AudioDiscontinuity{events::DiscontinuityReason::OldSequenceRestart, expected, s,
                                                           std::nullopt, Bytes(r.begin(), r.end())};
        break;
      }
      case Decision::FullReset:
        b.reset();
        notify(b);
        outcome.restarted = true;
        if (!b.next) {
          b.next = s;
          b.anchor = s;
        }
        break;
    }
  }

  if (s == *b.next && b.pending.empty()) {
    // In order with nothing waiting: deliver straight away.
    out.insert(out.end(), payload.begin(), payload.end());
    ++b.delivered_since_anchor;
    b.next = s + 1;
  } else {
    b.pending.insert_or_assign(s, Bytes(r.begin(), r.end()));
    drain(b, out);
  }

  if (b.pending.size() > b.max_buffered) {
    if (!b.next) return Err(adpcm::AudioStreamError::overflow_without_anchor());
    const GapSkip gap = skip_gap(b);
    outcome.restarted = true;
    drain(b, out);
    outcome.discontinuity = events::AudioDiscontinuity{events::DiscontinuityReason::BufferedGapSkip, gap.expected, s,
                                                       gap.skipped, Bytes(r.begin(), r.end())};
  } else if (was_next && b.skip_window) {
    b.skip_window.reset();
  }
  outcome.released = !out.empty();
  return outcome;
}

void handle_frame(ClientStateFields& state, const reply::Audio& reply, std::uint64_t now_ms) {
  LiveAudioState& audio = state.audio;
  if (audio.finalised) {
    if (!audio.late_frame_reported) {
      audio.late_frame_reported = true;
      state.emit(events::Error{
          "audio frame arrived after the recording stream was finalized; it is dropped and not counted in that recording"});
    }
    return;
  }
  const std::uint8_t type = reply.payload.empty() ? reply.sub : reply.payload[0];
  if (type == adpcm::kAudioBreak) {
    audio.buffer.stream_break = true;
    return;
  }
  const std::optional<std::uint8_t> channels = adpcm::channel_count(type);
  if (!channels) return;

  const double now = static_cast<double>(now_ms);
  if (audio.last_frame_time_ms) {
    const double elapsed = now >= *audio.last_frame_time_ms ? now - *audio.last_frame_time_ms : 0.0;
    if (elapsed >= static_cast<double>(kStreamBreakMs)) audio.buffer.stream_break = true;
  }
  audio.last_frame_time_ms = now;

  if (audio.channel_count && *audio.channel_count != *channels) {
    state.emit(events::Error{"channel type changed on the same recording stream: expected=" +
                             std::to_string(*audio.channel_count) + ", actual=" + std::to_string(*channels)});
    reset_stream(state);
    return;
  }

  auto pushed = push(audio.buffer, reply.payload, audio.released);
  if (!pushed.ok()) {
    state.emit(events::Error{pushed.error().to_string()});
    reset_stream(state);
    return;
  }
  if (pushed->discontinuity) state.emit(std::move(*pushed->discontinuity));

  const bool restart = state.audio_restart->exchange(false);
  if (restart || pushed->restarted) restart_decoders(audio);
  audio.channel_count = *channels;

  if (pushed->released) emit_released(state, *channels);
}

void release_held(ClientStateFields& state) {
  LiveAudioState& audio = state.audio;
  AudioReorderBuffer& b = audio.buffer;
  // A held frame has set both the sequence to deliver next and the stream's channel count.
  if (b.pending.empty() || !b.next || !audio.channel_count) return;
  const std::uint8_t channels = *audio.channel_count;
  // However many gaps there are, the release raises two events: the `audio` listener's queue
  // holds only a few calls, and a burst of one event per gap would overflow it.
  std::optional<events::AudioDiscontinuity> report;
  std::uint64_t skipped = 0;
  events::Audio released;
  released.channels = channels;
  while (!b.pending.empty()) {
    const GapSkip gap = skip_gap(b);
    if (!report) {
      report = events::AudioDiscontinuity{events::DiscontinuityReason::BufferedGapSkip, gap.expected, gap.resumed,
                                          std::nullopt, b.pending.at(gap.resumed)};
    }
    skipped += gap.skipped;
    audio.released.clear();
    drain(b, audio.released);
    // Each run after a gap is decoded from a fresh decoder state, as after an overflow's skip.
    restart_decoders(audio);
    decode_released(audio, channels, released.pcm);
  }
  state.audio_restart->store(false);
  audio.channel_count = channels;
  audio.released.clear();
  report->skipped_packet_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(skipped, std::numeric_limits<std::uint32_t>::max()));
  state.emit(std::move(*report));
  if (!released.pcm.empty()) state.emit(std::move(released));
}

}  // namespace ring::audio_stream
