/*
 * Runs RingClient's file-list, delete, download and recorded-audio methods on the session core.
 * Each body first awaits the connected client, and most then run the app-connect handshake to get
 * the link they write on. The write-only bodies return once the command is written, and their
 * results arrive elsewhere. list_files_full_body and download_file_full instead check and open a
 * session in the shared client state under its lock, register a CleanupRecord to remove it, write
 * the frame, and then wait on a one-shot receiver. decode_downloaded_audio turns a JavaScript-side
 * download result back into decoded audio.
 */
#include "ringlink/src/native_api/client/file_methods.h"

#include <algorithm>
#include <utility>

#include "ring-core/src/async/clock.h"
#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/async/race.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/client/commands.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/client/file_list.h"
#include "ring-core/src/protocol/codec.h"
#include "ringlink/src/native_api/client_events.h"
#include "ringlink/src/native_api/js_error.h"

namespace ring::files {

namespace {

using CoreResult = napi::NapiResult<std::shared_ptr<RingClientCore>>;

using js_error::napi_failure;
using js_error::ring_failure;

// Passed to send_command together with the expected reply kind "file" when delete_file_body awaits
// its answer.
constexpr std::uint8_t kDeleteSub = 0x12;

// A command written on a link, nothing awaited.
Body<Unit> file_write(std::shared_ptr<RingClientCore> core, CommandRequest request, std::uint64_t link) {
  // Awaits only the write itself. A transport error becomes the body's failure, and no reply is
  // read.
  RingResult<void> written = co_await core->write_command(std::move(request), link);
  if (!written) co_return ring_failure(std::move(written).error());
  co_return Unit{};
}

// A command written on the current link without the handshake.
Body<Unit> file_write_current(Self self, CommandRequest request) {
  // No handshake is run here, so the command goes on whichever link is current at the moment of
  // the call.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  const std::uint64_t link = (*core)->state()->current_link();
  co_return co_await file_write(std::move(core).value(), std::move(request), link);
}

// Claims the lower-layer download state, then writes the request on `link`.
Body<Unit> lower_layer_download(std::shared_ptr<RingClientCore> core, LowerDownloadMode mode, CommandRequest request,
                                std::uint64_t link) {
  // The download state is claimed before anything is written, so a refused claim returns its error
  // with no command sent. The idle-release time comes from the core's configuration.
  RingResult<void> claimed =
      download::begin_download(core->state(), core->frame_context(), mode, core->config().download_idle_release_ms);
  if (!claimed) co_return ring_failure(std::move(claimed).error());
  co_return co_await file_write(std::move(core), std::move(request), link);
}

// The handshake's link, then the lower-layer download.
Body<Unit> handshake_download(Self self, LowerDownloadMode mode, CommandRequest request) {
  // Used by downloadFile and downloadAllFiles, which differ only in their mode and request. The
  // handshake's link, not the current one, carries the write.
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  RingResult<std::uint64_t> link = co_await (*core)->app_connect_handshake();
  if (!link) co_return ring_failure(std::move(link).error());
  co_return co_await lower_layer_download(std::move(core).value(), mode, std::move(request), *link);
}

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// For example, ("no new entry for 5000ms", 3, 10) gives "timed out waiting for file list (no new
// entry for 5000ms, received 3/10)".
RingError file_list_timeout(std::string_view limit, std::uint64_t received, std::uint32_t total) {
  return RingError(RingErrorKind::Timeout, "timed out waiting for file list (" + std::string(limit) +
                                               ", received " + count_text(received) + "/" + count_text(total) + ")");
}

// The waiter's value, or "file list waiter is closed".
FileListOutcome file_list_value(async::OneShotReceiver<FileListOutcome>& rx) {
  // An empty receiver means the sender was dropped without a value, which is reported as
  // Cancelled.
  if (std::optional<FileListOutcome> value = rx.try_take()) return std::move(*value);
  return Err(RingError(RingErrorKind::Cancelled, std::string(kFileListWaiterClosedText)));
}

// The JavaScript-side result of a downloaded and decoded file.
DownloadedAudioFile downloaded_audio_file(audio_file::DecodedFile d) {
  DownloadedAudioFile result;
  result.name = std::move(d.name);
  result.data = std::move(d.data);
  // The codec is passed as its name, and decode_downloaded_audio maps that name back with
  // codec_from_name.
  result.codec_kind = std::string(audio_file::codec_name(d.codec));
  result.suspicious = d.suspicious;
  result.pcm = std::move(d.pcm);
  result.channels = d.channels;
  result.sample_rate = d.sample_rate;
  result.file_type = std::move(d.file_type);
  return result;
}

}  // namespace

// ---- File list ------------------------------------------------------------------------------------

Body<Unit> request_file_list_body(Self self, NoArgs) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // Only sends the request. Any list that comes back is handled by file_list outside this body.
  RingResult<void> requested = co_await file_list::request(std::move(core).value());
  if (!requested) co_return ring_failure(std::move(requested).error());
  co_return Unit{};
}

