// Repair of short clipped runs in interleaved 16-bit PCM.
//
// A sample is clipped when |s| >= 32760. A run of 1 to 8 clipped samples of one channel between
// two good samples is replaced by the straight line between them; longer runs, and runs before
// the channel's first good sample, pass unchanged. Frames wait while a run covering them is
// open, and leave whole and in stream order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ring::voice {

class InterleavedPcmDeclipper {
 public:
  static constexpr std::size_t kLongestRepairedRun = 8;

  explicit InterleavedPcmDeclipper(std::uint32_t channels);

  // Appends one frame (channels samples) and moves every resolved frame to `released`.
  void push_frame(const std::int16_t* frame, std::vector<std::int16_t>& released);

  // Appends whole frames (a multiple of channels samples), as push_frame does one by one.
  void push_frames(std::span<const std::int16_t> samples, std::vector<std::int16_t>& released);

  // Frees every frame from the front of the queue that no open run holds.
  void drain_resolved_frames(std::vector<std::int16_t>& released);

  // End of stream: closes every open run unrepaired and releases every pending frame.
  void release_all(std::vector<std::int16_t>& released);

  std::uint64_t repaired_count() const { return repaired_; }
  std::size_t pending_frames() const { return static_cast<std::size_t>(next_index_ - front_index_); }
  // Heap bytes held by the pending frames and the open runs.
  std::size_t native_bytes() const {
    std::size_t bytes = states_.capacity() * sizeof(ChannelState) + pending_samples_.capacity() * sizeof(std::int16_t) +
                        pending_unresolved_.capacity() * sizeof(std::uint32_t);
    for (const auto& state : states_) bytes += state.run.capacity() * sizeof(std::uint64_t);
    return bytes;
  }

 private:
  struct ChannelState {
    std::optional<std::int16_t> last_good;
    std::vector<std::uint64_t> run;  // frame indices of the open clipped run
    std::optional<std::int16_t> anchor;
    bool abandoned = false;

    // A good sample: the channel is no longer abandoned, and the sample anchors the next run.
    void mark_good(std::int16_t sample) {
      abandoned = false;
      anchor.reset();
      last_good = sample;
    }
  };

  static bool clipped(std::int16_t s) { return s >= 32760 || s <= -32760; }
  std::int16_t* pending_frame(std::uint64_t index) {
    return pending_samples_.data() + (pending_offset_ + (index - front_index_)) * channels_;
  }
  std::uint32_t& pending_unresolved(std::uint64_t index) {
    return pending_unresolved_[pending_offset_ + (index - front_index_)];
  }
  void close_run(ChannelState& state, std::uint32_t ch, std::optional<std::int16_t> next_good);

  std::uint32_t channels_;
  std::vector<ChannelState> states_;
  // The pending frames: frame i of the queue is at pending_offset_ + i of these arrays.
  std::vector<std::int16_t> pending_samples_;
  std::vector<std::uint32_t> pending_unresolved_;
  std::size_t pending_offset_ = 0;
  std::uint64_t front_index_ = 0;
  std::uint64_t next_index_ = 0;
  std::uint64_t repaired_ = 0;
};

}  // namespace ring::voice
