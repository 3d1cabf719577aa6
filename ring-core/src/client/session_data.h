// Session data of downloads, file lists and live audio that the client state keeps because it
// changes under the same lock. The steps that work on them live in download.h, file_list.h and
// audio_stream.h; everything here is plain data (plus the small reorder-buffer configuration).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ring-core/src/async/oneshot.h"
#include "ring-core/src/async/watch.h"
#include "ring-core/src/protocol/adpcm.h"
#include "ring-core/src/protocol/audio_file.h"
#include "ring-core/src/protocol/errors.h"
#include "ring-core/src/protocol/response.h"

namespace ring {

// ---- Downloads ----------------------------------------------------------------------------------

// One file being put together from its packets. The bytes of every packet live in one arena in
// arrival order; a slot per packet index gives its place there, so that the packets join in index
// order and a file that arrived in order is handed over without a copy. Slots of indexes up to
// `dense_limit` sit in a vector indexed by packet index (no per-packet allocation, no tree walk);
// the limit is bounded by the declared size, so a ring that declares billions of packets cannot
// make the client reserve memory for them: the indexes above it go to an ordered map.
struct PacketReassembly {
  struct Slot {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool present = false;
  };
  std::vector<Slot> dense;                // slot of index i at dense[i - 1]
  std::map<std::uint32_t, Slot> sparse;   // indexes above dense_limit
  std::uint32_t dense_limit = 0;
  std::uint64_t held = 0;                 // packets held
  std::uint32_t max_index = 0;            // the largest index held
  Bytes arena;
  bool arena_in_order = true;  // the arena holds the packets in ascending index order
  std::uint64_t byte_count = 0;
  std::uint32_t declared_total_packets = 0;
  std::uint32_t declared_total_bytes = 0;
  bool totals_known = false;

  std::uint64_t packet_count() const { return held; }
  std::span<const std::uint8_t> packet(const Slot& slot) const {
    return std::span<const std::uint8_t>(arena).subspan(slot.offset, slot.length);
  }
  // The slot of a packet index, or nothing when that packet is not held.
  const Slot* find(std::uint32_t index) const {
    if (index != 0 && index <= dense_limit) {
      return index <= dense.size() && dense[index - 1].present ? &dense[index - 1] : nullptr;
    }
    auto it = sparse.find(index);
    return it == sparse.end() ? nullptr : &it->second;
  }
  // Calls f(index, bytes) for every packet held, in index order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < dense.size(); ++i) {
      if (dense[i].present) f(static_cast<std::uint32_t>(i + 1), packet(dense[i]));
    }
    for (const auto& [index, slot] : sparse) f(index, packet(slot));
  }
};

// One data packet of a download as the ring sent it. `data` points into the reply it was read
// from, which must outlive the chunk.
struct FileChunk {
  std::uint32_t total_bytes = 0;
  std::uint32_t total_packets = 0;
  std::uint32_t packet_index = 0;  // counted from 1
  std::span<const std::uint8_t> data;
  bool last = false;  // total_packets != 0 and packet_index == total_packets
};

struct DownloadProgress {
  std::uint64_t received = 0;  // packets held
  std::uint64_t total = 0;     // declared total packets
  double percent = 0.0;
  bool operator==(const DownloadProgress&) const = default;
};

// A whole downloaded file.
struct DownloadedFile {
  DownloadProgress progress;  // received == total == packets held, percent 100
  std::string name;
  Bytes data;
  std::optional<std::string> file_type;  // from the file name, upper-cased
  bool suspicious = false;               // never set by the tracked download
  std::uint8_t codec = audio_file::kUnknownCodec;

  audio_file::RecordedFile to_recorded() && {
    return audio_file::RecordedFile{std::move(name), std::move(data), std::move(file_type), suspicious, codec};
  }
  bool operator==(const DownloadedFile&) const = default;
};

struct DownloadFailure {
  RingErrorKind kind = RingErrorKind::DataIntegrity;
  std::string message;
  std::optional<Bytes> raw;             // the frame from byte 3 on
  std::optional<std::uint8_t> status;   // the status byte the ring reported
  bool operator==(const DownloadFailure&) const = default;
};

// What one step of a tracked download produces.
namespace download_output {
struct SendFrame {
  Bytes frame;
  bool operator==(const SendFrame&) const = default;
};
struct Progress {
  DownloadProgress progress;
  bool operator==(const Progress&) const = default;
};
struct Completed {
  DownloadedFile file;
  bool operator==(const Completed&) const = default;
};
struct Failed {
  DownloadFailure failure;
  bool operator==(const Failed&) const = default;
};
}  // namespace download_output

using DownloadOutput = std::variant<download_output::SendFrame, download_output::Progress,
                                    download_output::Completed, download_output::Failed>;
using DownloadOutputs = std::vector<DownloadOutput>;

using DownloadOutcome = RingResult<DownloadedFile>;
using DownloadProgressListener = std::function<void(DownloadProgress)>;
using SharedDownloadProgressListener = std::shared_ptr<const DownloadProgressListener>;