Body<std::vector<FileListItem>> list_files_full_body(Self self, NoArgs) {
  CoreResult got = co_await self->connected_client();
  if (!got) co_return napi_failure(std::move(got).error());
  std::shared_ptr<RingClientCore> core = std::move(got).value();
  RingResult<std::uint64_t> link = co_await core->app_connect_handshake();
  if (!link) co_return ring_failure(std::move(link).error());
  // The frame is encoded before the state is locked because its second byte is handed to
  // open_session along with the sender.
  RingResult<std::vector<std::uint8_t>> frame = codec::encode_with_context(*core->frame_context(), cmd::ListFiles{});
  if (!frame) co_return ring_failure(std::move(frame).error());

  auto [tx, rx] = async::oneshot<FileListOutcome>();
  const std::shared_ptr<ClientState>& state = core->state();
  file_list::OpenedSession opened;
  {
    // The busy check and the open happen under one lock, so of two concurrent calls only one opens
    // a session. The other gets StateConflict.
    ClientStateGuard g = state->lock();
    if (g->file_list) {
      g.release();
      co_return ring_failure(RingError(RingErrorKind::StateConflict, std::string(kFileListBusyText)));
    }
    opened = file_list::open_session(*g, (*frame)[1], std::move(tx));
    // The lock is released before any co_await, since the rest of this body suspends.
    g.release();
  }
  const std::uint64_t session_id = opened.id;
  // However the wait ends (the caller gone included), no session of ours is left behind.
  CleanupRecord cleanup(state, [session_id](ClientStateFields& s) { file_list::remove_session(s, session_id); });

  // The write comes after the session is open, so a reply that arrives quickly already has a
  // session to land in.
  RingResult<void> written = co_await core->write_frame(std::move(frame).value(), *link);
  if (!written) {
    (void)state->download_snapshot(session_id);
    co_return ring_failure(std::move(written).error());
  }

  async::Clock& clock = *self->platform.clock;
  // An idle time of 0 leaves idle_deadline empty, and only the total limit can end the wait.
  const std::uint64_t idle_ms = core->config().command_timeout_ms;
  const async::Clock::duration total_deadline = async::saturating_deadline(clock.now(), async::saturating_ms(kFileListTotalLimitMs));
  std::optional<async::Clock::duration> idle_deadline;
  if (idle_ms != 0) idle_deadline = async::saturating_deadline(clock.now(), async::saturating_ms(idle_ms));
  async::WatchReceiver<std::uint64_t> entries = std::move(opened.new_entries);

  std::optional<FileListOutcome> outcome;
  while (!outcome) {
    // The earlier deadline is chosen to wake on. For example, idle at now+5000ms and total at
    // now+30000ms wakes at the idle one, and a timeout then is worded as an idle timeout.
    const bool idle_first = idle_deadline && *idle_deadline < total_deadline;
    const async::Clock::duration wake = idle_first ? *idle_deadline : total_deadline;
    // Once the watch is closed, that arm never completes, so a closed watch cannot make the loop
    // spin.
    asio::awaitable<void> new_entry = entries.is_closed() ? async::sleep_forever(clock) : entries.changed();
    // The race returns the index of its first finished arm: 0 for the list, 1 for a new entry, 2
    // for the timer.
    const std::size_t winner = co_await async::race(rx.wait(), std::move(new_entry), clock.sleep_until(wake));
    if (winner == 0) {
      outcome = file_list_value(rx);
      break;
    }
    // Each new entry pushes the idle deadline forward. The total deadline never moves.
    if (winner == 1) {
      if (!entries.is_closed()) entries.mark_seen();
      if (idle_ms != 0) idle_deadline = async::saturating_deadline(clock.now(), async::saturating_ms(idle_ms));
      continue;
    }
    // A timer fired; a list that arrived at the same moment wins.
    if (std::optional<FileListOutcome> arrived = rx.try_take()) {
      outcome = std::move(*arrived);
      break;
    }
    // When download_snapshot yields the session, its item count and largest total go into the
    // timeout text. When it yields none, the waiter decides the outcome instead.
    if (std::optional<FileListSession> taken = state->download_snapshot(session_id)) {
      const std::string limit = idle_first ? "no new entry for " + count_text(idle_ms) + "ms"
                                           : "total limit " + count_text(kFileListTotalLimitMs) + "ms";
      outcome = Err(file_list_timeout(limit, taken->items.size(), taken->largest_total));
    } else {
      outcome = file_list_value(rx);
    }
  }
  // A failed outcome is returned before the link check.
  if (!*outcome) co_return ring_failure(std::move(*outcome).error());
  // A list that arrived after the link changed since the handshake is reported as that link error
  // rather than returned.
  if (RingResult<void> same = state->ensure_same_link(*link); !same) {
    co_return ring_failure(std::move(same).error());
  }
  co_return std::move(*outcome).value();
}

