#include "ring-core/src/voice/peak_limiter.h"

#include <algorithm>
#include <bit>
#include <cmath>

// Which samples can set the gain.
//
// Write r_p = ceiling / |x_p| for a loud sample at line position j_p, d_p = r_p - g, and
// f_p = g + d_p / j_p, every operation rounded exactly as the plain formula rounds it. Rounded
// subtraction, division and addition are monotonic, so:
//   (a) if d_p <= 0 and an earlier loud sample q has r_q <= r_p, then f_q <= f_p
//       (a numerator no larger, over a smaller divisor);
//   (b) if d_p > 0 and a later loud sample s has r_s <= r_p, then f_s <= f_p
//       (a non-negative numerator over a larger divisor, then a numerator no larger).
// A loud sample that is neither a running minimum from the front (records_) nor a minimum
// towards the back (minima_) is beaten by (a) or (b), so only those two lists can give the
// smallest f. Within them:
//   - records_ ratios fall from the front; those with d > 0 are beaten by (b), the others (a
//     tail, found by bisection) are candidates;
//   - minima_ ratios rise; the first one is the last record, and the others with d <= 0 are
//     beaten by it through (a), so only the tail with d > 0 (found by bisection) is left.
// Both tails are walked in ranges (of 256, then 16 entries) with a lower bound per range
// (monotonicity again), and ranges that cannot beat the best value so far are skipped. The
// minimum of a set of doubles does not depend on the order, so the gain is the same, bit for
// bit, as the one found by evaluating every sample of the line.
//
// Each sample enters and leaves each list once: records_ grows at the back when a new sample
// is below all, and at the front when the oldest loud sample leaves (the records between the
// next loud sample and the old second record are found through next_smaller_).

namespace ring::voice {

PeakLimiter::PeakLimiter(std::size_t lookahead, double ceiling, double release_coefficient)
    : capacity_(lookahead + 1),
      mask_(std::bit_ceil(capacity_) - 1),
      ceiling_(ceiling),
      release_coefficient_(release_coefficient),
      line_(mask_ + 1, 0.0),
      ratio_(mask_ + 1, 0.0),
      next_smaller_(mask_ + 1, kNone),
      loud_(mask_ + 1),
      records_(mask_ + 1),
      minima_(mask_ + 1) {}

bool PeakLimiter::push(double v, double& out) {
  const std::uint64_t position = back_++;
  const std::size_t s = slot(position);
  line_[s] = v;
  if (std::fabs(v) > ceiling_) {
    const double r = ceiling_ / std::fabs(v);
    ratio_[s] = r;
    next_smaller_[s] = kNone;
    while (!minima_.empty() && ratio(minima_.back()) > r) {
      next_smaller_[slot(minima_.back())] = position;
      minima_.pop_back();
    }
    minima_.push_back(position);
    loud_.push_back(position);
    if (records_.empty() || r < ratio(records_.back())) records_.push_back(position);
  }
  if (held() < capacity_) return false;
  out = release_front();
  return true;
}

bool PeakLimiter::drain_one(double& out) {
  if (held() == 0) return false;
  out = release_front();
  return true;
}

namespace {

// Calls consider(i) (which lowers best) for i in [begin, end), skipping every range of
// kBlock^level entries whose lower bound(first, last) cannot beat the best value so far.
template <class Bound, class Consider>
void scan_ranges(std::size_t begin, std::size_t end, const double& best, const Bound& bound, const Consider& consider,
                 int level = 2) {
  constexpr std::size_t kBlock = 16;
  if (level == 0) {
    for (std::size_t i = begin; i < end; ++i) consider(i);
    return;
  }
  const std::size_t span = level == 2 ? kBlock * kBlock : kBlock;
  for (std::size_t first = begin; first < end; first += span) {
    const std::size_t stop = std::min(first + span, end);
    if (!(bound(first, stop - 1) < best)) continue;
    scan_ranges(first, stop, best, bound, consider, level - 1);
  }
}

}  // namespace

double PeakLimiter::next_gain() {
  const double g = gain_;
  const double release = 1.0 - (1.0 - g) * release_coefficient_;
  double best = release;
  std::uint64_t winner = kNone;
  if (records_.empty()) {
    hint_ = winner;
    return best;
  }

  auto consider = [&](std::uint64_t p) {
    const double j = static_cast<double>(p - front_ + 1);
    const double v = g + (ratio(p) - g) / j;
    if (v < best) {
      best = v;
      winner = p;
    }
  };
  // The sample that set the gain last time usually sets it again, which makes the bounds
  // below bite early; then the last record, which is also the first minimum.
  if (hint_ != kNone && hint_ >= front_ && std::fabs(line_[slot(hint_)]) > ceiling_) consider(hint_);
  consider(records_.back());

  // Records with d <= 0 (ratios fall along the list), all but the last.
  const std::size_t last_record = records_.size() - 1;
  std::size_t low = 0;
  std::size_t high = last_record;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (ratio(records_[mid]) - g <= 0.0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // In a range, d is smallest (<= 0) at its last record and the divisor smallest at its first.
  scan_ranges(low, last_record, best, [&](std::size_t first, std::size_t last) {
    return g + (ratio(records_[last]) - g) / static_cast<double>(records_[first] - front_ + 1);
  }, [&](std::size_t i) { consider(records_[i]); });

  // Minima with d > 0 (ratios rise along the list), after the first.
  low = 1;
  high = minima_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (ratio(minima_[mid]) - g > 0.0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // In a range, d is smallest (> 0) at its first minimum and the divisor largest at its last.
  scan_ranges(low, minima_.size(), best, [&](std::size_t first, std::size_t last) {
    return g + (ratio(minima_[first]) - g) / static_cast<double>(minima_[last] - front_ + 1);
  }, [&](std::size_t i) { consider(minima_[i]); });
  hint_ = winner;
  return best;
}

double PeakLimiter::release_front() {
  gain_ = next_gain();
  lowest_gain_ = std::min(lowest_gain_, gain_);
  const std::uint64_t position = front_++;
  const double v = line_[slot(position)];
  if (!minima_.empty() && minima_.front() == position) minima_.pop_front();
  if (!loud_.empty() && loud_.front() == position) {
    loud_.pop_front();
    // The oldest loud sample is always the first record. The next loud sample starts the
    // running minima again: the records from it up to the old second record go in front.
    records_.pop_front();
    if (!loud_.empty()) {
      const std::uint64_t stop = records_.empty() ? kNone : records_.front();
      std::size_t count = 0;
      for (std::uint64_t p = loud_.front(); p != stop; p = next_smaller_[slot(p)]) ++count;
      records_.open_front(count);
      std::size_t i = 0;
      for (std::uint64_t p = loud_.front(); p != stop; p = next_smaller_[slot(p)]) records_.set(i++, p);
    }
  }
  return v * gain_;
}

}  // namespace ring::voice