enum class DownloadSessionState : std::uint8_t { Active, Completed, Failed };

// The tracked download (at most one per client).
struct DownloadSession {
  std::uint64_t id = 0;
  std::string name;  // the file name that was requested
  std::optional<double> overall_deadline_ms;
  std::optional<double> idle_deadline_ms;
  double idle_ms = 120000.0;
  PacketReassembly reassembly;
  double last_percent = -1.0;
  double start_ms = 0.0;
  double last_activity_ms = 0.0;
  bool last_packet_seen = false;
  bool device_ended = false;
  DownloadSessionState state = DownloadSessionState::Active;
  std::optional<async::OneShotSender<DownloadOutcome>> waiter;
  SharedDownloadProgressListener progress_listener;

  bool active() const { return state == DownloadSessionState::Active; }
};

// The cancel handle of a running idle watch: a cancelled flag and the wake-up of its sleep. The
// state keeps one, the watch task holds another reference.
class IdleWatchHandle {
 public:
  IdleWatchHandle() : signal_(async::cancel_signal().first) {}
  // Sets the flag and wakes the sleeping watch. Safe from any thread.
  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    signal_.raise();
  }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The wake-up the watch task waits on.
  async::CancelToken token() const { return signal_.token(); }

 private:
  std::atomic<bool> cancelled_{false};
  async::CancelSignal signal_;
};

enum class LowerDownloadMode : std::uint8_t { None, SingleFile, AllFiles };

// The lower-layer download state claimed by the plain download methods.
struct LowerDownloadState {
  LowerDownloadMode mode = LowerDownloadMode::None;
  bool transfer_in_flight = false;  // the ring streams data of the tracked download
  bool error_reported = false;      // one `error` event per claim
  std::optional<PacketReassembly> reassembly;
  std::uint64_t idle_generation = 0;
  std::shared_ptr<IdleWatchHandle> idle_watch;  // the running idle watch
};

// ---- File list ----------------------------------------------------------------------------------

using FileListOutcome = RingResult<std::vector<FileListItem>>;

// The one open file-list request.
struct FileListSession {
  std::uint64_t id = 0;
  std::optional<std::uint8_t> expect_seq;  // byte 1 of the request frame
  std::optional<async::OneShotSender<FileListOutcome>> waiter;
  // Keyed by (index, name): equal keys replace, and the map's order is the answer's order
  // (index ascending, then name bytes ascending).
  std::map<std::pair<std::uint32_t, std::string>, FileListItem> items;
  std::uint32_t largest_total = 0;
  // Bumped whenever an item is stored (restarts the caller's "no new entry" timer).
  std::optional<async::WatchSender<std::uint64_t>> notifier;
};

// ---- Live audio ---------------------------------------------------------------------------------

inline constexpr std::uint32_t kDefaultAudioMaxBuffered = 64;

// Puts numbered audio frames into sequence order (one per client state).
struct AudioReorderBuffer {
  std::optional<std::uint32_t> first_seq;  // configured first stream sequence number
  std::uint32_t max_buffered = kDefaultAudioMaxBuffered;
  std::optional<std::uint32_t> next;
  std::optional<std::uint32_t> anchor;
  std::uint64_t delivered_since_anchor = 0;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> skip_window;  // start, length
  bool stream_break = false;
  // Held frames by stream sequence number: each frame's reply bytes (the frame from byte 3 on),
  // its payload from byte 7 on.
  std::unordered_map<std::uint32_t, Bytes> pending;
  // Called at every restart at a frame from behind, full reset and gap skip.
  std::function<void()> notification;

  // Back to the start of a stream: keeps the configuration and the notification.
  void reset() {
    next = first_seq;
    anchor = first_seq;
    delivered_since_anchor = 0;
    skip_window.reset();
    stream_break = false;
    pending.clear();
  }
};

// The live audio stream's bookkeeping.
struct LiveAudioState {
  std::uint64_t recording_stream = 0;  // never 0 once a stream has started
  std::optional<std::uint8_t> channel_count;  // of the current stream: 1 or 2
  std::optional<double> last_frame_time_ms;
  bool finalised = false;            // stopRecording finalized the stream
  bool late_frame_reported = false;  // the finalized-notice flag
  std::optional<std::string> stop_outcome;  // what stopRecording left
  adpcm::DecoderState mono;
  adpcm::StereoState stereo;
  AudioReorderBuffer buffer;
  Bytes released;  // scratch: the bytes the buffer released for the current frame

  // Back to the initial values of a new stream, keeping the stream number and the buffer's
  // configuration (the buffer's notification is not called).
  void reset_keeping_stream() {
    channel_count.reset();
    last_frame_time_ms.reset();
    finalised = false;
    late_frame_reported = false;
    stop_outcome.reset();
    mono.reset();
    stereo.reset();
    buffer.reset();
  }
};

}  // namespace ring