Body<Unit> get_file_state_body(Self self, NoArgs) {
  CommandRequest request = cmd::QueryFileState{};
  // Write only on the current link, with no handshake and no reply awaited here.
  // get_file_memory_body below works the same way.
  co_return co_await file_write_current(std::move(self), std::move(request));
}

Body<Unit> get_file_memory_body(Self self, NoArgs) {
  CommandRequest request = cmd::QueryFileMemory{};
  co_return co_await file_write_current(std::move(self), std::move(request));
}

Body<Unit> delete_file_body(Self self, std::tuple<std::string> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  RingResult<std::uint64_t> link = co_await (*core)->app_connect_handshake();
  if (!link) co_return ring_failure(std::move(link).error());
  // Named locals: g++ 12 mishandles braced temporaries inside a co_await expression.
  CommandRequest request = cmd::DeleteFile{std::move(std::get<0>(args))};
  std::string expected("file");
  const std::optional<std::uint8_t> sub = kDeleteSub;
  // The sub value narrows which "file" reply is taken as the answer to this command.
  RingResult<ParsedResponse> answer = co_await (*core)->send_command(std::move(request), expected, *link, sub);
  if (!answer) co_return ring_failure(RingError::with_operation(std::move(answer).error()));
  const reply::File* reply = answer->get<reply::File>();
  if (reply == nullptr) co_return ring_failure(RingError::expected_kind("file", answer->kind_name()));
  // The status byte sits at index 1, so a payload shorter than two bytes cannot be read.
  if (reply->payload.size() < 2) {
    co_return ring_failure(RingError(RingErrorKind::ProtocolMismatch, std::string(kDeleteMissingStatusText)));
  }
  // 1 is success and 0 is a device failure. Any other value, such as 7, gives "delete file
  // returned unknown status 7".
  switch (const std::uint8_t status = reply->payload[1]) {
    case 1: co_return Unit{};
    case 0: co_return ring_failure(RingError(RingErrorKind::DeviceFailure, std::string(kDeleteFailedText)));
    default:
      co_return ring_failure(RingError(RingErrorKind::ProtocolMismatch,
                                            "delete file returned unknown status " + std::to_string(status)));
  }
}

