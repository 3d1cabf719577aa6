// Session data of downloads, file lists and live audio that the client state keeps because it
// changes under the same lock. These are the fields the state itself reads (the download-busy
// test, the file-list session id, the recording stream number); the download, file-list and
// live-audio code extends them with the rest of their bookkeeping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ring-core/src/protocol/response.h"

namespace ring {

// One file being put together from its packets.
struct PacketReassembly {
  std::map<std::uint32_t, Bytes> packets;
  std::uint64_t byte_count = 0;
  std::uint32_t declared_total_packets = 0;
  std::uint32_t declared_total_bytes = 0;
  bool totals_known = false;
};

// The tracked download (at most one per client).
struct DownloadSession {
  std::uint64_t id = 0;
  std::string name;
};

enum class LowerDownloadMode : std::uint8_t { None, SingleFile, AllFiles };

// The lower-layer download state claimed by the plain download methods.
struct LowerDownloadState {
  LowerDownloadMode mode = LowerDownloadMode::None;
  bool transfer_in_flight = false;
  bool error_reported = false;
  std::optional<PacketReassembly> reassembly;
  std::uint64_t idle_generation = 0;
};

// The one open file-list request.
struct FileListSession {
  std::uint64_t id = 0;
  std::optional<std::uint8_t> expect_seq;
};

// The live audio stream's bookkeeping.
struct LiveAudioState {
  std::uint64_t recording_stream = 0;  // never 0 once a stream has started
  std::uint8_t channel_mode = 0;
  std::optional<double> last_frame_time_ms;
  bool finalised = false;
  bool late_frame_reported = false;

  // Back to the initial values of a new stream, keeping the stream number.
  void reset_keeping_stream() {
    const std::uint64_t stream = recording_stream;
    *this = LiveAudioState{};
    recording_stream = stream;
  }
};

}  // namespace ring
