// The live audio stream: the reorder buffer that puts numbered audio frames into sequence order,
// and the frame step that decodes them into `audio` events.
//
// The frame handler calls `audio_stream::handle_frame` under the client-state lock for every
// `audio` reply. The core builds the buffer once with `audio_stream::make_buffer` (its
// notification sets `audio_restart`) and stores it in `state.audio.buffer`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/events.h"
#include "ring-core/src/client/session_data.h"
#include "ring-core/src/protocol/adpcm.h"
#include "ring-core/src/protocol/response.h"
#include "ring-core/src/util/result.h"

namespace ring::audio_stream {

// A pause this long (or longer) between frames marks a break in the stream.
inline constexpr std::uint64_t kStreamBreakMs = 1500;

// A buffer with the configured size (64 when absent; 0 fails with InvalidMaxBuffered) and first
// sequence number.
Result<AudioReorderBuffer, adpcm::AudioStreamError> make_buffer(std::optional<std::uint32_t> max_buffered,
                                                                std::optional<std::uint32_t> first_seq,
                                                                std::function<void()> notification);

struct PushOutcome {
  bool released = false;   // bytes were appended to the output
  bool restarted = false;  // the buffer restarted, reset or skipped a gap (the notification ran)
  std::optional<events::AudioDiscontinuity> discontinuity;
};

// Pushes one frame (the reply bytes: the frame from byte 3 on). The bytes ready for decoding are
// written to `out` (cleared first).
Result<PushOutcome, adpcm::AudioStreamError> push(AudioReorderBuffer& buffer, std::span<const std::uint8_t> reply_bytes,
                                                  Bytes& out);

// The frame step for one `audio` reply.
void handle_frame(ClientStateFields& state, const reply::Audio& reply, std::uint64_t now_ms);

// Releases every frame still held behind a gap, in sequence order, skipping each gap as the
// overflow's gap skip would (the run after it is decoded with the decoders restarted). The
// release raises two events whatever the number of gaps: one `AudioDiscontinuity`
// {BufferedGapSkip, the first missing sequence number, the first frame after that gap, the
// missing sequence numbers of all gaps together, that frame's bytes}, then one `audio` event with
// every run released. The recording's stop runs it before it finalizes the stream, so that no
// audio that arrived is lost.
void release_held(ClientStateFields& state);

}  // namespace ring::audio_stream