// ---- Downloads -------------------------------------------------------------------------------------

Body<DownloadedAudioFile> download_file_full_body(Self self, std::tuple<std::string, ProgressFunction> args) {
  SharedDownloadProgressListener listener;
  // A listener is made only when a function was given and its slot pointer is non-null. Otherwise
  // the download runs with no progress reports.
  if (std::optional<std::shared_ptr<ListenerSlot>>& function = std::get<1>(args); function && *function) {
    // Runs on the thread that delivers the client's events, outside the state lock.
    listener = std::make_shared<const DownloadProgressListener>(
        [events = self->events, slot = *function](DownloadProgress p) {
          binding::forward_download_progress(*events, *slot, p.received, p.total, p.percent);
        });
  }
  co_return co_await download_file_full(std::move(self), std::move(std::get<0>(args)), std::move(listener));
}

Body<DownloadedAudioFile> download_file_full(Self self, std::string name, SharedDownloadProgressListener progress) {
  CoreResult got = co_await self->connected_client();
  if (!got) co_return napi_failure(std::move(got).error());
  std::shared_ptr<RingClientCore> core = std::move(got).value();
  RingResult<std::uint64_t> link = co_await core->app_connect_handshake();
  if (!link) co_return ring_failure(std::move(link).error());

  const std::shared_ptr<ClientState>& state = core->state();
  const std::shared_ptr<RuntimeContextSource>& context = core->frame_context();
  auto [tx, rx] = async::oneshot<DownloadOutcome>();
  std::vector<std::uint8_t> frame;
  std::uint64_t session_id = 0;
  {
    ClientStateGuard g = state->lock();
    // The busy check and the session open share one lock, so a second download started meanwhile
    // gets StateConflict.
    if (g->download_busy()) {
      g.release();
      co_return ring_failure(RingError(RingErrorKind::StateConflict, std::string(kDownloadBusyText)));
    }
    // The time is read once and used for the start, the last activity and the overall deadline,
    // which is now + kTrackedDownloadBaseMs.
    const double now = static_cast<double>(context->now());
    FrameContext frame_context;
    frame_context.time = context->now();
    frame_context.sequence = context->next_sequence();
    auto encoded = codec::encode_command(cmd::DownloadFile{name}, frame_context);
    // An encoding failure releases the lock and returns before any session exists, so there is
    // nothing to clean up.
    if (!encoded) {
      g.release();
      co_return ring_failure(RingError(std::move(encoded).error()));
    }
    frame = std::move(encoded).value();
    DownloadSession session;
    session.name = name;
    session.overall_deadline_ms = now + kTrackedDownloadBaseMs;
    session.idle_ms = kTrackedDownloadIdleMs;
    session.start_ms = now;
    session.last_activity_ms = now;
    session_id = download::open_session(*g, std::move(session), std::move(tx), progress);
    g.release();
  }
  // Removes the session however the body ends, including when the caller goes away mid-await.
  CleanupRecord cleanup(state, [session_id](ClientStateFields& s) { download::remove_session(s, session_id); });
  // Armed only after the session is registered and before the write, so the idle watch covers the
  // whole exchange.
  download::arm_idle_watch(state, context, core->config().download_idle_release_ms);

  RingResult<void> written = co_await core->write_frame(std::move(frame), *link);
  if (!written) {
    const std::string write_text = written.error().to_string();
    {
      ClientStateGuard g = state->lock();
      // The write failure is delivered to the session, and the waiter is then read without
      // waiting.
      download::fail_session(*g, session_id, write_text);
      g.release();
    }
    std::optional<DownloadOutcome> outcome = rx.try_take();
    if (!outcome) co_return ring_failure(RingError(RingErrorKind::Cancelled, std::string(kDownloadWaiterClosedText)));
    // Our own "failed to send DOWNLOAD_FILE" gives way to the write error itself; a failure that
    // got to the waiter first is reported as it is.
    const bool ours = *outcome || (outcome->error().kind() == RingErrorKind::Transport &&
                                   outcome->error().to_string() == "failed to send DOWNLOAD_FILE: " + write_text);
    co_return ring_failure(ours ? std::move(written).error() : std::move(*outcome).error());
  }

  co_await download::await_outcome(state, context, session_id, rx);

  // Read without waiting once await_outcome returns. An empty receiver becomes Cancelled.
  std::optional<DownloadOutcome> outcome = rx.try_take();
  if (!outcome) co_return ring_failure(RingError(RingErrorKind::Cancelled, std::string(kDownloadWaiterClosedText)));
  if (!*outcome) co_return ring_failure(std::move(*outcome).error());
  DownloadedFile file = std::move(*outcome).value();
  // Queued under the lock as a deferred call instead of being called here, so it follows any
  // packet reports already queued.
  if (progress) {
    // The completion report, queued behind the packet reports so that it reaches the function last.
    ClientStateGuard g = state->lock();
    g->queue_deferred([progress, p = file.progress] { (*progress)(p); });
    g.release();
  }
  // Decoding happens only after a successful download. A decode error fails the call even though
  // the bytes arrived.
  RingResult<audio_file::DecodedFile> decoded = audio_file::decode_downloaded(std::move(file).to_recorded());
  if (!decoded) co_return ring_failure(std::move(decoded).error());
  co_return downloaded_audio_file(std::move(decoded).value());
}

