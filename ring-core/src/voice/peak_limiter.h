// Look-ahead peak limiter of one enhancer channel.
//
// Every sample waits in a delay line of `lookahead` samples. When a sample leaves, the gain is
// the smallest of the release step (1 - (1 - g) * release) and, for every sample x_j of the
// delay line above the ceiling (j = 1 for the oldest), the linear approach
// g + (ceiling / |x_j| - g) / j that reaches ceiling / |x_j| by the time x_j leaves.
//
// Only a few samples of the line can give that smallest value, and this class looks only at
// those (see peak_limiter.cpp), so a sample costs about the same however long the look-ahead.
// The result is the same, bit for bit, as scanning the whole line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ring::voice {

class PeakLimiter {
 public:
  PeakLimiter(std::size_t lookahead, double ceiling, double release_coefficient);

  // Appends v; when the line then holds more than the look-ahead, releases its oldest sample
  // times the new gain into `out` and returns true.
  bool push(double v, double& out);

  // Releases the oldest sample of the line (end of stream); false when the line is empty.
  bool drain_one(double& out);

  std::size_t held() const { return static_cast<std::size_t>(back_ - front_); }
  double gain() const { return gain_; }
  double lowest_gain() const { return lowest_gain_; }
  // Heap bytes held by the delay line and the queues.
  std::size_t native_bytes() const {
    return (line_.capacity() + ratio_.capacity()) * sizeof(double) +
           next_smaller_.capacity() * sizeof(std::uint64_t) + loud_.native_bytes() + records_.native_bytes() +
           minima_.native_bytes();
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  // A double-ended queue of sample positions in a power-of-two ring.
  class PositionQueue {
   public:
    explicit PositionQueue(std::size_t size) : ring_(size, 0), mask_(size - 1) {}
    std::size_t size() const { return size_; }
    std::size_t native_bytes() const { return ring_.capacity() * sizeof(std::uint64_t); }
    bool empty() const { return size_ == 0; }
    std::uint64_t operator[](std::size_t i) const { return ring_[(head_ + i) & mask_]; }
    std::uint64_t front() const { return ring_[head_]; }
    std::uint64_t back() const { return ring_[(head_ + size_ - 1) & mask_]; }
    void push_back(std::uint64_t p) { ring_[(head_ + size_++) & mask_] = p; }
    void push_front(std::uint64_t p) {
      head_ = (head_ + mask_) & mask_;
      ring_[head_] = p;
      ++size_;
    }
    void set(std::size_t i, std::uint64_t p) { ring_[(head_ + i) & mask_] = p; }
    // Opens n places at the front, to be filled with set(0 .. n-1).
    void open_front(std::size_t n) {
      head_ = (head_ + (mask_ + 1) - n) & mask_;
      size_ += n;
    }
    void pop_back() { --size_; }
    void pop_front() {
      head_ = (head_ + 1) & mask_;
      --size_;
    }

   private:
    std::vector<std::uint64_t> ring_;
    std::size_t mask_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  std::size_t slot(std::uint64_t position) const { return static_cast<std::size_t>(position) & mask_; }
  double ratio(std::uint64_t position) const { return ratio_[slot(position)]; }
  double next_gain();
  double release_front();

  std::size_t capacity_;  // look-ahead + 1: the line never holds more
  std::size_t mask_;      // the rings have a power-of-two size >= capacity_
  double ceiling_;
  double release_coefficient_;
  double gain_ = 1.0;
  double lowest_gain_ = 1.0;
  std::uint64_t hint_ = kNone;  // the loud sample that set the gain last, if any

  // The delay line: absolute sample positions [front_, back_).
  std::vector<double> line_;
  std::uint64_t front_ = 0;
  std::uint64_t back_ = 0;

  // For samples above the ceiling ("loud"): ceiling / |x|, and the position of the first later
  // loud sample with a strictly smaller ratio (kNone while there is none).
  std::vector<double> ratio_;
  std::vector<std::uint64_t> next_smaller_;

  // Positions of the loud samples, oldest first.
  PositionQueue loud_;
  // Loud samples whose ratio is below that of every earlier loud sample of the line (the
  // running minima from the front; ratios strictly fall). The first is the oldest loud sample.
  PositionQueue records_;
  // Loud samples whose ratio is no greater than that of any later one (ratios never fall). The
  // first is the last of records_.
  PositionQueue minima_;
};

}  // namespace ring::voice
