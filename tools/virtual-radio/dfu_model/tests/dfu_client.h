// A small object-transfer client of the tests' own, written from the protocol (not from the
// module's firmware-update code), over a fake link to a byte-level bootloader. It is synchronous:
// a read finds the frames the bootloader notified while the request was written, or times out at
// once when there are none.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ring-core/src/util/hex.h"
#include "tools/virtual-radio/dfu_model/bootloader.h"

namespace vradio::dfu_model::test {

inline std::string hex_of(const Bytes& bytes) { return ring::to_hex(bytes); }

// The do-while emits at least one digit: 0 gives "0x0" and 0x0B gives "0xb".
inline std::string hex_byte(unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  return "0x" + out;
}

// The control point's responses a test link has received, and whether the link is lost: what
// the client reads back.
class ResponseQueue {
 public:
  // nullopt with `error` set on failure.
  std::optional<Bytes> read_response(std::uint64_t limit_ms, std::string& error) {
    // Frames come out in notification order. With none queued it fails at once: the message says
    // connection lost if the link dropped, otherwise timeout, and `limit_ms` only appears in the
    // text.
    if (!queue_.empty()) {
      Bytes b = std::move(queue_.front());
      queue_.pop_front();
      return b;
    }
    error = lost ? "DFU connection lost" : "DFU control point response timed out (" + std::to_string(limit_ms) + "ms)";
    return std::nullopt;
  }
  void clear_responses() { queue_.clear(); }

  bool lost = false;

 protected:
  std::deque<Bytes> queue_;
};

// Bytes out to a bootloader, its notifications and link events back.
class FakeLink : public ResponseQueue {
 public:
  explicit FakeLink(Bootloader& boot) : boot_(boot) {}

  // The bootloader answers synchronously, so any response is already queued when this returns.
  std::optional<std::string> write_control(const Bytes& frame) {
    if (lost) return "DFU connection lost";
    requests.push_back(frame);
    take(boot_.write_control(frame));
    return std::nullopt;
  }
  std::optional<std::string> write_data(const Bytes& bytes) {
    if (lost) return "DFU connection lost";
    data_bytes += bytes.size();
    take(boot_.write_packet(bytes));
    return std::nullopt;
  }

  // The link came back (a reconnect): the bootloader is told, the queue starts empty.
  void reconnect() {
    if (!lost) take(boot_.link_closed());
    lost = false;
    queue_.clear();
    boot_.link_opened();
  }
  void close() {
    if (!lost) take(boot_.link_closed());
    lost = true;
  }

  std::optional<std::string> rebooted_with;
  std::vector<Bytes> requests;
  std::size_t data_bytes = 0;
  std::size_t notifications = 0;

 private:
  // Notify frames are queued, DropLink marks the link lost, and Reboot records the firmware.
  void take(std::vector<Event> events) {
    for (Event& e : events) {
      if (e.kind == Event::Kind::Notify) {
        ++notifications;
        queue_.push_back(std::move(e.frame));
      } else if (e.kind == Event::Kind::DropLink) {
        lost = true;
      } else {
        rebooted_with = e.firmware;
      }
    }
  }
  Bootloader& boot_;
};

struct ClientOptions {
  std::size_t packet_size = 20;
  std::uint64_t request_timeout_ms = 20000;
  std::uint32_t max_retries = 3;
  std::uint16_t prn_interval = 12;
};

// `Link` offers write_control, write_data, read_response and clear_responses as FakeLink does.
template <class Link>
class Client {
 public:
  Client(Link& link, ClientOptions options) : link_(link), o_(options) {}

  // Empty on success, else the error text.
  std::string transfer(const Bytes& init, const Bytes& firmware) {
    Outcome r = run(init, firmware);
    return r.error;
  }

  std::vector<double> percents;
  std::vector<std::string> retried;  // the retryable errors met, in order
  std::optional<std::uint32_t> start_offset;  // where the firmware objects began

 private:
  struct Outcome {
    std::string error;
    bool retryable = false;
    bool ok() const { return error.empty(); }
  };
  static Outcome fail(std::string e, bool retry = false) { return {std::move(e), retry}; }

  static std::uint32_t rd32(const Bytes& p, std::size_t at) {
    // Little-endian. The top byte is cast first so that shifting it by 24 stays unsigned.
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
  }

