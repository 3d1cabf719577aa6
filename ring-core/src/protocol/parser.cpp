// The reply parser. Every rule reads the frame through the small readers below, which give 0 for
// a byte beyond the end, so a frame that passed its minimum length never reads out of bounds.
#include "ring-core/src/protocol/parser.h"

#include "ring-core/src/protocol/byte_reader.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>


namespace ring::parser {
namespace {

using Span = std::span<const std::uint8_t>;

// ---- Readers ------------------------------------------------------------------------------------

using bytes::i16le;
using bytes::i32le;
using bytes::u16be;
using bytes::u16le;
using bytes::u32le;
using bytes::u8;

// Bytes [from, to) clipped to the frame.
Span slice(Span f, std::size_t from, std::size_t to = SIZE_MAX) {
  // Clamps both ends into the frame so the subspan is always valid; for a 10-byte frame, slice(f,
  // 4, 14) yields bytes 4..9, and a `from` past the end yields an empty span.
  from = std::min(from, f.size());
  to = std::clamp(to, from, f.size());
  return f.subspan(from, to - from);
}

// An owned copy. Running out of memory here stops the process, like any other allocation failure.
Bytes copy(Span s) {
  // A null buffer here can only mean the size was too large or the allocation threw; both are
  // turned into an abort, so callers never see a partial copy.
  auto buffer = alloc_bytes(s.size());
  if (!buffer) std::abort();
  if (!s.empty()) std::memcpy(buffer->data(), s.data(), s.size());
  return std::move(*buffer);
}

Bytes raw_of(Span f) { return copy(f); }
Bytes payload_of(Span f) { return copy(slice(f, 3)); }
// Reads the status byte after the sub-command. A frame too short to hold it reads as 0, which
// counts as failure.
bool ack_ok(Span f) { return u8(f, 4) == 1; }

// ---- Texts --------------------------------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(Span s) {
  // Walks one sequence at a time. The lead byte fixes the length, and [lo, hi] narrows the second
  // byte: E0 needs A0..BF to rule out overlong forms, ED needs 80..9F to rule out surrogates, and
  // F4 needs 80..8F to stay at or below U+10FFFF.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    if (b < 0x80) { ++i; continue; }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    else return false;
    // Rejects a sequence cut off by the end of the span before any continuation byte is read.
    if (s.size() - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Text fields: every byte outside 0x20..0x7E dropped, then blanks trimmed from both ends (after
// the filter the only white space left is the blank).
std::string printable_trimmed(Span s) {
  // Filters first and trims afterwards, so "  V1.2\0\0" becomes "V1.2": the NULs are dropped,
  // which leaves the blanks at the ends to be trimmed.
  std::string out;
  out.reserve(s.size());
  for (std::uint8_t b : s) {
    if (b >= 0x20 && b <= 0x7E) out.push_back(static_cast<char>(b));
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

// Strips NUL padding only at the ends. Any NUL inside the text stays in place.
std::string_view trim_nul(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i] of valid UTF-8; gives it and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  // Assumes valid UTF-8 with the full sequence present; only valid_utf8-checked text reaches it.
  // The lead-byte mask 0x7F >> len keeps 5, 4 or 3 bits, so C3 A9 gives 0x03 and then (0x03 << 6)
  // | 0x29 = 0xE9.
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return {c, len};
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string trim_unicode_space(std::string_view s) {
  // Text made only of white space leaves begin == end == size, so the result is empty.
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = code_point_at(s, begin);
    if (!is_unicode_space(c)) break;
    begin += len;
  }
  // Keeps the end of the last non-space code point seen, so trailing white space is never copied
  // and white space inside the text is kept.
  std::size_t end = begin;  // end of the last code point that is not white space
  for (std::size_t i = begin; i < s.size();) {
    auto [c, len] = code_point_at(s, i);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

// ---- Minimum lengths ----------------------------------------------------------------------------

struct MinRow {
  std::uint8_t cmd;
  std::uint8_t sub;
  std::uint8_t min;
};

// Looked up by response_min_length on the exact (command, sub-command) pair. A pair with no row
// has no length requirement here and leaves its own rule to check.
constexpr std::array kMinLengths{
    MinRow{0x12, 0x00, 5},  MinRow{0x12, 0x01, 5},  MinRow{0x12, 0x02, 5},  MinRow{0x31, 0x00, 6},
    MinRow{0x32, 0x00, 7},  MinRow{0x34, 0x00, 7},  MinRow{0x34, 0x01, 7},  MinRow{0x3A, 0x00, 8},
    MinRow{0x3B, 0x00, 8},  MinRow{0x3E, 0x00, 8},  MinRow{0x40, 0x08, 8},  MinRow{0x38, 0x05, 5},
    MinRow{0x38, 0x06, 13}, MinRow{0x61, 0x00, 5},  MinRow{0x71, 0x05, 5},  MinRow{0x71, 0x06, 17},
    MinRow{0x71, 0x07, 5},  MinRow{0xF2, 0x16, 12}, MinRow{0xF2, 0x3A, 5},  MinRow{0xF2, 0x42, 21},
    MinRow{0x37, 0x00, 5},  MinRow{0x37, 0x01, 8},  MinRow{0x37, 0x03, 5},  MinRow{0x37, 0x09, 5},
    MinRow{0x37, 0x15, 5},  MinRow{0x37, 0x16, 10}, MinRow{0x37, 0x18, 5},  MinRow{0x37, 0x1A, 5},
    MinRow{0x37, 0x1C, 5},  MinRow{0x37, 0x1E, 5},  MinRow{0x37, 0x1F, 5},  MinRow{0x37, 0x20, 8},
    MinRow{0x37, 0x21, 5},  MinRow{0x37, 0x22, 5},  MinRow{0x37, 0x23, 4},  MinRow{0x37, 0x24, 12},
    MinRow{0x37, 0x27, 7},  MinRow{0x37, 0x28, 7},  MinRow{0x37, 0xA0, 64}, MinRow{0x85, 0x01, 5},
    MinRow{0x85, 0x02, 7},  MinRow{0x85, 0x03, 21}, MinRow{0x85, 0x04, 5},  MinRow{0x85, 0x05, 8},
    MinRow{0x43, 0x00, 23}, MinRow{0x43, 0x01, 11}, MinRow{0x43, 0x02, 5},  MinRow{0x43, 0x03, 5},
};

// True when the frame is shorter than its (cmd, sub) row asks.
bool too_short(Span f, std::uint8_t cmd, std::uint8_t sub) {
  // With no row for the pair this is false, so a rule that reads fixed offsets under a missing row
  // relies on the readers giving 0 past the end.
  auto min = response_min_length(cmd, sub);
  return min && f.size() < *min;
}

// ---- Fall-backs ---------------------------------------------------------------------------------

ParsedResponse unknown(Span f) { return reply::Unknown{u8(f, 2), raw_of(f)}; }
// These fall-backs keep everything from offset 3 on, so the sub-command byte is the first byte of
// the payload they carry.
ParsedResponse system_ack(Span f) { return reply::SystemAck{u8(f, 3), payload_of(f)}; }
ParsedResponse custom_ack(Span f) { return reply::CustomAck{u8(f, 3), payload_of(f)}; }
ParsedResponse audio(Span f) { return reply::Audio{u8(f, 3), payload_of(f)}; }

// ---- Nested records -----------------------------------------------------------------------------

SystemControlInfo system_control_info(Span f) {
  // Both callers make sure the frame has at least 64 bytes, so every fixed offset up to 63 lies
  // inside the frame. The opt8 fields from 64 on are set only when the frame reaches that far.
  SystemControlInfo info;
  info.firmware_version = printable_trimmed(slice(f, 4, 14));
  info.hardware_version = printable_trimmed(slice(f, 14, 24));
  info.battery = u8(f, 24);
  info.charging = u8(f, 25);
  info.collect_interval = u32le(f, 26);
  info.step = u16le(f, 30);
  info.key_self_test = u16le(f, 32);
  info.hid_code = copy(slice(f, 34, 51));
  std::uint8_t* ones[] = {&info.hid_touch,   &info.hid_gesture,   &info.hid_system, &info.heart_rate,
                          &info.blood_oxygen, &info.hrv,          &info.pressure,   &info.temperature,
                          &info.female_health, &info.vibration,   &info.ecg,        &info.microphone,
                          &info.sport};
  // Thirteen single-byte flags at offsets 51..63, filled in the order of the pointer array.
  // Reordering the array moves each field to a different offset.
  for (std::size_t i = 0; i < std::size(ones); ++i) *ones[i] = u8(f, 51 + i);

  auto opt8 = [&](std::size_t i) -> std::optional<std::uint8_t> {
    if (i < f.size()) return f[i];
    return std::nullopt;
  };
  info.blood_pressure = opt8(64);
  info.blood_sugar = opt8(65);
  info.file_system = opt8(66);
  info.gomore_sleep = opt8(67);
  info.age = opt8(68);
  info.gender = opt8(69);
  info.gomore_height = opt8(70);
  info.gomore_weight = opt8(71);
  // Needs both bytes 72 and 73, hence 74 bytes rather than a per-byte check.
  if (f.size() >= 74) info.gomore_max_heart_rate = u16le(f, 72);
  info.gomore_normal_heart_rate = opt8(74);
  info.gomore_blood_oxygen = opt8(75);
  info.blood_pressure_support = opt8(76);
  return info;
}

// ---- Rules by command ---------------------------------------------------------------------------

ParsedResponse battery(Span f, std::uint8_t sub) {
  // All three sub-commands have a 5-byte minimum, so reading f[4] is in bounds. Sub-commands above
  // 2 have no row and are screened out before too_short.
  if (sub > 2 || too_short(f, 0x12, sub)) return unknown(f);
  const std::uint8_t v = f[4];
  reply::Battery r{sub, v, std::nullopt, std::nullopt};
  // Sub 0 packs two meanings into one byte: 0..100 is a percentage, 101 and 102 are charging
  // states, and anything else is refused. Sub 1 casts 0..2 directly, so those values must match
  // the ChargingState enumerators.
  if (sub == 0) {
    if (v <= 100) r.percent = v;
    else if (v == 101) r.charging_state = ChargingState::Charging;
    else if (v == 102) r.charging_state = ChargingState::Full;
    else return unknown(f);
  } else if (sub == 1) {
    if (v > 2) return unknown(f);
    r.charging_state = static_cast<ChargingState>(v);
  } else {
    if (v > 100) return unknown(f);
    r.percent = v;
  }
  return r;
}

ParsedResponse bt_name(Span f) {
  // The length byte at offset 4 allows at most 20 name bytes, and all of them must be present.
  // With n = 3 the frame needs at least 8 bytes.
  if (f.size() < 5) return unknown(f);
  const std::size_t n = f[4];
  if (n > 20 || f.size() < n + 5) return unknown(f);
  Span name = f.subspan(5, n);
  if (!valid_utf8(name)) return unknown(f);
  return reply::BtName{std::string(name.begin(), name.end())};
}

ParsedResponse cmd_37(Span f, std::uint8_t sub) {
  // Handled before the length check because 0x04 has no table row; bt_name validates its own
  // length prefix.
  if (sub == 0x04) return bt_name(f);
  // A short frame here becomes a generic SystemAck and not Unknown, so the caller still gets the
  // payload.
  if (too_short(f, 0x37, sub)) return system_ack(f);
  switch (sub) {
    case 0x03: return reply::BtNameAck{ack_ok(f), raw_of(f)};
    case 0x18: case 0x1A: case 0x1C: case 0x1E: case 0x22:
      return reply::CollectionSwitch{sub, u8(f, 4) == 1, raw_of(f)};
    case 0x00: case 0x15: case 0x1F: case 0x21:
      return reply::CollectionAck{0x37, sub, ack_ok(f), raw_of(f)};
    case 0x16: return reply::PpgFrequency{u16le(f, 8), raw_of(f)};
    case 0x20: return reply::PpgRawData{u32le(f, 4), raw_of(f)};
    case 0x27: case 0x28:
      return reply::JmCollection{sub, u8(f, 4), u8(f, 5), u8(f, 6), raw_of(f)};
    // The same four bytes at offsets 4..7 are kept twice: as a little-endian bitmap and as raw
    // bytes.
    case 0x01: return reply::CollectionBitmap{u32le(f, 4), copy(slice(f, 4, 8)), raw_of(f)};
    case 0xA0: return reply::SystemControl{0x37, sub, system_control_info(f), raw_of(f)};
    case 0x09: return reply::SerialAck{ack_ok(f), raw_of(f)};
    // A bare 4-byte frame is a whole acknowledgement: no status byte, or status 0, is success.
    case 0x23: return reply::GomoreUserAck{u8(f, 4) == 0, raw_of(f)};
    case 0x24: {
      GomoreUserInfo info;
      info.age = u8(f, 4);
      info.sex = u8(f, 5);
      info.height = u8(f, 6);
      info.weight = u8(f, 7);
      // The only big-endian field in these rules. The signed fields are reinterpreted from raw
      // bytes, so 0xFF reads as -1.
      info.maximum_heart_rate = static_cast<std::int16_t>(u16be(f, 8));
      info.normal_heart_rate = static_cast<std::int8_t>(u8(f, 10));
      info.maximal_oxygen_uptake = static_cast<std::int8_t>(u8(f, 11));
      return reply::GomoreUserInfo{info, raw_of(f)};
    }
    default: return system_ack(f);
  }
}

ParsedResponse cmd_f2(Span f, std::uint8_t sub) {
  // Short frames fall back to CustomAck. Sub 0x46 has no row, so it always reaches the switch and
  // its text may be empty.
  if (too_short(f, 0xF2, sub)) return custom_ack(f);
  switch (sub) {
    case 0x46: return reply::Sn{printable_trimmed(slice(f, 4))};
    case 0x42: {
      LaohuaModelInfo info;
      info.total_minutes = u16le(f, 4);
      info.start_time = u32le(f, 6);
      info.end_time = u32le(f, 10);
      info.status = u8(f, 14);
      info.temperature = u16le(f, 15);
      info.temperature_time = u32le(f, 17);
      return reply::LaohuaModel{info, raw_of(f)};
    }
    // Everything from offset 5 to the end of the frame is taken as data, whatever its length.
    case 0x3A: return reply::LoopbackRate{u8(f, 4), copy(slice(f, 5)), raw_of(f)};
    case 0x16: return reply::FdMcuId{copy(slice(f, 4, 12)), raw_of(f)};
    default: return custom_ack(f);
  }
}

ParsedResponse cmd_85(Span f, std::uint8_t sub) {
  if (too_short(f, 0x85, sub)) return unknown(f);
  switch (sub) {
    case 0x01: return reply::HidAck{ack_ok(f), raw_of(f)};
    case 0x02: return reply::HidMode{u8(f, 4), u8(f, 5), u8(f, 6), raw_of(f)};
    case 0x03: {
      reply::HidCode r;
      r.raw = copy(slice(f, 4));
      // Touch and gesture are single bytes at offsets 5 and 13; the 21-byte minimum covers both.
      // Each flag below is one bit of its byte, lowest bit first.
      const std::uint8_t touch = u8(f, 5);
      const std::uint8_t gesture = u8(f, 13);
      r.touch_bits = touch;
      r.gesture_bits = gesture;
      r.touch_photograph = (touch & 0x01) != 0;
      r.touch_short_video = (touch & 0x02) != 0;
      r.touch_music = (touch & 0x04) != 0;
      r.touch_ppt = (touch & 0x08) != 0;
      r.touch_audio = (touch & 0x10) != 0;
      r.gesture_photograph = (gesture & 0x01) != 0;
      r.gesture_short_video = (gesture & 0x02) != 0;
      r.gesture_music = (gesture & 0x04) != 0;
      r.gesture_ppt = (gesture & 0x08) != 0;
      r.gesture_snap_fingers = (gesture & 0x10) != 0;
      return r;
    }
    case 0x04: return reply::HidFendaAck{ack_ok(f), raw_of(f)};
    case 0x05: return reply::HidFendaSetting{{u8(f, 4), u8(f, 5), u8(f, 6), u8(f, 7)}, raw_of(f)};
    default: return unknown(f);
  }
}

ParsedResponse file_list(Span f) {
  // A frame of 16 bytes or more is read as a full entry: the total count at 4, the index at 8, the
  // size at 12 and the name from 16 to the end. A total of 0 means an empty list, even if a name
  // follows.
  if (f.size() >= 16) {
    const std::uint32_t total = u32le(f, 4);
    if (total == 0) return reply::FileList{reply::FileList::Empty{}};
    Span name = slice(f, 16);
    if (!valid_utf8(name)) return reply::FileList{reply::FileList::Invalid{raw_of(f)}};
    FileListItem item;
    item.total = total;
    item.index = u32le(f, 8);
    item.size = u32le(f, 12);
    // The name is trimmed of NUL padding first and then of Unicode white space. `raw` keeps the
    // untrimmed name bytes.
    item.name = trim_unicode_space(trim_nul(
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size())));
    item.raw = copy(name);
    return reply::FileList{std::move(item)};
  }
  // For 5..15 bytes only the count bytes that are present are checked. A 6-byte frame whose bytes
  // 4 and 5 are zero counts as an empty list, and any other short frame is Invalid.
  if (f.size() >= 5) {
    Span total = slice(f, 4, 8);
    if (std::all_of(total.begin(), total.end(), [](std::uint8_t b) { return b == 0; })) {
      return reply::FileList{reply::FileList::Empty{}};
    }
  }
  return reply::FileList{reply::FileList::Invalid{raw_of(f)}};
}

ParsedResponse gomore_sleep(Span f) {
  if (f.size() < 5) return unknown(f);
  GomoreSleep data;
  // Byte 4 selects the form. Only forms 0 and 1 carry data, and each checks its own length before
  // reading.
  switch (f[4]) {
    case 0: {
      if (f.size() < 45) return unknown(f);
      GomoreSleepSummary s;
      s.start_ts = i32le(f, 5);
      s.end_ts = i32le(f, 9);
      std::int16_t* values[] = {&s.num_epochs,     &s.latency,          &s.wake_times,
                                &s.total_sleep_time, &s.waso,           &s.sleep_period,
                                &s.efficiency,     &s.wake_ratio,       &s.rem_ratio,
                                &s.light_ratio,    &s.deep_ratio,       &s.wake_num_minutes,
                                &s.rem_num_minutes, &s.light_num_minutes, &s.deep_num_minutes};
      // Fifteen signed 16-bit fields at offsets 13..41, with score and type at 43 and 44. That is
      // why the summary needs 45 bytes.
      for (std::size_t i = 0; i < std::size(values); ++i) *values[i] = i16le(f, 13 + 2 * i);
      s.score = u8(f, 43);
      s.type = u8(f, 44);
      data.form = s;
      break;
    }
    case 1: {
      // Byte 15 counts the stage bytes that follow, so 3 stages need 19 bytes. Bytes past the
      // counted stages are ignored.
      if (f.size() < 16 || f.size() < 16u + f[15]) return unknown(f);
      GomoreSleepStage s;
      s.start_ts = i32le(f, 5);
      s.end_ts = i32le(f, 9);
      s.pack_num = f[13];
      s.pack_no = f[14];
      s.stage_num = f[15];
      s.stages = copy(f.subspan(16, s.stage_num));
      data.form = std::move(s);
      break;
    }
    case 2: data.form = GomoreSleepNoData{}; break;
    case 3: data.form = GomoreSleepUploadFinish{}; break;
    default: return unknown(f);
  }
  return reply::GomoreSleep{std::move(data), raw_of(f)};
}

ParsedResponse cmd_36(Span f, std::uint8_t sub) {
  // The order of these checks matters: 0x10 and everything above it are handled before 0x05, and
  // every remaining sub-command falls to HistoryRaw. Neither HistoryRaw nor File checks a length.
  if (sub == 0x10) return file_list(f);
  if (sub > 0x10) return reply::File{sub, payload_of(f)};
  if (sub == 0x05) return gomore_sleep(f);
  return reply::HistoryRaw{payload_of(f)};
}

ParsedResponse cmd_71(Span f, std::uint8_t sub) {
  if (too_short(f, 0x71, sub)) return audio(f);
  switch (sub) {
    // The 17-byte minimum covers three 32-bit values at 4, 8 and 12 and a byte at 16.
    case 0x06: return reply::HardLine{{u32le(f, 4), u32le(f, 8), u32le(f, 12), u8(f, 16)}, raw_of(f)};
    case 0x07: return reply::HardLineClear{u8(f, 4) == 0, raw_of(f)};
    case 0x05: return reply::LocalRecording{ack_ok(f), raw_of(f)};
    default: return audio(f);
  }
}

ParsedResponse cmd_87(Span f, std::uint8_t sub) {
  switch (sub) {
    case 0x04: return reply::HolidayAck{ack_ok(f), raw_of(f)};
    case 0x05: {
      // A year of 0 yields a HolidaySetting reply with no setting but with the raw bytes. A
      // non-zero year needs two length-prefixed lists after it.
      if (f.size() < 6) return unknown(f);
      reply::HolidaySetting r;
      const std::uint16_t year = u16le(f, 4);
      if (year != 0) {
        if (f.size() < 8) return unknown(f);
        HolidaySetting setting;
        setting.year = year;
        std::size_t pos = 6;
        // Each list is a count byte followed by that many little-endian 16-bit days. The lambda
        // fails when the count byte is missing or the frame holds fewer than 2 × count bytes after
        // it. Both lists share `pos`, so the second list starts where the first ends.
        auto read_list = [&](std::vector<std::uint16_t>& out) {
          if (pos >= f.size()) return false;
          const std::size_t n = f[pos++];
          if (f.size() - pos < 2 * n) return false;
          out.reserve(n);
          for (std::size_t i = 0; i < n; ++i, pos += 2) out.push_back(u16le(f, pos));
          return true;
        };
        if (!read_list(setting.non_weekend_holidays) || !read_list(setting.working_days_on_weekends)) {
          return unknown(f);
        }
        r.setting = std::move(setting);
      }
      r.raw = raw_of(f);
      return r;
    }
    case 0x01:
      // Two kinds of frame are accepted as an AlarmClock reply: a full frame of 44 bytes or more,
      // or a short one whose byte 4 is 0.
      if (f.size() >= 44 || (f.size() >= 5 && f[4] == 0)) {
        reply::AlarmClock r;
        Span area = slice(f, 4, 44);
        // Alarm records are filled in only when some byte in 4..43 is non-zero. An all-zero area,
        // or a short frame, gives a reply with no alarms.
        if (f.size() >= 44 && std::any_of(area.begin(), area.end(), [](std::uint8_t b) { return b != 0; })) {
          std::vector<AlarmClockRecord> alarms;
          alarms.reserve(5);
          for (std::size_t i = 0; i < 5; ++i) {
            // Five 8-byte records starting at offset 4: a 32-bit value followed by four single
            // bytes. The fifth record ends at byte 43.
            const std::size_t at = 4 + 8 * i;
            alarms.push_back({u32le(f, at), u8(f, at + 4), u8(f, at + 5), u8(f, at + 6), u8(f, at + 7)});
          }
          r.alarms = std::move(alarms);
        }
        r.raw = raw_of(f);
        return r;
      }
      return reply::Alarm{raw_of(f)};
    default: return reply::Alarm{raw_of(f)};
  }
}

ParsedResponse cmd_43(Span f, std::uint8_t sub) {
  if (too_short(f, 0x43, sub)) return unknown(f);
  switch (sub) {
    case 0x00: case 0x01: {
      reply::ShimiSample r;
      r.axes = sub == 0 ? reply::ShimiAxes::Six : reply::ShimiAxes::Three;
      // Sub 0 carries nine signed values at 5..22 (23-byte minimum) and sub 1 carries three at
      // 5..10 (11-byte minimum).
      r.seq = static_cast<std::int8_t>(u8(f, 4));
      const std::size_t n = sub == 0 ? 9 : 3;
      r.values.reserve(n);
      for (std::size_t i = 0; i < n; ++i) r.values.push_back(i16le(f, 5 + 2 * i));
      r.raw = raw_of(f);
      return r;
    }
    case 0x02: case 0x03: return reply::ShimiAck{sub, ack_ok(f), raw_of(f)};
    default: return unknown(f);
  }
}

ParsedResponse sensor(Span f) {
  reply::Sensor r;
  // parse_response only calls this with more than 3 bytes, so the subtraction cannot wrap. Samples
  // are taken in pairs from offset 3 and an odd last byte is dropped; an 8-byte frame gives 2
  // samples.
  const std::size_t n = (f.size() - 3) / 2;
  r.samples.reserve(n);
  for (std::size_t i = 0; i < n; ++i) r.samples.push_back(i16le(f, 3 + 2 * i));
  r.raw = raw_of(f);
  return r;
}

}  // namespace

std::optional<std::size_t> response_min_length(std::uint8_t cmd, std::uint8_t sub) {
  // A linear scan that returns the first matching row. The table is small and each (command,
  // sub-command) pair appears in it once.
  for (const auto& row : kMinLengths) {
    if (row.cmd == cmd && row.sub == sub) return row.min;
  }
  return std::nullopt;
}

std::optional<Bytes> alloc_bytes(std::size_t size) {
  Bytes buffer;
  // A zero size returns at once. The max_size check and the catch turn a failed allocation into
  // nullopt instead of an exception.
  if (size == 0) return buffer;
  if (size > buffer.max_size()) return std::nullopt;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return buffer;
}

ParsedResponse parse_response(std::span<const std::uint8_t> f) {
  // A frame needs a sub-command byte at offset 3 before any command rule is chosen. Shorter frames
  // are Unknown, with command 0 when byte 2 is also missing.
  if (f.size() <= 3) return unknown(f);
  const std::uint8_t cmd = f[2];
  const std::uint8_t sub = f[3];
  switch (cmd) {
    case 0x12: return battery(f, sub);
    case 0x11:
      if (sub > 1) return unknown(f);
      return reply::Version{printable_trimmed(slice(f, 4)), sub, raw_of(f)};
    case 0x10: return reply::Time{payload_of(f)};
    case 0x37: return cmd_37(f, sub);
    case 0xF2: return cmd_f2(f, sub);
    case 0x85: return cmd_85(f, sub);
    case 0x61:
      if (sub != 0 || f.size() < 5) return unknown(f);
      return reply::Key{f[4], raw_of(f)};
    case 0x36: return cmd_36(f, sub);
    case 0x71: return cmd_71(f, sub);
    case 0x31:
      // Both the heart-rate and SpO2 rules need byte 4 to be 0x03. The value is at offset 5 for
      // heart rate and at offset 6 for SpO2.
      if (sub != 0 || f.size() < 6 || f[4] != 0x03) return unknown(f);
      return reply::HeartRate{f[5], raw_of(f)};
    case 0x32:
      if (sub != 0 || f.size() < 7 || f[4] != 0x03) return unknown(f);
      return reply::Spo2{f[6], raw_of(f)};
    case 0x34:
      // Accepts any sub-command, and byte 4 may only be 0 or 1. The value is in hundredths, so
      // 3650 becomes 36.5.
      if (f.size() < 7 || f[4] > 1) return unknown(f);
      return reply::Temperature{u16le(f, 5) / 100.0, raw_of(f)};
    case 0x3A: case 0x3B: case 0x3E:
      if (sub != 0 || too_short(f, cmd, sub) || f[4] != 0x03) return unknown(f);
      return reply::BloodPressure{f[6], f[7], raw_of(f)};
    case 0x35:
      if (f.size() < 7) return unknown(f);
      // The count is read from offset 3, so the sub-command byte is its lowest byte.
      return reply::Step{u32le(f, 3), 0, 0, raw_of(f)};
    case 0x40:
      // Only sub 0x08 with 8 bytes is read as a frequency pair. Every other 0x40 frame, including
      // a short 0x08 one, is decoded as raw samples.
      if (sub == 0x08 && f.size() >= 8) return reply::SensorFrequency{u16le(f, 4), u16le(f, 6), raw_of(f)};
      return sensor(f);
    case 0x38:
      if (too_short(f, 0x38, sub)) return unknown(f);
      if (sub == 0x05) return reply::CollectionAck{0x38, sub, ack_ok(f), raw_of(f)};
      if (sub == 0x06) return reply::ScheduledStartup{u8(f, 4), u32le(f, 5), u32le(f, 9), raw_of(f)};
      return reply::Sport{sub, raw_of(f)};
    case 0x87: return cmd_87(f, sub);
    case 0xA0:
      // Reuses system_control_info, which relies on the 64-byte check made here.
      if (sub <= 2 && f.size() >= 64) return reply::SystemControl{0xA0, sub, system_control_info(f), raw_of(f)};
      return reply::AppAck{payload_of(f)};
    case 0xB1: return reply::WifiAck{sub, raw_of(f)};
    case 0x43: return cmd_43(f, sub);
    default: return unknown(f);
  }
}

}  // namespace ring::parser
