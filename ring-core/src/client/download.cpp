/*
 * Reassembles files that the ring sends as numbered data packets, and keeps two layers of download
 * bookkeeping on the shared client state. The lower layer (LowerDownloadState) marks a transfer as
 * busy and, in SingleFile mode, reassembles only to report faults. It is released by a failure
 * status, an end frame, link loss or the idle watch that the runtime context runs. The tracked
 * layer (DownloadSession) belongs to one caller: dispatch passes each file reply to
 * handle_file_reply, tracked_step turns it into progress, completion or failure outputs,
 * finish_waiters delivers them, and await_outcome sleeps until the waiter fires or a deadline
 * passes. Session ids and idle generations let stale timers and late callers see that they were
 * replaced.
 */
#include "ring-core/src/client/download.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include "ring-core/src/async/race.h"
#include "ring-core/src/client/file_list.h"
#include "ring-core/src/client/runtime_context.h"

namespace ring {

namespace {

constexpr std::uint8_t kSubData = 0x11;
constexpr std::uint8_t kSubStatus = 0x1A;
constexpr std::uint8_t kSubEnd = 0x1D;

// Offsets in the reply bytes (the frame from byte 3 on) of a data frame.
constexpr std::size_t kChunkTotalBytes = 2;
constexpr std::size_t kChunkTotalPackets = 6;
constexpr std::size_t kChunkIndex = 10;
constexpr std::size_t kChunkLength = 14;
// The four header fields take bytes 2 to 17 in steps of 4, so a payload shorter than 18 bytes
// cannot hold a header, and parse_chunk rejects it.
constexpr std::size_t kChunkData = 18;

// The arena is reserved up to the declared size, but never more than this on the ring's word.
constexpr std::uint64_t kMaxArenaReserve = 64u << 20;
// Packet indexes up to max(kMinDenseSlots, declared bytes / kDenseBytesPerSlot) get a slot in a
// vector (16-byte slots: at most a quarter of the declared size, and never more than
// kMaxDenseSlots of them, whatever the ring declares); the others go to the ordered map.
constexpr std::uint32_t kMinDenseSlots = 1u << 16;
// A declared size of 8 MiB gives 8388608 / 64 = 131072 dense slots. Anything up to 4 MiB stays at
// 65536, and the result is also capped by the declared packet count.
constexpr std::uint32_t kMaxDenseSlots = 1u << 20;
constexpr std::uint32_t kDenseBytesPerSlot = 64;

// Little-endian: b[at] is the lowest byte. The caller must make sure at+3 is in range, and
// parse_chunk checks the size before reading.
std::uint32_t u32le(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Unicode upper-casing (full mapping, root locale); the text unchanged when it is not UTF-8.
std::string unicode_upper(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  // This first call only measures: with no buffer, ICU reports the UTF-16 length and sets
  // U_BUFFER_OVERFLOW_ERROR, which is expected here. Ill-formed UTF-8 gives a real error, and the
  // text is returned unchanged.
  u_strFromUTF8(nullptr, 0, &len16, text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string wide(static_cast<std::size_t>(len16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), len16, nullptr, text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full case mapping can lengthen text, so the buffer is three times the input plus one. If
  // u_strToUpper still fails, the original text is returned.
  std::u16string upper(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  // The empty locale string selects the root locale, so no language-specific casing rules apply.
  const std::int32_t up_len = u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()), wide.data(),
                                           static_cast<std::int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, upper.data(), up_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, upper.data(), up_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// True when the text is made only of Unicode white space (the set the file-list names are trimmed
// of: U+3000 and U+00A0 count as much as a blank). Bytes that are not valid UTF-8 are no space.
bool is_blank(std::string_view s) {
  // Lengths beyond int32 cannot be used as U8_NEXT's index, so such input counts as not blank.
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT advances i and gives a negative code point for an ill-formed sequence, which makes
    // the text count as not blank. An empty string never enters the loop and counts as blank.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Returns the lower layer to idle but leaves idle_generation and idle_watch alone; callers that
// must stop a running watch bump the generation or call cancel_idle_watch themselves.
void release_lower(LowerDownloadState& lower) {
  lower.transfer_in_flight = false;
  lower.mode = LowerDownloadMode::None;
  lower.reassembly.reset();
  lower.error_reported = false;
}

// Having no reassembly at all counts as incomplete, so an idle timeout before the first chunk
// still reports an error.
bool lower_file_incomplete(const LowerDownloadState& lower) {
  if (!lower.reassembly) return true;
  const PacketReassembly& r = *lower.reassembly;
  return r.declared_total_packets == 0 || r.packet_count() != r.declared_total_packets ||
         r.byte_count != r.declared_total_bytes;
}

// floor(100 x part / whole) in integers: a floating-point quotient multiplied by 100 can land
// just below the whole number (29 of 50 packets would give 57).
std::uint64_t floor_percent(std::uint64_t part, std::uint64_t whole) {
  // Splitting into quotient and remainder keeps part*100 from overflowing: 29 of 50 gives 0*100 +
  // 2900/50 = 58. whole must not be zero, and percent_of checks that.
  return part / whole * 100 + part % whole * 100 / whole;
}

std::uint64_t percent_of(const PacketReassembly& r) {
  // A known packet total takes precedence over the byte total; with neither total known, progress
  // is 0.
  if (r.declared_total_packets != 0) return floor_percent(r.packet_count(), r.declared_total_packets);
  if (r.declared_total_bytes != 0) return floor_percent(r.byte_count, r.declared_total_bytes);
  return 0;
}

void set_idle_deadline(DownloadSession& session) {
  // An idle_ms of zero or less means there is no idle deadline. Otherwise the deadline is measured
  // from the latest recorded activity.
  if (session.idle_ms > 0.0) {
    session.idle_deadline_ms = session.last_activity_ms + session.idle_ms;
  } else {
    session.idle_deadline_ms.reset();
  }
}

// Milliseconds from now until `deadline_ms`, rounded up, at least 0.
std::uint64_t millis_until(double deadline_ms, double now_ms) {
  // Rounded up so that a sleep never ends just before the deadline. A past deadline or NaN gives
  // 0, and huge values are clamped to 9e15 before the integer conversion.
  const double left = std::ceil(deadline_ms - now_ms);
  if (!(left > 0.0)) return 0;
  if (left >= 9.0e15) return static_cast<std::uint64_t>(9.0e15);
  return static_cast<std::uint64_t>(left);
}

// The earlier of a tracked download's deadlines, if it has one.
std::optional<double> next_deadline(const DownloadSession& session) {
  std::optional<double> next = session.overall_deadline_ms;
  if (session.idle_deadline_ms && (!next || *session.idle_deadline_ms < *next)) next = session.idle_deadline_ms;
  return next;
}

DownloadFailure failure(RingErrorKind kind, std::string message) {
  DownloadFailure f;
  f.kind = kind;
  f.message = std::move(message);
  return f;
}

// The tracked-download step for one `file` reply of an existing session.
DownloadOutputs tracked_step(DownloadSession& session, const reply::File& reply, std::uint64_t now_ms) {
  // Activity is recorded for every reply, even on an ended session. Only data chunks, new or
  // duplicate, move the idle deadline on from it.
  session.last_activity_ms = static_cast<double>(now_ms);
  if (!session.active()) return {};
  DownloadOutputs outputs;
  switch (reply.sub) {
    case kSubData: {
      const std::optional<FileChunk> chunk = download::parse_chunk(reply);
      if (!chunk) {
        // A chunk that does not parse ends the session at once with a data-integrity failure; a
        // single packet is never retried.
        return download::take_result(
            session, failure(RingErrorKind::DataIntegrity, "file data chunk has invalid format or truncated payload"));
      }
      PacketReassembly& r = session.reassembly;
      download::ReassembleResult result = download::reassemble(r, *chunk);
      if (auto* error = std::get_if<std::string>(&result)) {
        return download::take_result(session, failure(RingErrorKind::DataIntegrity, std::move(*error)));
      }
      // An identical resend changes nothing and produces no progress output, but it still counts
      // as activity for the idle deadline.
      if (std::holds_alternative<download::Duplicate>(result)) {
        set_idle_deadline(session);
        return {};
      }
      // The overall limit is the base time plus one second per declared KiB, rounded up: 10240
      // declared bytes add 10000 ms. It is computed again on each new chunk, but the deadline is
      // only ever raised.
      const double limit =
          session.start_ms + kTrackedDownloadBaseMs +
          std::ceil(static_cast<double>(r.declared_total_bytes) * 1000.0 / 1024.0);
      if (!session.overall_deadline_ms || *session.overall_deadline_ms < limit) session.overall_deadline_ms = limit;
      // Progress outputs are capped at 99 and never drop below the last value sent; 100 only
      // appears in the completed file's progress.
      double percent = static_cast<double>(std::min<std::uint64_t>(percent_of(r), 99));
      percent = std::max(percent, session.last_percent);
      session.last_percent = percent;
      outputs.push_back(download_output::Progress{DownloadProgress{r.packet_count(), r.declared_total_packets, percent}});
      set_idle_deadline(session);
      // A chunk is last when its index equals the total, and it may arrive before earlier packets;
      // complete succeeds only once every packet and byte is held.
      if (chunk->last) session.last_packet_seen = true;
      for (DownloadOutput& o : download::complete(session)) outputs.push_back(std::move(o));
      return outputs;
    }
    case kSubStatus: {
      if (reply.payload.size() < 2) {
        return download::take_result(
            session, failure(RingErrorKind::ProtocolMismatch, "device reported unknown download status (truncated)"));
      }
      const std::uint8_t status = reply.payload[1];
      // Status 1 is ignored. 0 and 3 are device failures, and any other value is a protocol
      // mismatch; the raw payload is kept with the failure.
      if (status == 1) return {};
      DownloadFailure f = (status == 0 || status == 3)
                              ? failure(RingErrorKind::DeviceFailure,
                                        "device reported download failure (" + num(status) + ")")
                              : failure(RingErrorKind::ProtocolMismatch,
                                        "device reported unknown download status (" + num(status) + ")");
      f.status = status;
      f.raw = reply.payload;
      return download::take_result(session, std::move(f));
    }
    case kSubEnd:
      // The end frame only marks the session. Because device_ended allows no further waiting,
      // complete then either delivers the file or fails it as incomplete.
      session.device_ended = true;
      return download::complete(session);
    default:
      return {};
  }
}

}  // namespace

std::string format_f64(double value) {
  // Zero, including negative zero, prints as "0". Any other value is written in fixed notation
  // into the buffer, with to_string as the fallback if that fails.
  if (value == 0.0) return "0";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

// Claims the lower layer under the lock. It fails with StateConflict while download_busy() holds;
// otherwise it clears any earlier reassembly and error flag and sets the mode, leaving
// transfer_in_flight as it is.
RingResult<void> ClientState::begin_download(LowerDownloadMode mode) {
  ClientStateGuard g = lock();
  if (g->download_busy()) {
    g.release();
    return Err(RingError(RingErrorKind::StateConflict, "a download is already in progress"));
  }
  g->lower_download.reassembly.reset();
  g->lower_download.error_reported = false;
  g->lower_download.mode = mode;
  g.release();
  return ok_v;
}

namespace download {

// ---- Packet reassembly ---------------------------------------------------------------------------

std::optional<FileChunk> parse_chunk(const reply::File& reply) {
  if (reply.sub != kSubData) return std::nullopt;
  const Bytes& b = reply.payload;
  // The size checks come in this order so that every u32le read stays in bounds and the declared
  // length cannot run past the payload; size is at least 18 here, so the subtraction cannot
  // underflow. Bytes after the declared length are ignored.
  if (b.size() < kChunkData) return std::nullopt;
  const std::uint32_t length = u32le(b, kChunkLength);
  if (length > b.size() - kChunkData) return std::nullopt;
  FileChunk chunk;
  chunk.total_bytes = u32le(b, kChunkTotalBytes);
  chunk.total_packets = u32le(b, kChunkTotalPackets);
  chunk.packet_index = u32le(b, kChunkIndex);
  chunk.data = std::span<const std::uint8_t>(b).subspan(kChunkData, length);
  // Indexes start at 1, so a chunk is last when its index equals the total: packet 5 of 5.
  chunk.last = chunk.total_packets != 0 && chunk.packet_index == chunk.total_packets;
  return chunk;
}

ReassembleResult reassemble(PacketReassembly& r, const FileChunk& chunk) {
  // The string alternative is an error message. These checks run before the totals are learned, so
  // a bad first chunk leaves the reassembly untouched.
  if (chunk.total_packets == 0) return std::string("file data chunk is missing a valid total packet count");
  if (chunk.packet_index == 0 || chunk.packet_index > chunk.total_packets) {
    return "file packet index out of range: current=" + num(chunk.packet_index) + ", total=" + num(chunk.total_packets);
  }
  // The first accepted chunk fixes both totals, and every later chunk must repeat them exactly.
  if (r.totals_known) {
    if (chunk.total_packets != r.declared_total_packets) {
      return "file total packet count changed during download: expected=" + num(r.declared_total_packets) +
             ", actual=" + num(chunk.total_packets);
    }
    if (chunk.total_bytes != r.declared_total_bytes) {
      return "file total byte count changed during download: expected=" + num(r.declared_total_bytes) +
             ", actual=" + num(chunk.total_bytes);
    }
  } else {
    r.declared_total_packets = chunk.total_packets;
    r.declared_total_bytes = chunk.total_bytes;
    r.totals_known = true;
    // At most 64 MiB is reserved up front, whatever the ring declares; the arena can still grow
    // past that as packets are appended.
    if (r.arena.empty()) r.arena.reserve(std::min<std::uint64_t>(chunk.total_bytes, kMaxArenaReserve));
    // With 1000 packets and 8 MiB declared, this is min(1000, 1048576, max(65536, 131072)) = 1000,
    // so every index goes to the dense vector.
    r.dense_limit = std::min({chunk.total_packets, kMaxDenseSlots,
                              std::max<std::uint32_t>(kMinDenseSlots, chunk.total_bytes / kDenseBytesPerSlot)});
    r.dense.reserve(r.dense_limit);
  }
  // A repeated index is a harmless Duplicate only when its bytes are identical; different content
  // for the same index is an integrity error.
  if (const PacketReassembly::Slot* held = r.find(chunk.packet_index)) {
    const auto bytes = r.packet(*held);
    if (bytes.size() == chunk.data.size() && std::equal(bytes.begin(), bytes.end(), chunk.data.begin())) {
      return Duplicate{};
    }
    return "duplicate file packet content mismatch: packet=" + num(chunk.packet_index);
  }
  // Packets are appended to the arena in arrival order. The slot records the offset, which is the
  // arena size before the insert, and the length.
  const PacketReassembly::Slot slot{r.arena.size(), static_cast<std::uint32_t>(chunk.data.size()), true};
  if (chunk.packet_index <= r.dense_limit) {
    // The dense vector grows only as far as the highest index seen; join copies only slots marked
    // present.
    if (r.dense.size() < chunk.packet_index) r.dense.resize(chunk.packet_index);
    r.dense[chunk.packet_index - 1] = slot;
  } else {
    r.sparse.emplace(chunk.packet_index, slot);
  }
  ++r.held;
  // Any packet below the highest index seen so far clears arena_in_order, so join must gather by
  // index instead of returning the arena as it is.
  if (chunk.packet_index < r.max_index) r.arena_in_order = false;
  r.max_index = std::max(r.max_index, chunk.packet_index);
  r.arena.insert(r.arena.end(), chunk.data.begin(), chunk.data.end());
  r.byte_count += chunk.data.size();
  // The bytes are appended before this check, so an overflowing chunk is already held when the
  // error is returned; the caller then stops using this reassembly.
  if (r.byte_count > r.declared_total_bytes) return std::string("file download received more bytes than the declared size");
  if (r.packet_count() == r.declared_total_packets && r.byte_count != r.declared_total_bytes) {
    return std::string("all file packets received but total byte count does not match");
  }
  // Progressed tells whether both totals are now met exactly.
  return Progressed{r.byte_count == r.declared_total_bytes && r.packet_count() == r.declared_total_packets};
}

Bytes join(const PacketReassembly& r) {
  // When the packets arrived in order, the arena already is the file; this returns a copy, while
  // take_joined moves it out.
  if (r.arena_in_order) return r.arena;
  // The packets are scattered over the arena: gather them in index order, asking for the bytes of
  // the packets a few places ahead before they are needed, so that the copy does not wait on
  // memory one packet at a time (it matters once the file is larger than the caches).
  constexpr std::size_t kAhead = 16;
  Bytes out;
  out.reserve(r.arena.size());
  const std::uint8_t* arena = r.arena.data();
  const std::size_t n = r.dense.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The loop prefetches one address every 64 bytes of the packet 16 slots ahead; this is only a
    // hint and does not change the output.
    if (i + kAhead < n && r.dense[i + kAhead].present) {
      const PacketReassembly::Slot& ahead = r.dense[i + kAhead];
      for (std::uint32_t line = 0; line < ahead.length; line += 64) __builtin_prefetch(arena + ahead.offset + line);
    }
    const PacketReassembly::Slot& slot = r.dense[i];
    if (slot.present) out.insert(out.end(), arena + slot.offset, arena + slot.offset + slot.length);
  }
  // Sparse indexes are all above dense_limit and the map is ordered, so appending them after the
  // dense part keeps index order.
  for (const auto& [index, slot] : r.sparse) out.insert(out.end(), arena + slot.offset, arena + slot.offset + slot.length);
  return out;
}

Bytes take_joined(PacketReassembly& r) {
  Bytes out = r.arena_in_order ? std::move(r.arena) : join(r);
  // The reset leaves the reassembly empty with its totals unknown, so the moved-from arena is
  // never read again.
  r = PacketReassembly{};
  return out;
}

std::pair<std::optional<std::string>, std::uint8_t> codec_from_file_name(std::string_view name) {
  // The stem ends at the first dot and the suffix starts after the first underscore: "a_b.dat"
  // gives the suffix "b", upper-cased to "B", which maps to kAdpcmMono.
  const std::string_view stem = name.substr(0, name.find('.'));
  const std::size_t underscore = stem.find('_');
  if (underscore == std::string_view::npos) return {std::nullopt, audio_file::kUnknownCodec};
  const std::string_view suffix = stem.substr(underscore + 1);
  if (suffix.empty() || is_blank(suffix)) return {std::nullopt, audio_file::kUnknownCodec};
  std::string upper = unicode_upper(suffix);
  std::uint8_t codec = audio_file::kUnknownCodec;
  // Only a one-character suffix can select a codec. Longer suffixes still come back upper-cased as
  // the file type, with the unknown codec.
  if (upper.size() == 1) {
    switch (upper[0]) {
      case '8':
      case 'B':
      case 'C': codec = audio_file::kAdpcmMono; break;
      case 'D': codec = audio_file::kAdpcmDual; break;
      case '9': codec = audio_file::kOpus; break;
      default: break;
    }
  }
  return {std::move(upper), codec};
}

// ---- Tracked download -----------------------------------------------------------------------------

std::uint64_t open_session(ClientStateFields& state, DownloadSession initial, async::OneShotSender<DownloadOutcome> waiter,
                           SharedDownloadProgressListener progress_listener) {
  // Ids come from a pre-increment of session_counter, so each open gets a new id and ids from
  // earlier sessions never match.
  initial.id = ++state.session_counter;
  initial.waiter = std::move(waiter);
  initial.progress_listener = std::move(progress_listener);
  state.lower_download.transfer_in_flight = true;
  state.download.reset();  // a previous session's waiter closes without a value
  state.download = std::move(initial);
  return state.download->id;
}

void fail_session(ClientStateFields& state, std::uint64_t session_id, std::string_view write_error) {
  // Only the session that made the failed write is failed; if another session has replaced it,
  // nothing happens.
  if (!state.download || state.download->id != session_id) return;
  DownloadOutputs outputs = take_result(
      *state.download, failure(RingErrorKind::Transport, "failed to send DOWNLOAD_FILE: " + std::string(write_error)));
  finish_waiters(state, std::move(outputs));
  state.download.reset();
  // The request never reached the ring, so no transfer belongs to this session: the client is not
  // left busy until the idle watch (or, without one, until the link drops).
  state.lower_download.transfer_in_flight = false;
}

void remove_session(ClientStateFields& state, std::uint64_t session_id) {
  if (state.download && state.download->id == session_id) state.download.reset();
}

namespace {

// Ends an active session in its final state: no deadline runs any more and `last` is its one output.
DownloadOutputs end_session(DownloadSession& session, DownloadSessionState final_state, DownloadOutput last) {
  session.state = final_state;
  session.overall_deadline_ms.reset();
  session.idle_deadline_ms.reset();
  DownloadOutputs outputs;
  outputs.push_back(std::move(last));
  return outputs;
}

}  // namespace

DownloadOutputs take_result(DownloadSession& session, DownloadFailure f) {
  // Once a session has ended, later results are dropped, so its outputs end with one terminal
  // value.
  if (!session.active()) return {};
  return end_session(session, DownloadSessionState::Failed, download_output::Failed{std::move(f)});
}

DownloadOutputs complete(DownloadSession& session) {
  // Nothing completes before the last packet is seen or the device ends the transfer. Even then an
  // incomplete file just keeps waiting, unless device_ended is set.
  if (!session.active() || !(session.last_packet_seen || session.device_ended)) return {};
  PacketReassembly& r = session.reassembly;
  if (r.declared_total_packets != 0 && r.packet_count() == r.declared_total_packets &&
      r.byte_count == r.declared_total_bytes) {
    DownloadedFile file;
    const std::uint64_t held = r.packet_count();
    file.progress = DownloadProgress{held, held, 100.0};
    file.name = session.name;
    // The data is taken out of the reassembly, leaving it empty, and the name is parsed for file
    // type and codec only after the checks pass.
    file.data = take_joined(r);
    auto [file_type, codec] = codec_from_file_name(session.name);
    file.file_type = std::move(file_type);
    file.codec = codec;
    return end_session(session, DownloadSessionState::Completed, download_output::Completed{std::move(file)});
  }
  if (session.device_ended) {
    return take_result(session, failure(RingErrorKind::DataIntegrity,
                                        "device ended download but file is incomplete: packets=" +
                                            num(r.packet_count()) + "/" + num(r.declared_total_packets) +
                                            ", bytes=" + num(r.byte_count) + "/" + num(r.declared_total_bytes)));
  }
  return {};
}

std::optional<DownloadFailure> passed_deadline(const DownloadSession& s, double now_ms) {
  const bool total_passed = s.overall_deadline_ms && now_ms >= *s.overall_deadline_ms;
  const bool idle_passed = s.idle_deadline_ms && now_ms >= *s.idle_deadline_ms;
  // When both deadlines have passed, the overall timeout is reported unless the idle deadline came
  // first. The overall message shows the limit measured from the session start.
  if (total_passed && !(idle_passed && *s.idle_deadline_ms < *s.overall_deadline_ms)) {
    return failure(RingErrorKind::Timeout,
                   "download timed out (" + format_f64(*s.overall_deadline_ms - s.start_ms) + "ms)");
  }
  if (idle_passed) return failure(RingErrorKind::Timeout, "download idle timeout (" + format_f64(s.idle_ms) + "ms)");
  return std::nullopt;
}

asio::awaitable<void> await_outcome(std::shared_ptr<ClientState> state, std::shared_ptr<RuntimeContextSource> ctx,
                                    std::uint64_t session_id, async::OneShotReceiver<DownloadOutcome>& waiter) {
  // Each round sleeps until the nearer deadline, or for kDownloadRecheckMs when the session is
  // gone or has no deadline, then checks the deadlines under the lock.
  while (!waiter.ready()) {
    std::uint64_t sleep_ms = kDownloadRecheckMs;
    {
      ClientStateGuard g = state->lock();
      if (g->download && g->download->id == session_id) {
        if (std::optional<double> next = next_deadline(*g->download)) {
          sleep_ms = millis_until(*next, static_cast<double>(ctx->now()));
        }
      }
      g.release();
    }
    // The deadlines only move later, so a wake-up before they pass just sleeps again.
    const std::size_t winner = co_await async::race(waiter.wait(), ctx->sleep(sleep_ms));
    // Winner 0 means the outcome arrived during the wait; otherwise the sleep ended and the
    // deadlines are checked.
    if (winner == 0) break;
    ClientStateGuard g = state->lock();
    if (g->download && g->download->id == session_id) {
      DownloadSession& s = *g->download;
      DownloadOutputs outputs;
      if (std::optional<DownloadFailure> timed_out = passed_deadline(s, static_cast<double>(ctx->now()))) {
        // take_result does nothing on an ended session, so a download that already completed or
        // failed is not overwritten.
        outputs = take_result(s, std::move(*timed_out));
      }
      finish_waiters(*g, std::move(outputs));
    }
    g.release();
  }
}

void finish_waiters(ClientStateFields& state, DownloadOutputs outputs) {
  for (DownloadOutput& output : outputs) {
    // Without a session there is no listener or waiter left, so the remaining outputs are dropped.
    if (!state.download) return;
    DownloadSession& session = *state.download;
    std::visit(
        [&](auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, download_output::Progress>) {
            if (session.progress_listener) {
              // The callback is queued through queue_deferred with a copy of the progress and a
              // shared listener pointer, so neither depends on the session still existing.
              state.queue_deferred([listener = session.progress_listener, p = o.progress] { (*listener)(p); });
            }
          } else if constexpr (std::is_same_v<T, download_output::Completed>) {
            // exchange empties the waiter, so only the first Completed or Failed output reaches
            // it.
            if (auto waiter = std::exchange(session.waiter, std::nullopt)) waiter->send(std::move(o.file));
          } else if constexpr (std::is_same_v<T, download_output::Failed>) {
            if (auto waiter = std::exchange(session.waiter, std::nullopt)) {
              waiter->send(Err(RingError(o.failure.kind, std::move(o.failure.message))));
            }
          }
        },
        output);
  }
}

bool handle_file_reply(ClientStateFields& state, const reply::File& reply, std::uint64_t now_ms) {
  LowerDownloadState& lower = state.lower_download;
  switch (reply.sub) {
    case kSubData:
      // While a tracked session exists, any data frame marks the lower layer busy, even in no
      // mode.
      if (state.download) lower.transfer_in_flight = true;
      // The lower layer reassembles only in SingleFile mode, and it stops after its first error,
      // so it raises at most one Error event per download.
      if (lower.mode == LowerDownloadMode::SingleFile && !lower.error_reported) {
        const std::optional<FileChunk> chunk = parse_chunk(reply);
        if (!chunk) {
          lower.error_reported = true;
          state.emit(events::Error{"lower-layer file download received a truncated or invalid data chunk"});
        } else {
          if (!lower.reassembly) lower.reassembly.emplace();
          ReassembleResult result = reassemble(*lower.reassembly, *chunk);
          if (auto* error = std::get_if<std::string>(&result)) {
            lower.error_reported = true;
            state.emit(events::Error{"lower layer: " + *error});
          }
        }
      }
      break;
    case kSubStatus:
      // Status 0 or 3 frees the lower layer. A truncated status or any other value marks it busy,
      // but only while a tracked session exists.
      if (reply.payload.size() >= 2 && (reply.payload[1] == 0 || reply.payload[1] == 3)) {
        release_lower(lower);
      } else if (state.download) {
        lower.transfer_in_flight = true;
      }
      break;
    case kSubEnd:
      release_lower(lower);
      break;
    default:
      break;
  }
  // When nothing is left running, the idle generation is bumped and the watch cancelled, so a
  // timer that is already sleeping finds a stale generation and does nothing.
  if (!state.download && lower.mode == LowerDownloadMode::None && !lower.transfer_in_flight) {
    ++lower.idle_generation;
    cancel_idle_watch(state);
  }
  // The tracked session is stepped after the lower layer, and its outputs are delivered at once,
  // under the caller's lock.
  if (state.download) finish_waiters(state, tracked_step(*state.download, reply, now_ms));
  // Dispatch uses this value to decide whether to re-arm the idle watch after unlocking.
  return lower.mode != LowerDownloadMode::None || lower.transfer_in_flight;
}

// ---- Lower-layer download and its idle watch ----------------------------------------------------

void cancel_idle_watch(ClientStateFields& state) {
  if (std::shared_ptr<IdleWatchHandle> handle = std::move(state.lower_download.idle_watch)) {
    state.lower_download.idle_watch.reset();
    handle->cancel();
  }
}

RingResult<void> begin_download(const std::shared_ptr<ClientState>& state, const std::shared_ptr<RuntimeContextSource>& ctx,
                                LowerDownloadMode mode, std::uint64_t idle_release_ms) {
  // The claim and the watch take the lock separately; arm_idle_watch checks download_busy again,
  // so a download that ended in between arms no watch.
  RingResult<void> claimed = state->begin_download(mode);
  if (!claimed.ok()) return claimed;
  arm_idle_watch(state, ctx, idle_release_ms);
  return ok_v;
}

void arm_idle_watch(const std::shared_ptr<ClientState>& state, const std::shared_ptr<RuntimeContextSource>& ctx,
                    std::uint64_t idle_ms) {
  if (idle_ms == 0) return;
  auto handle = std::make_shared<IdleWatchHandle>();
  std::uint64_t generation = 0;
  {
    ClientStateGuard g = state->lock();
    // If nothing is busy, the new handle is dropped unused. Otherwise the old watch is cancelled,
    // and the new one gets a fresh generation before it is spawned outside the lock.
    if (!g->download_busy()) return;
    cancel_idle_watch(*g);
    generation = ++g->lower_download.idle_generation;
    g->lower_download.idle_watch = handle;
    g.release();
  }
  ctx->spawn(idle_watch(ctx, idle_ms, generation, std::move(handle), state));
}

asio::awaitable<void> idle_watch(std::shared_ptr<RuntimeContextSource> ctx, std::uint64_t idle_ms, std::uint64_t generation,
                                 std::shared_ptr<IdleWatchHandle> handle, std::shared_ptr<ClientState> state) {
  if (handle->cancelled()) co_return;
  co_await async::race(ctx->sleep(idle_ms), handle->token().wait());
  if (handle->cancelled()) co_return;
  ClientStateGuard g = state->lock();
  // After waking, the watch acts only if its generation is still current and a download is still
  // busy. A newer watch or a bump from activity makes it do nothing.
  if (g->lower_download.idle_generation != generation || !g->download_busy()) co_return;
  LowerDownloadState& lower = g->lower_download;
  lower.idle_watch.reset();
  // The error is raised only for an incomplete SingleFile download that has not already reported
  // one; the lower layer is released either way.
  if (lower.mode == LowerDownloadMode::SingleFile && !lower.error_reported && lower_file_incomplete(lower)) {
    g->emit(events::Error{"lower-layer file download idle timeout (" + num(idle_ms) + "ms), exclusive state released"});
  }
  release_lower(lower);
  g.release();
}

// ---- Link loss ----------------------------------------------------------------------------------

void connection_lost(ClientStateFields& state, std::atomic<std::uint64_t>& recording_marker, LinkLossReport report,
                     bool clear_marker) {
  switch (report.form) {
    case LinkLossReport::Form::Token:
      // A token report from a link other than the active one is logged as a warning and otherwise
      // ignored: no state is reset.
      if (state.active_link != report.token) {
        LogEntry entry;
        entry.level = LogLevel::Warn;
        entry.kind = LogEventKind::StateChange;
        entry.message = "event=stateChange discarded a disconnect callback from a stale link (reported=" +
                        num(report.token) +
                        ", current=" + (state.active_link ? num(*state.active_link) : std::string("none")) + ")";
        entry.args.push_back(entry.message);
        state.push_log(std::move(entry));
        return;
      }
      break;
    case LinkLossReport::Form::ShutDown:
      // ShutDown forgets the active link and then tears down like any other loss; NoToken tears
      // down without touching active_link.
      state.active_link.reset();
      break;
    case LinkLossReport::Form::NoToken:
      break;
  }
  if (clear_marker) recording_marker.store(0, std::memory_order_release);
  ++state.link_generation;
  state.reset_session();
  if (state.download) {
    // An active tracked download fails as Cancelled and its waiter is told; an ended one is simply
    // dropped.
    if (state.download->active()) {
      finish_waiters(state, take_result(*state.download,
                                        failure(RingErrorKind::Cancelled, "connection lost, download aborted")));
    }
    state.download.reset();
  }
  release_lower(state.lower_download);
  ++state.lower_download.idle_generation;
  cancel_idle_watch(state);
  // Outside a connect attempt the state becomes Disconnected. During an attempt, the link being
  // connected is recorded as dropped, so finish_connected turns a late success into a failure.
  if (!state.connect_attempt) {
    state.set_connection_state(ConnectionState::Disconnected);
  } else if (state.connecting_link) {
    state.dropped_link = state.connecting_link;
  }
  // The queue is moved out and cleared before the waiters are told, so each pending command
  // receives one Cancelled outcome.
  std::deque<PendingCommand> pending = std::move(state.pending);
  state.pending.clear();
  for (PendingCommand& command : pending) {
    command.waiter.send(Err(RingError(RingErrorKind::Cancelled, "connection lost")));
  }
  file_list::fail_session(state, RingError(RingErrorKind::Cancelled, "connection lost"));
  state.app_connected = false;
}

}  // namespace download
}  // namespace ring