  // Writes the request and reads frames until one answers `op`. Up to 4 stray 11-byte frames
  // shaped like a checksum answer (PRN notifications) are skipped, unless `op` is itself checksum.
  // On success the payload is everything after the 3-byte header.
  Outcome check_response(const Bytes& request, std::uint8_t op, Bytes& payload) {
    if (auto e = link_.write_control(request)) return fail(*e);
    int strays = 0;
    for (;;) {
      std::string error;
      std::optional<Bytes> frame = link_.read_response(o_.request_timeout_ms, error);
      if (!frame) return fail(error);
      const Bytes& f = *frame;
      if (op != 0x03 && f.size() == 11 && f[0] == 0x60 && f[1] == 0x03 && f[2] == 0x01 && strays < 4) {
        ++strays;
        continue;
      }
      const std::string h = hex_of(f);
      if (f.size() < 3) return fail("truncated DFU response frame: expected op=" + hex_byte(op) + ", got " + h);
      if (f[0] != 0x60 || f[1] != op) return fail("unexpected DFU response frame: expected op=" + hex_byte(op) + ", got " + h);
      // Checksum carries offset and CRC (3+8 bytes), and select carries max size, offset and CRC
      // (3+12 bytes); every other success is the bare header.
      const std::size_t expected = op == 0x03 ? 11 : op == 0x06 ? 15 : 3;
      if (f[2] == 0x01) {
        if (f.size() != expected) {
          return fail("malformed DFU success response (op=" + hex_byte(op) + ", expected " + std::to_string(expected) +
                      " bytes, got " + std::to_string(f.size()) + "): " + h);
        }
        payload.assign(f.begin() + 3, f.end());
        return {};
      }
      // 0x0B is an extended error: exactly one more byte, the error code.
      if (f[2] == 0x0B) {
        if (f.size() == 3) return fail("truncated DFU extended error response (op=" + hex_byte(op) + "): " + h);
        if (f.size() == 4) return fail("DFU operation failed (op=" + hex_byte(op) + "): extended error " + hex_byte(f[3]) + "; frame=" + h);
        return fail("malformed DFU extended error response (op=" + hex_byte(op) + ", expected 4 bytes, got " +
                    std::to_string(f.size()) + "): " + h);
      }
      if (f.size() != 3) {
        return fail("malformed DFU error response (op=" + hex_byte(op) + ", expected 3 bytes, got " + std::to_string(f.size()) + "): " + h);
      }
      return fail("DFU operation failed (op=" + hex_byte(op) + "): " + result_text(f[2]) + "; frame=" + h);
    }
  }

  static std::string result_text(std::uint8_t r) {
    switch (r) {
      case 0x00: return "invalid opcode";
      case 0x02: return "opcode not supported";
      case 0x03: return "invalid parameter";
      case 0x04: return "insufficient resources (object size exceeds device limit)";
      case 0x05: return "invalid object (init packet check failed or object state is illegal)";
      case 0x07: return "unsupported object type";
      case 0x08: return "operation not permitted";
      case 0x0A: return "operation failed";
      default: return "result=" + hex_byte(r);
    }
  }

  Outcome select(std::uint8_t type, std::uint32_t& max, std::uint32_t& off, std::uint32_t& crc) {
    Bytes p;
    Outcome r = check_response({0x06, type}, 0x06, p);
    if (!r.ok()) return r;
    max = rd32(p, 0), off = rd32(p, 4), crc = rd32(p, 8);
    return {};
  }
  Outcome execute() {
    Bytes p;
    return check_response({0x04}, 0x04, p);
  }

  // After every `prn_interval` packets this reads one PRN and checks the offset (`base_off` plus
  // bytes written, clamped to 32 bits) and the running CRC. With 20-byte packets and an interval
  // of 12, the first check expects `base_off`+240. A wrong frame or mismatch is retryable; a wrong
  // length is not. Trailing packets short of an interval are checked only by the final checksum.
  Outcome write_packets(const Bytes& image, std::size_t from, std::size_t to, std::uint32_t base_off, std::uint32_t base_crc) {
    std::uint64_t written = 0;
    std::uint32_t crc = base_crc;
    std::uint32_t counter = 0;
    for (std::size_t at = from; at < to;) {
      const std::size_t n = std::min(o_.packet_size, to - at);
      Bytes packet(image.begin() + at, image.begin() + at + n);
      if (auto e = link_.write_data(packet)) return fail(*e);
      written += n;
      crc = crc32(packet, crc);
      at += n;
      if (o_.prn_interval != 0 && ++counter == o_.prn_interval) {
        counter = 0;
        std::string error;
        std::optional<Bytes> f = link_.read_response(o_.request_timeout_ms, error);
        if (!f) return fail(error);
        if (f->size() != 11) {
          return fail("malformed DFU PRN notification (expected 11 bytes, got " + std::to_string(f->size()) + "): " + hex_of(*f));
        }
        if ((*f)[0] != 0x60 || (*f)[1] != 0x03 || (*f)[2] != 0x01) return fail("unexpected DFU PRN notification frame: " + hex_of(*f), true);
        const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(base_off + written, 0xFFFFFFFFu));
        if (rd32(*f, 3) != want || rd32(*f, 7) != crc) {
          return fail("DFU PRN check failed: expected offset=" + std::to_string(want) + " crc=" + std::to_string(crc) +
                          ", got offset=" + std::to_string(rd32(*f, 3)) + " crc=" + std::to_string(rd32(*f, 7)),
                      true);
        }
      }
    }
    return {};
  }

  Outcome checksum_and_execute(std::uint32_t end_off, std::uint32_t end_crc, const std::string& label) {
    Bytes p;
    Outcome r = check_response({0x03}, 0x03, p);
    if (!r.ok()) return r;
    // A final mismatch is retryable, so `send_object` recreates the object.
    if (rd32(p, 0) != end_off || rd32(p, 4) != end_crc) return fail(label + " final CRC check failed: device data does not match expected", true);
    return execute();
  }