Body<Unit> download_file_body(Self self, std::tuple<std::string> args) {
  CommandRequest request = cmd::DownloadFile{std::move(std::get<0>(args))};
  co_return co_await handshake_download(std::move(self), LowerDownloadMode::SingleFile, std::move(request));
}

Body<Unit> download_all_files_body(Self self, NoArgs) {
  CommandRequest request = cmd::DownloadAllFiles{};
  co_return co_await handshake_download(std::move(self), LowerDownloadMode::AllFiles, std::move(request));
}

Body<Unit> get_file_content_body(Self self, std::tuple<std::string> args) {
  CoreResult core = co_await self->connected_client();
  if (!core) co_return napi_failure(std::move(core).error());
  // No handshake is run: the request goes on the current link in SingleFile mode, and
  // begin_download still claims the state first.
  const std::uint64_t link = (*core)->state()->current_link();
  CommandRequest request = cmd::FileContent{std::move(std::get<0>(args))};
  co_return co_await lower_layer_download(std::move(core).value(), LowerDownloadMode::SingleFile, std::move(request),
                                          link);
}

// ---- Recorded audio -----------------------------------------------------------------------------

napi::NapiResult<audio_file::DecodedAudio> decode_downloaded_audio(NativeDownloadResult file,
                                                                   std::optional<std::uint32_t> sample_rate) {
  // Errors here are Node-API status errors, not ring errors. An unrecognised codec name gives
  // napi_invalid_arg, and a decode failure gives napi_generic_failure carrying the decoder's text.
  // The sample_rate is passed to decode_file unchanged.
  const std::optional<std::uint8_t> codec = audio_file::codec_from_name(file.codec_kind);
  if (!codec) return napi::status_error(napi_invalid_arg, std::string(kUnknownCodecKindText));
  audio_file::RecordedFile recorded{std::move(file.name), std::move(file.data), std::move(file.file_type),
                                    file.suspicious, *codec};
  auto decoded = audio_file::decode_file(recorded, sample_rate);
  if (!decoded) return napi::status_error(napi_generic_failure, decoded.error().to_string());
  return std::move(decoded).value();
}

}  // namespace ring::files
