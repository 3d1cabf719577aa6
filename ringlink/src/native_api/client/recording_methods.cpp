#include "ringlink/src/native_api/client/recording_methods.h"

#include <utility>

#include "ring-core/src/async/mutex.h"
#include "ring-core/src/client/audio_stream.h"
#include "ring-core/src/client/commands.h"
#include "ringlink/src/native_api/client/device_methods.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring::recording {

using napi::NapiResult;
using napi::StatusError;

namespace {

using CoreResult = NapiResult<std::shared_ptr<RingClientCore>>;
using Done = std::monostate;

using js_error::napi_failure;
using js_error::ring_failure;

// One stream switch (stream on or off) on the current link, under the recording lock.
asio::awaitable<RingResult<void>> write_stream_switch(std::shared_ptr<RingClientCore> core, std::uint8_t on) {
  async::AsyncMutexGuard turn = co_await core->pump_lock().lock();
  const std::uint64_t generation = core->state()->current_link();
  CommandRequest request = cmd::RecordingSub01Byte{on};
  RingResult<void> written = co_await core->write_command(std::move(request), generation);
  if (written && on == 0x01) {
    // The ring streams again. A recording that an audio overflow stopped (its marker cleared, its
    // stream still open) runs again under its stream's number, so that a later overflow has a
    // recording to stop.
    ClientStateGuard g = core->state()->lock();
    std::uint64_t none = 0;
    if (!g->audio.finalised) {
      core->recording_marker()->compare_exchange_strong(none, g->audio.recording_stream, std::memory_order_acq_rel);
    }
    g.release();
  }
  co_return written;
}

}  // namespace

std::string unpaired_stereo_text(std::size_t left, std::size_t right) {
  return std::string(kUnpairedStereoPrefix) + "left=" + std::to_string(left) + ", right=" + std::to_string(right);
}

RingError stop_compensation_error(const RingError& first, const RingError& second) {
  return RingError(first.kind(), first.to_string() + std::string(kStopCompensationInfix) + second.to_string());
}

RingResult<void> finalise_stream(ClientStateFields& state) {
  LiveAudioState& audio = state.audio;
  // Frames still held behind a gap are the recording's last audio: they go out before the end.
  if (!audio.finalised) audio_stream::release_held(state);
  const bool was_finalised = audio.finalised;
  audio.finalised = true;
  if (audio.stop_outcome) {
    // Closed with a text: the same failure again, without a new event.
    return Err(RingError(RingErrorKind::DataIntegrity, *audio.stop_outcome));
  }
  if (was_finalised) return ok_v;  // closed cleanly
  const std::size_t left = audio.stereo.left_pending.size();
  const std::size_t right = audio.stereo.right_pending.size();
  if (left == right) return ok_v;  // now closed cleanly (a mono stream has both at 0)
  std::string text = unpaired_stereo_text(left, right);
  state.reset_session();
  state.emit(events::Error{text});
  audio.finalised = true;
  audio.stop_outcome = text;
  return Err(RingError(RingErrorKind::DataIntegrity, std::move(text)));
}

asio::awaitable<MethodResult<Done>> start_recording_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  self->audio_overflow->store(false, std::memory_order_release);
  CoreResult connected = co_await self->connected_client();
  if (!connected) co_return napi_failure(std::move(connected).error());
  std::shared_ptr<RingClientCore> core = std::move(connected).value();
  async::AsyncMutexGuard turn = co_await core->pump_lock().lock();

  // The link of the frames, a new recording stream, its number: one step under the state lock.
  std::uint64_t generation = 0;
  std::uint64_t stream = 0;
  {
    ClientStateGuard g = core->state()->lock();
    generation = g->link_generation;
    g->reset_session();
    stream = g->audio.recording_stream;
    g.release();
  }
  core->recording_marker()->store(stream, std::memory_order_release);

  // APP_CONNECT, stream mode, stream prepare, stream on; the first failure ends the sequence.
  const CommandRequest frames[] = {cmd::AppConnect{0}, cmd::RecordingSub02{0x01}, cmd::RecordingSub03{},
                                   cmd::RecordingSub01Byte{0x01}};
  for (const CommandRequest& frame : frames) {
    CommandRequest request = frame;
    RingResult<void> written = co_await core->write_command(std::move(request), generation);
    if (!written) co_return ring_failure(std::move(written).error());
  }
  co_return Done{};
}

asio::awaitable<MethodResult<Done>> pause_recording_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  RingResult<void> written = co_await write_stream_switch(*core, 0x00);
  if (!written) co_return ring_failure(std::move(written).error());
  co_return Done{};
}

asio::awaitable<MethodResult<Done>> resume_recording_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  RingResult<void> written = co_await write_stream_switch(*core, 0x01);
  if (!written) co_return ring_failure(std::move(written).error());
  // The ring streams again: a later audio-listener overflow stops it again.
  self->audio_overflow->store(false, std::memory_order_release);
  co_return Done{};
}

asio::awaitable<MethodResult<Done>> stop_recording_body(std::shared_ptr<NativeRingClientApi> self, NoArgs) {
  CoreResult connected = co_await self->connected_client();
  if (!connected) co_return napi_failure(std::move(connected).error());
  std::shared_ptr<RingClientCore> core = std::move(connected).value();
  async::AsyncMutexGuard turn = co_await core->pump_lock().lock();
  const std::uint64_t generation = core->state()->current_link();
  const std::uint64_t marker = core->recording_marker()->load(std::memory_order_acquire);
  std::optional<std::uint64_t> stream = marker;

  RingResult<void> stopped = co_await commands::stop_recording_stream(core, generation, stream);
  if (!stopped) {
    // The stream-off frame once more; the caller hears of the first failure either way.
    RingError first = std::move(stopped).error();
    RingResult<void> again = co_await commands::stop_recording_stream(core, generation, stream);
    if (again) co_return ring_failure(std::move(first));
    co_return ring_failure(stop_compensation_error(first, again.error()));
  }

  RingResult<void> outcome = ok_v;
  {
    ClientStateGuard g = core->state()->lock();
    outcome = finalise_stream(*g);
    g.release();  // the incomplete-stereo event goes out here, outside the lock
  }
  if (!outcome) co_return ring_failure(std::move(outcome).error());
  co_return Done{};
}

asio::awaitable<MethodResult<bool>> set_local_recording_body(std::shared_ptr<NativeRingClientApi> self,
                                                             std::tuple<bool, double, double> args) {
  const std::uint8_t enabled = std::get<0>(args) ? 1 : 0;
  const std::int64_t first = device_args::to_int32(std::get<1>(args));
  const std::int64_t second = device_args::to_int32(std::get<2>(args));
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t generation = (*core)->state()->current_link();
  CommandRequest request = cmd::SetLocalRecording{enabled, first, second};
  std::string kind = "localRecording";
  RingResult<ParsedResponse> answer = co_await (*core)->send_command_step(std::move(request), kind, generation);
  if (!answer) co_return ring_failure(std::move(answer).error());
  const auto* ack = answer.value().get<reply::LocalRecording>();
  if (ack == nullptr) co_return ring_failure(RingError::expected_kind(kind, answer.value().kind_name()));
  co_return ack->ok;
}

}  // namespace ring::recording