  // `base_crc` covers the bytes before `from` and `end_crc` all bytes up to `to`. Create is 01,
  // type, then the size little-endian: 300 bytes gives 01 02 2c 01 00 00. Retryable failures
  // repeat the whole object, up to `max_retries`+1 attempts in all.
  Outcome send_object(std::uint8_t type, const Bytes& image, std::size_t from, std::size_t to, const std::string& long_label,
                      const std::string& short_label) {
    const std::uint32_t base_crc = crc32(std::span(image).first(from));
    const std::uint32_t end_crc = crc32(std::span(image).first(to));
    for (std::uint32_t attempt = 0;;) {
      // Leftover notifications of a failed attempt must not be read as answers of the new one.
      link_.clear_responses();
      Bytes create{0x01, type};
      const auto size = static_cast<std::uint32_t>(to - from);
      for (int i = 0; i < 4; ++i) create.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
      Bytes p;
      Outcome r = check_response(create, 0x01, p);
      if (r.ok()) r = write_packets(image, from, to, static_cast<std::uint32_t>(from), base_crc);
      if (r.ok()) r = checksum_and_execute(static_cast<std::uint32_t>(to), end_crc, short_label);
      if (r.ok()) return r;
      if (!r.retryable) return r;
      retried.push_back(r.error);
      if (++attempt > o_.max_retries) {
        return fail(long_label + ": still failing after " + std::to_string(o_.max_retries) + " retries: " + r.error);
      }
    }
  }

  void report(double p) {
    // Only strictly rising values are kept, so a resume or retry never records a step back.
    if (percents.empty() || p > percents.back()) percents.push_back(p);
  }

  Outcome run(const Bytes& init, const Bytes& fw) {
    if (init.empty()) return fail("DFU package init packet is empty");
    if (fw.empty()) return fail("DFU package firmware is empty");
    link_.clear_responses();
    Bytes p;
    // Sets the PRN interval, little-endian.
    Outcome r = check_response({0x02, static_cast<std::uint8_t>(o_.prn_interval), static_cast<std::uint8_t>(o_.prn_interval >> 8)}, 0x02, p);
    if (!r.ok()) return r;
    std::uint32_t max = 0, off = 0, crc = 0;
    if (!(r = select(0x01, max, off, crc)).ok()) return r;
    // The device already holds the whole init packet with a matching CRC, so it is only executed.
    if (off == init.size() && crc32(init) == crc) {
      if (!(r = execute()).ok()) return r;
    } else if (init.size() > max) {
      return fail("init packet length (" + std::to_string(init.size()) + ") exceeds device limit (maxSize=" + std::to_string(max) + ")");
    } else if (!(r = send_object(0x01, init, 0, init.size(), "failed to write init packet", "init packet")).ok()) {
      return r;
    }
    report(5);
    if (!(r = select(0x02, max, off, crc)).ok()) return r;
    if (max == 0) return fail("DFU data object maxSize must be greater than 0");
    const std::size_t len = fw.size();
    // Maps 0..len onto 5..100, floored: with len 1000, 500 bytes done gives 52.
    auto progress = [&](std::size_t e) { report(std::floor(double(e) * 95.0 / double(len) + 5.0)); };
    std::size_t s = 0;
    // Resume from the device's data offset; an offset past the image is ignored and the transfer
    // starts at 0.
    if (off != 0 && off <= len) {
      const std::uint32_t rem = off % max;
      if (crc32(std::span(fw).first(off)) != crc) {
        // On a CRC mismatch the client steps back to the start of the object holding the last
        // byte. With max 4096, offset 5000 goes back to 4096, and offset 8192 also goes back to
        // 4096.
        s = off - (rem != 0 ? rem : max);
      } else if (rem == 0) {
        if (!(r = execute()).ok()) return r;
        progress(off);
        s = off;
      } else {
        const std::size_t b = off - rem;
        const std::size_t e = std::min<std::size_t>(len, b + max);
        link_.clear_responses();
        r = write_packets(fw, off, e, off, crc);
        if (r.ok()) r = checksum_and_execute(static_cast<std::uint32_t>(e), crc32(std::span(fw).first(e)), "firmware object");
        if (r.ok()) {
          progress(e);
          s = e;
        } else if (r.retryable) {
          retried.push_back(r.error);
          s = b;
        } else {
          return r;
        }
      }
    }
    start_offset = static_cast<std::uint32_t>(s);
    while (s < len) {
      const std::size_t e = std::min<std::size_t>(len, s + max);
      if (!(r = send_object(0x02, fw, s, e, "failed to write firmware object", "firmware object")).ok()) return r;
      progress(e);
      s = e;
    }
    report(100);
    return {};
  }

  Link& link_;
  ClientOptions o_;
};

// A deterministic image of `n` bytes.
inline Bytes pattern(std::size_t n, std::uint32_t seed) {
  // A xorshift generator (shifts 13, 17, 5) that keeps each state's low byte; the same `n` and
  // `seed` always give the same bytes.
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace vradio::dfu_model::test
