// Downloads of files from the ring's storage.
//
// Two kinds share the packet reassembly:
// - the tracked download (`DownloadSession`, opened by `downloadFileFull`): packets are put
//   together, progress is reported, and the waiter gets the whole file or a failure;
// - the lower-layer download (`LowerDownloadState`, claimed with `begin_download` by the plain
//   download methods): an exclusive state that checks single-file transfers, reports their
//   problems as `error` events, and is released by the ring, by the idle watch or by link loss.
//
// Every step here except `await_outcome`, `arm_idle_watch`, `idle_watch`, `begin_download` and
// `ClientState::begin_download` runs with the client-state lock held by the caller.
//
// The frame handler, for each `file` reply, under the lock:
//   bool rearm = download::handle_file_reply(*g, reply, ctx->now());
//   ... release the lock ...
//   if (rearm && idle_release_ms != 0) download::arm_idle_watch(state, ctx, idle_release_ms);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/session_data.h"
#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/protocol/response.h"

namespace ring {

class RuntimeContextSource;

// Default download idle release time of the lower-layer state (`downloadIdleReleaseMs`).
inline constexpr std::uint64_t kDefaultDownloadIdleReleaseMs = 10000;
// Idle time and base of the overall limit of a tracked download.
inline constexpr double kTrackedDownloadIdleMs = 120000.0;
inline constexpr double kTrackedDownloadBaseMs = 120000.0;
// What the wait of a tracked download sleeps when its session has no deadline to wait for.
inline constexpr std::uint64_t kDownloadRecheckMs = 120000;

// A disconnect report for `download::connection_lost`: a link token the transport reported lost,
// a report without a token, or the core's own shut-down.
struct LinkLossReport {
  enum class Form : std::uint8_t { Token, NoToken, ShutDown };
  Form form = Form::NoToken;
  std::uint64_t token = 0;

  static LinkLossReport link(std::uint64_t token) { return {Form::Token, token}; }
  static LinkLossReport no_token() { return {Form::NoToken, 0}; }
  static LinkLossReport shut_down() { return {Form::ShutDown, 0}; }
};

// The decimal text of a number: "0" for zero (also -0), otherwise the shortest text that reads
// back as the same value, without exponent, and without fraction for whole numbers.
std::string format_f64(double value);

namespace download {

// ---- Packet reassembly ---------------------------------------------------------------------------

struct Progressed {
  bool complete = false;
  bool operator==(const Progressed&) const = default;
};
struct Duplicate {
  bool operator==(const Duplicate&) const = default;
};
// Progress, a duplicate packet (nothing changed), or an error text.
using ReassembleResult = std::variant<Progressed, Duplicate, std::string>;

// A data frame (sub-command 0x11) of a `file` reply; nothing for another sub-command or a
// truncated frame. The chunk's data points into `reply`.
std::optional<FileChunk> parse_chunk(const reply::File& reply);
std::optional<FileChunk> parse_chunk(const reply::File&& reply) = delete;  // the chunk would dangle

// Adds one chunk to the reassembly.
ReassembleResult reassemble(PacketReassembly& reassembly, const FileChunk& chunk);

// The packets joined in index order.
Bytes join(const PacketReassembly& reassembly);
// The same, taking the bytes out of the reassembly (no copy when the packets arrived in order);
// the reassembly is left empty.
Bytes take_joined(PacketReassembly& reassembly);

// `fileType` and codec code from a file name (VOICE_d.bin: "D", adpcm-dual).
std::pair<std::optional<std::string>, std::uint8_t> codec_from_file_name(std::string_view name);

// ---- Tracked download -----------------------------------------------------------------------------

// Stores a new tracked download built from `initial` (its id is replaced), with its waiter and
// optional progress listener; the previous session, if any, is dropped (its waiter closes). Sets
// the transfer-in-flight flag. Gives the new session id.
std::uint64_t open_session(ClientStateFields& state, DownloadSession initial, async::OneShotSender<DownloadOutcome> waiter,
                           SharedDownloadProgressListener progress_listener = nullptr);

// The DOWNLOAD_FILE request could not be written: fails the session with that id (`Transport`
// "failed to send DOWNLOAD_FILE: <text>") and removes it.
void fail_session(ClientStateFields& state, std::uint64_t session_id, std::string_view write_error);

// Clean-up guard of the waiting body: removes the session when it still carries the id.
void remove_session(ClientStateFields& state, std::uint64_t session_id);

// Fails an active session (empty when it is no longer active).
DownloadOutputs take_result(DownloadSession& session, DownloadFailure failure);

// Completes the session when the ring has sent everything (see download.cpp).
DownloadOutputs complete(DownloadSession& session);

// Delivers outputs: progress as a deferred call in queue order with the events, the outcome to
// the waiter.
void finish_waiters(ClientStateFields& state, DownloadOutputs outputs);

// The timeout of a tracked download at `now_ms` once its overall or idle deadline has passed; the
// one that passed first names it ("download timed out (<limit>ms)", "download idle timeout
// (<idle time>ms)"). Nothing while neither has passed.
std::optional<DownloadFailure> passed_deadline(const DownloadSession& session, double now_ms);

// Waits until `waiter` holds the outcome of tracked download `session_id`, failing the session
// with its timeout (`passed_deadline`) when a deadline passes first. Takes the lock itself;
// `waiter` must outlive the wait.
asio::awaitable<void> await_outcome(std::shared_ptr<ClientState> state, std::shared_ptr<RuntimeContextSource> ctx,
                                    std::uint64_t session_id, async::OneShotReceiver<DownloadOutcome>& waiter);

// The whole handling of one `file` reply: the lower-layer steps, the release check and the
// tracked-download step. Gives whether the idle watch must be re-armed once the lock is released.
bool handle_file_reply(ClientStateFields& state, const reply::File& reply, std::uint64_t now_ms);

// ---- Lower-layer download and its idle watch ----------------------------------------------------

// Claims the lower-layer mode (ClientState::begin_download), then arms the idle watch. Takes the
// lock itself.
RingResult<void> begin_download(const std::shared_ptr<ClientState>& state, const std::shared_ptr<RuntimeContextSource>& ctx,
                                LowerDownloadMode mode, std::uint64_t idle_release_ms = kDefaultDownloadIdleReleaseMs);

// Cancels the running idle watch and starts a new one, while the client is busy with a download.
// Takes the lock itself; nothing with an idle time of 0.
void arm_idle_watch(const std::shared_ptr<ClientState>& state, const std::shared_ptr<RuntimeContextSource>& ctx,
                    std::uint64_t idle_ms);

// The task that `arm_idle_watch` spawns: releases the lower-layer state after `idle_ms` unless
// cancelled or overtaken by a newer watch.
asio::awaitable<void> idle_watch(std::shared_ptr<RuntimeContextSource> ctx, std::uint64_t idle_ms, std::uint64_t generation,
                                 std::shared_ptr<IdleWatchHandle> handle, std::shared_ptr<ClientState> state);

// Cancels the running idle watch (locked state).
void cancel_idle_watch(ClientStateFields& state);

// ---- Link loss ----------------------------------------------------------------------------------

// The link is gone: a stale report is only logged; otherwise the recording marker (when asked),
// the link generation, the audio stream, downloads, the idle watch, the connection state, every
// pending command, the file-list session and the handshake flag are reset.
void connection_lost(ClientStateFields& state, std::atomic<std::uint64_t>& recording_marker, LinkLossReport report,
                     bool clear_marker);

}  // namespace download
}  // namespace ring
