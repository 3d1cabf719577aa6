// The bodies of RingClient's recording methods: startRecording, pauseRecording, resumeRecording,
// stopRecording and setLocalRecording. Each runs in the frame of the lifecycle bodies
// (client_api.h); nothing here calls Node-API. The rows that start them are in
// recording_rows.cpp.
//
//   co_await recording::start_recording_body(client, {});   // A0 01, 71 02 01, 71 03, 71 01 01
//   co_await recording::stop_recording_body(client, {});    // 71 01 00, then the stereo check
//
// The four stream bodies hold the core's recording lock (`pump_lock`) from before their first
// frame until after their last, as the audio-overflow task does, so that recording frames never
// interleave; they take the client-state lock only inside it, for short steps. They write without
// waiting for a reply, on the current link, and skip the separate APP_CONNECT handshake
// (startRecording writes the APP_CONNECT request itself as its first frame).
//
// The recording stream's outcome lives in the client state's live-audio bookkeeping:
//   open            neither `finalised` nor `stop_outcome` (a new stream, or one still running);
//   closed cleanly  `finalised` without `stop_outcome`;
//   closed with a text  `stop_outcome` holds the text (and `finalised` is set).
// A new stream (ClientStateFields::reset_session) is open again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "napi/classes.h"
#include "ring-core/src/client/client_core.h"
#include "ringlink/src/native_api/client/client_api.h"

namespace ring::recording {

inline constexpr std::string_view kStopCompensationInfix = "; stop-stream compensation failed: ";
inline constexpr std::string_view kUnpairedStereoPrefix =
    "recording stopped with an incomplete stereo stream: ADPCM stereo stream ended with unpaired channel samples: ";

// "recording stopped with an incomplete stereo stream: ... left=<l>, right=<r>".
std::string unpaired_stereo_text(std::size_t left, std::size_t right);

// The error of a stop whose frame failed twice: the first error's kind (InvalidArgument for an
// argument error, Transport for a transport failure) and "<first>; stop-stream compensation
// failed: <second>".
RingError stop_compensation_error(const RingError& first, const RingError& second);

// The stereo check after a successful stop frame, on the locked state: releases the frames still
// held behind a gap (their events first), finalises the stream and gives its outcome (see the
// header comment). An open stream whose channels wait unpaired is reset, reported once as an
// `error` event and closed with the text.
RingResult<void> finalise_stream(ClientStateFields& state);

// startRecording(): clears the audio-overflow latch; a new recording stream (its number stored
// in the recording marker); APP_CONNECT, stream mode, stream prepare, stream on. The first
// failing write ends the sequence; the reset and the marker stay.
asio::awaitable<MethodResult<std::monostate>> start_recording_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
// pauseRecording(): stream off; the session is left as it is.
asio::awaitable<MethodResult<std::monostate>> pause_recording_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
// resumeRecording(): stream on; once written, the audio-overflow latch is cleared.
asio::awaitable<MethodResult<std::monostate>> resume_recording_body(std::shared_ptr<NativeRingClientApi> self,
                                                                    NoArgs);
// stopRecording(): stream off (written once more when the first write fails), then the stereo
// check.
asio::awaitable<MethodResult<std::monostate>> stop_recording_body(std::shared_ptr<NativeRingClientApi> self, NoArgs);
// setLocalRecording(enabled, first, second): 71 05, the flag and the two numbers (ToInt32, low 32
// bits), awaiting a `localRecording` reply; its `ok` flag.
asio::awaitable<MethodResult<bool>> set_local_recording_body(std::shared_ptr<NativeRingClientApi> self,
                                                             std::tuple<bool, double, double> args);

}  // namespace ring::recording

namespace ring {

// The five rows (recording_rows.cpp).
void append_recording_methods(std::vector<napi::PropertyDescriptor>& members);

}  // namespace ring
