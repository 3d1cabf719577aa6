/*
 * Repairs short clipped runs in interleaved PCM while keeping frames in stream order. Each channel
 * state holds its last good sample and the open run of clipped frame indices. Each queued frame
 * holds a count of the open runs covering it, and drain_resolved_frames releases frames from the
 * front only while those counts are zero. push_frames and push_frame pass frames straight through
 * while nothing is queued. A clipped sample opens a run, which close_run settles at the next good
 * sample, or which is dropped unrepaired once it reaches nine samples; release_all settles every
 * run unrepaired.
 */
#include "ring-core/src/voice/declipper.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace ring::voice {

InterleavedPcmDeclipper::InterleavedPcmDeclipper(std::uint32_t channels) : channels_(channels), states_(channels) {
  // A run is abandoned as soon as it holds kLongestRepairedRun + 1 indices, so this capacity is
  // never exceeded and the run never reallocates.
  for (ChannelState& state : states_) state.run.reserve(kLongestRepairedRun + 1);
  pending_samples_.reserve(64 * static_cast<std::size_t>(channels));
  pending_unresolved_.reserve(64);
}

// samples must hold whole frames, since push_frame reads channels_ samples from wherever i stands.
void InterleavedPcmDeclipper::push_frames(std::span<const std::int16_t> samples,
                                          std::vector<std::int16_t>& released) {
  std::size_t i = 0;
  while (i < samples.size()) {
    if (pending_frames() == 0) {
      // Nothing waits, so no run is open: the frames up to the next clipped sample leave as
      // they are, and only the last of them matters for the channel states.
      std::size_t end = i;
      while (end < samples.size() && !clipped(samples[end])) ++end;
      // Example with two channels: a clipped sample at offset 5 from i gives end 5, cut to 4, so
      // two frames leave here and the frame holding the clipped sample goes through push_frame; a
      // clipped first frame leaves end equal to i and copies nothing.
      end -= (end - i) % channels_;  // whole frames only
      if (end > i) {
        released.insert(released.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                        samples.begin() + static_cast<std::ptrdiff_t>(end));
        // The last frame alone suffices, because mark_good overwrites last_good and clears anchor
        // and abandoned exactly as the earlier unclipped frames would.
        for (std::uint32_t ch = 0; ch < channels_; ++ch) states_[ch].mark_good(samples[end - channels_ + ch]);
        const std::size_t frames = (end - i) / channels_;
        front_index_ += frames;
        next_index_ += frames;
        i = end;
        continue;
      }
    }
    push_frame(samples.data() + i, released);
    i += channels_;
  }
}

void InterleavedPcmDeclipper::push_frame(const std::int16_t* frame, std::vector<std::int16_t>& released) {
  if (pending_frames() == 0) {
    // Nothing is waiting, so no run is open: a frame without a clipped sample leaves at once.
    bool any_clipped = false;
    for (std::uint32_t ch = 0; ch < channels_; ++ch) any_clipped = any_clipped || clipped(frame[ch]);
    if (!any_clipped) {
      for (std::uint32_t ch = 0; ch < channels_; ++ch) states_[ch].mark_good(frame[ch]);
      released.insert(released.end(), frame, frame + channels_);
      ++front_index_;
      ++next_index_;
      return;
    }
  }

  // A frame whose clipped samples all belong to abandoned channels is still queued; its count
  // stays zero, so the drain below releases it once nothing ahead of it is held.
  const std::uint64_t index = next_index_++;
  pending_samples_.insert(pending_samples_.end(), frame, frame + channels_);
  pending_unresolved_.push_back(0);

  for (std::uint32_t ch = 0; ch < channels_; ++ch) {
    ChannelState& state = states_[ch];
    const std::int16_t s = frame[ch];
    if (clipped(s)) {
      if (state.abandoned) continue;
      // anchor stays empty when the channel has had no good sample yet, and close_run then leaves
      // the run unrepaired.
      if (state.run.empty()) state.anchor = state.last_good;
      state.run.push_back(index);
      pending_unresolved(index) += 1;
      // At nine clipped samples in a row the run is released unrepaired, its frames stop waiting
      // for it, and the channel skips clipped samples until its next good one.
      if (state.run.size() == kLongestRepairedRun + 1) {
        for (const std::uint64_t i : state.run) pending_unresolved(i) -= 1;
        state.run.clear();
        state.anchor.reset();
        state.abandoned = true;
      }
      continue;
    }
    if (!state.abandoned && !state.run.empty()) close_run(state, ch, s);
    state.mark_good(s);
  }
  drain_resolved_frames(released);
}

void InterleavedPcmDeclipper::close_run(ChannelState& state, std::uint32_t ch, std::optional<std::int16_t> next_good) {
  const std::size_t length = state.run.size();
  // Linear interpolation over length + 1 steps: anchor 1000, next good 2000 and three clipped
  // samples give 1250, 1500 and 1750.
  for (std::size_t k = 1; k <= length; ++k) {
    const std::uint64_t index = state.run[k - 1];
    if (next_good && state.anchor) {
      const double a = *state.anchor;
      const double value = a + (static_cast<double>(*next_good) - a) *
                                   (static_cast<double>(k) / static_cast<double>(length + 1));
      const double repaired = std::clamp(std::round(value), -32768.0, 32767.0);
      pending_frame(index)[ch] = static_cast<std::int16_t>(repaired);
      ++repaired_;
    }
    pending_unresolved(index) -= 1;
  }
  state.run.clear();
}

void InterleavedPcmDeclipper::drain_resolved_frames(std::vector<std::int16_t>& released) {
  const std::size_t total = pending_unresolved_.size();
  std::size_t i = pending_offset_;
  while (i < total && pending_unresolved_[i] == 0) ++i;
  // A held front frame blocks everything behind it, even frames already resolved, so release stays
  // in stream order.
  if (i == pending_offset_) return;
  released.insert(released.end(), pending_samples_.begin() + static_cast<std::ptrdiff_t>(pending_offset_ * channels_),
                  pending_samples_.begin() + static_cast<std::ptrdiff_t>(i * channels_));
  front_index_ += i - pending_offset_;
  pending_offset_ = i;
  // A fully drained queue is reset; otherwise the released prefix is erased only once it reaches
  // 1024 frames, so the erase cost is not paid on every call.
  if (pending_offset_ == total) {
    pending_samples_.clear();
    pending_unresolved_.clear();
    pending_offset_ = 0;
  } else if (pending_offset_ >= 1024) {
    pending_samples_.erase(pending_samples_.begin(),
                           pending_samples_.begin() + static_cast<std::ptrdiff_t>(pending_offset_ * channels_));
    pending_unresolved_.erase(pending_unresolved_.begin(),
                              pending_unresolved_.begin() + static_cast<std::ptrdiff_t>(pending_offset_));
    pending_offset_ = 0;
  }
}

void InterleavedPcmDeclipper::release_all(std::vector<std::int16_t>& released) {
  for (std::uint32_t ch = 0; ch < channels_; ++ch) {
    ChannelState& state = states_[ch];
    // With nullopt, close_run repairs nothing and only frees the run's frames; last_good is kept.
    close_run(state, ch, std::nullopt);
    state.anchor.reset();
    state.abandoned = false;
  }
  // Every count is zero after the loop, so this releases the whole queue.
  drain_resolved_frames(released);
}

}  // namespace ring::voice
