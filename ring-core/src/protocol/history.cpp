// History frames: a fixed header, skipped 2-byte entries, then typed items that override or add
// measurements of the header.
#include "ring-core/src/protocol/history.h"

#include "ring-core/src/protocol/byte_reader.h"

#include <algorithm>
#include <array>

namespace ring::history {
namespace {

using Span = std::span<const std::uint8_t>;

using bytes::u16le;
using bytes::u32le;
using bytes::u8;

// The values of one item. An item holds at most 255 payload bytes, so a fixed array suffices and
// decoding allocates nothing.
struct Values {
  std::array<std::uint32_t, 255> v{};
  std::size_t n = 0;
  void push(std::uint32_t x) { v[n++] = x; }
};

// payload = the L - 1 bytes after the type byte.
Values item_values(std::uint8_t type, std::size_t len, Span payload) {
  Values out;
  auto p = [&](std::size_t i) -> std::uint32_t { return i < payload.size() ? payload[i] : 0; };
  switch (type) {
    case 2: case 5: case 14:
      if (len >= 3) out.push(p(0) | (p(1) << 8));
      break;
    case 10: case 11: case 15:
      for (std::size_t i = 0; i < std::min<std::size_t>(len - 1, 2); ++i) out.push(p(i));
      break;
    case 9: {
      const std::size_t n = std::min<std::size_t>(len >= 2 ? (len - 2) / 2 : 0, p(0));
      for (std::size_t i = 0; i < n; ++i) out.push(p(1 + 2 * i) | (p(2 + 2 * i) << 8));
      break;
    }
    case 13: {
      const std::size_t n = std::min<std::size_t>((len - 1) / 2, 3);
      for (std::size_t i = 0; i < n; ++i) out.push(p(2 * i) | (p(2 * i + 1) << 8));
      break;
    }
    default:
      for (std::size_t i = 0; i < payload.size(); ++i) out.push(payload[i]);
      break;
  }
  return out;
}

void apply(HistoryRecord& r, std::uint8_t type, const Values& values) {
  if (values.n == 0) return;
  const std::uint32_t first = values.v[0];
  switch (type) {
    case 1: r.measure_type = static_cast<std::uint8_t>(first); break;
    case 2: r.steps = first; break;
    case 4: r.battery_level = static_cast<std::uint8_t>(first); break;
    case 9: r.temperature = static_cast<double>(first); break;
    case 15:
      r.blood_pressure_low = static_cast<std::uint8_t>(first);
      if (values.n >= 2) r.blood_pressure_high = static_cast<std::uint8_t>(values.v[1]);
      break;
    default: break;
  }
}

}  // namespace

HistoryRecord decode(std::span<const std::uint8_t> f) {
  HistoryRecord r;
  r.time = u32le(f, 12);
  if (const auto steps = u16le(f, 16); steps != 0) r.steps = steps;
  if (const auto hr = u8(f, 18); hr != 0) r.heart_rate = hr;
  if (const auto t = u16le(f, 22); t != 0) r.temperature = static_cast<double>(t);
  r.measure_type = u8(f, 26);
  r.raw.assign(f.begin(), f.end());

  const std::size_t area_start = 29 + 2 * static_cast<std::size_t>(u8(f, 28));
  if (f.size() <= kMinFrameLength || area_start >= f.size()) return r;

  const Span area = f.subspan(area_start);
  std::size_t pos = 0;
  std::size_t items = 0;
  while (pos < area.size()) {
    const std::size_t remaining = area.size() - pos;
    const std::size_t len = area[pos];
    if (len == 0 || len >= remaining) break;
    const std::uint8_t type = area[pos + 1];
    const Span payload = area.subspan(pos + 2, len - 1);
    // Items are applied in the order read, so applying each one at once gives the same record.
    apply(r, type, item_values(type, len, payload));
    if (++items == kMaxItems) break;
    pos += len + 1;
  }
  return r;
}

std::optional<HistoryRecord> decode_if_record(std::span<const std::uint8_t> frame) {
  if (frame.size() < kMinFrameLength) return std::nullopt;
  return decode(frame);
}

}  // namespace ring::history
