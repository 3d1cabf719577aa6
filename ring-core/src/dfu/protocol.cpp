/*
 * Runs the Secure DFU object transfer over a DfuLink. transfer_object copies the options into a
 * DfuSession, checks the lengths, and then run_transfer does the work: it sets the receipt
 * interval, sends the init packet as a command object, and sends the firmware as data objects of
 * at most the device's maximum size. Each object goes through send_object, which does Create, then
 * write_packets (checking receipts against a running CRC-32), then Checksum and Execute, and
 * repeats the whole object while the error says a retry may help. check_response pairs every
 * control write with one validated answer. Select results let the transfer resume from data the
 * device already holds.
 */
#include "ring-core/src/dfu/protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <zlib.h>

#include "ring-core/src/util/hex.h"

namespace ring::dfu_protocol {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Stray receipt notifications skipped while waiting for one answer.
constexpr int kMaxStrayPrns = 4;

// The retry flag defaults to false. Only the receipt and checksum mismatches set it, so they are
// the only errors send_object tries again.
DfuError fail(std::string text, bool retry = false) { return DfuError{std::move(text), retry}; }

// Little-endian read of four bytes starting at `at`. The caller must make sure at+3 is in range;
// validate_response fixes the success lengths, so a Select payload of 12 bytes can be read at 0, 4
// and 8.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// Full length of a success frame, including the three header bytes. A Checksum answer carries
// offset and CRC (3+8=11), a Select answer carries max size, offset and CRC (3+12=15), and every
// other opcode carries no payload.
std::size_t response_length(std::uint8_t op) {
  switch (op) {
    case kOpChecksum: return 11;
    case kOpSelect: return 15;
    default: return 3;
  }
}

// Unknown codes fall back to hex, so 0x09 gives "result=0x9".
std::string result_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "invalid opcode";
    case 0x02: return "opcode not supported";
    case 0x03: return "invalid parameter";
    case 0x04: return "insufficient resources (object size exceeds device limit)";
    case 0x05: return "invalid object (init packet check failed or object state is illegal)";
    case 0x07: return "unsupported object type";
    case 0x08: return "operation not permitted";
    case 0x0A: return "operation failed";
    default: return "result=" + hex_byte(code);
  }
}

// A receipt notification has exactly the shape of a successful Checksum answer (11 bytes, op 0x03,
// result 0x01), so the two can only be told apart by which request is pending.
bool is_prn_frame(std::span<const std::uint8_t> f) {
  return f.size() == 11 && f[0] == kResponseCode && f[1] == kOpChecksum && f[2] == 0x01;
}

// Clamps at 0xFFFFFFFF instead of wrapping. For example, a=4294967290 and b=10 give 4294967295.
std::uint32_t saturating_add32(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + std::min<std::uint64_t>(b, kU32Max);
  return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

// Maps firmware progress onto 5..100, because the first 5 percent belongs to the init packet. For
// example, end=512 and length=1024 give floor(47.5+5)=52. validate_lengths rules out a length of
// 0.
double object_percent(std::uint64_t end, std::uint64_t length) {
  return std::floor(static_cast<double>(end) * 95.0 / static_cast<double>(length) + 5.0);
}

DfuBytes select_request(std::uint8_t type) { return DfuBytes{kOpSelect, type}; }
DfuBytes single_request(std::uint8_t op) { return DfuBytes{op}; }

}  // namespace

// The stored percent only rises, so a resumed or retried object never makes progress go backwards.
// The sink is optional.
void DfuSession::report(double p, const char* phase) {
  percent = std::max(percent, p);
  if (sink) sink(OtaProgress{percent, phase});
}

// zlib takes uInt lengths, so the span is fed in chunks of at most 2^30 bytes. Each chunk
// continues from the previous result.
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  uLong c = crc;
  std::span<const std::uint8_t> rest = bytes;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
    c = ::crc32(c, rest.data(), static_cast<uInt>(n));
    rest = rest.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

std::string hex_byte(std::uint8_t b) {
  const std::string digits = to_hex(std::span<const std::uint8_t>(&b, 1));
  return "0x" + (b < 0x10 ? digits.substr(1) : digits);
}

// Opcode, object type, then the size in little-endian order. For example, size 4096 gives 01,
// type, 00, 10, 00, 00.
DfuBytes create_request(std::uint8_t type, std::uint32_t size) {
  return {kOpCreate, type, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
}

// Little-endian interval. When the interval is 0, write_packets reads no receipts.
DfuBytes set_prn_request(std::uint16_t interval) {
  return {kOpSetPrn, static_cast<std::uint8_t>(interval), static_cast<std::uint8_t>(interval >> 8)};
}

// Runs before any link traffic. A packet size of 0 would never advance write_packets, and a
// firmware length of 0 would divide by zero in object_percent.
Result<void, std::string> validate_lengths(std::uint64_t init_len, std::uint64_t firmware_len,
                                           std::uint64_t packet_size, std::uint64_t request_timeout_ms) {
  if (init_len == 0) return Err(std::string("DFU package init packet is empty"));
  if (firmware_len == 0) return Err(std::string("DFU package firmware is empty"));
  if (packet_size == 0) return Err(std::string("DFU packetSize must be greater than 0"));
  if (request_timeout_ms == 0) return Err(std::string("DFU requestTimeoutMs must be greater than 0"));
  return {};
}

// After the header check, the result byte decides: 0x01 is success and must have the exact length
// for the opcode, 0x0B is an extended error and needs exactly one more byte, and any other result
// must be exactly three bytes. None of these errors is marked retryable.
DfuResult<DfuBytes> validate_response(std::uint8_t op, std::span<const std::uint8_t> f) {
  const std::string ops = hex_byte(op);
  if (f.size() < 3) return Err(fail("truncated DFU response frame: expected op=" + ops + ", got " + to_hex(f)));
  if (f[0] != kResponseCode || f[1] != op) {
    return Err(fail("unexpected DFU response frame: expected op=" + ops + ", got " + to_hex(f)));
  }
  const std::uint8_t result = f[2];
  if (result == 0x01) {
    const std::size_t want = response_length(op);
    if (f.size() != want) {
      return Err(fail("malformed DFU success response (op=" + ops + ", expected " + std::to_string(want) +
                      " bytes, got " + std::to_string(f.size()) + "): " + to_hex(f)));
    }
    return DfuBytes(f.begin() + 3, f.end());
  }
  if (result == 0x0B) {
    if (f.size() == 3) return Err(fail("truncated DFU extended error response (op=" + ops + "): " + to_hex(f)));
    if (f.size() == 4) {
      return Err(fail("DFU operation failed (op=" + ops + "): extended error " + hex_byte(f[3]) +
                      "; frame=" + to_hex(f)));
    }
    return Err(fail("malformed DFU extended error response (op=" + ops + ", expected 4 bytes, got " +
                    std::to_string(f.size()) + "): " + to_hex(f)));
  }
  if (f.size() == 3) {
    return Err(fail("DFU operation failed (op=" + ops + "): " + result_text(result) + "; frame=" + to_hex(f)));
  }
  return Err(fail("malformed DFU error response (op=" + ops + ", expected 3 bytes, got " +
                  std::to_string(f.size()) + "): " + to_hex(f)));
}

// Link errors go through fail and are not retryable. For every opcode but Checksum, up to four
// receipt-shaped frames are skipped, and a fifth is validated and fails as unexpected. Checksum
// skips nothing, because a receipt would look like its answer.
asio::awaitable<DfuResult<DfuBytes>> check_response(DfuSession& s, DfuBytes request, std::uint8_t op) {
  RING_CO_CHECK_MAP(co_await s.link->write_control(std::move(request)), fail);
  int strays = 0;
  for (;;) {
    RING_CO_TRY_MAP(frame, co_await s.link->read_response(s.requestTimeoutMs), fail);
    if (op != kOpChecksum && is_prn_frame(*frame) && strays < kMaxStrayPrns) {
      ++strays;
      continue;
    }
    co_return validate_response(op, *frame);
  }
}

asio::awaitable<DfuResult<SelectResult>> select(DfuSession& s, std::uint8_t type) {
  // Requests are built before the co_await: g++ 12 miscompiles braced lists inside one.
  DfuBytes request = select_request(type);
  RING_CO_TRY(payload, co_await check_response(s, std::move(request), kOpSelect));
  // The payload order is max size, offset, then CRC.
  co_return SelectResult{le32(*payload, 0), le32(*payload, 4), le32(*payload, 8)};
}

asio::awaitable<DfuResult<void>> execute(DfuSession& s) {
  DfuBytes request = single_request(kOpExecute);
  RING_CO_CHECK(co_await check_response(s, std::move(request), kOpExecute));
  co_return DfuResult<void>();
}

// Splits data into chunks of packetSize bytes. After every prnInterval packets it reads one
// receipt, whose offset must equal base_offset plus the bytes written here. For example,
// packetSize 20 and interval 12 give a receipt after 240 bytes, expected at base_offset+240.
asio::awaitable<DfuResult<void>> write_packets(DfuSession& s, std::span<const std::uint8_t> data,
                                               std::uint32_t base_offset, std::uint32_t base_crc) {
  std::uint32_t crc = base_crc;
  std::uint64_t written = 0;
  std::uint32_t packets = 0;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.packetSize, data.size() - at));
    const auto packet = data.subspan(at, n);
    RING_CO_CHECK_MAP(co_await s.link->write_data(DfuBytes(packet.begin(), packet.end())), fail);
    at += n;
    written = written > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                      : written + n;
    crc = crc32(crc, packet);
    if (s.prnInterval == 0) continue;
    if (++packets < s.prnInterval) continue;
    packets = 0;
    RING_CO_TRY_MAP(frame, co_await s.link->read_response(s.requestTimeoutMs), fail);
    const DfuBytes& f = *frame;
    if (f.size() != 11) {
      co_return Err(fail("malformed DFU PRN notification (expected 11 bytes, got " + std::to_string(f.size()) +
                         "): " + to_hex(f)));
    }
    // A wrong-shape frame of the right length, or a mismatched offset or CRC, is retryable; a
    // wrong length is not.
    if (!is_prn_frame(f)) co_return Err(fail("unexpected DFU PRN notification frame: " + to_hex(f), true));
    const std::uint32_t want_offset = saturating_add32(base_offset, written);
    const std::uint32_t got_offset = le32(f, 3);
    const std::uint32_t got_crc = le32(f, 7);
    if (got_offset != want_offset || got_crc != crc) {
      co_return Err(fail("DFU PRN check failed: expected offset=" + std::to_string(want_offset) +
                             " crc=" + std::to_string(crc) + ", got offset=" + std::to_string(got_offset) +
                             " crc=" + std::to_string(got_crc),
                         true));
    }
  }
  co_return DfuResult<void>();
}

// The device's offset and CRC cover everything it holds. They must equal the end of this object
// and the CRC of the image up to there before the object is executed.
asio::awaitable<DfuResult<void>> checksum_and_execute(DfuSession& s, std::uint32_t expected_offset,
                                                      std::uint32_t expected_crc, const char* label) {
  DfuBytes request = single_request(kOpChecksum);
  RING_CO_TRY(payload, co_await check_response(s, std::move(request), kOpChecksum));
  if (le32(*payload, 0) != expected_offset || le32(*payload, 4) != expected_crc) {
    co_return Err(fail(std::string(label) + " final CRC check failed: device data does not match expected", true));
  }
  co_return co_await execute(s);
}

// Each attempt clears queued responses, so receipts left by a failed attempt are not read as
// answers. A non-retryable error returns at once. maxRetries 3 allows four attempts in total.
asio::awaitable<DfuResult<void>> send_object(DfuSession& s, std::uint8_t type, std::span<const std::uint8_t> data,
                                             std::uint32_t base_offset, std::uint32_t base_crc,
                                             std::uint32_t end_offset, std::uint32_t end_crc, ObjectLabels labels) {
  std::uint32_t attempts = 0;
  for (;;) {
    DfuResult<void> step;
    s.link->clear_responses();
    auto created = co_await check_response(
        s, create_request(type, static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), kU32Max))), kOpCreate);
    if (!created) {
      step = Err(std::move(created).error());
    } else {
      step = co_await write_packets(s, data, base_offset, base_crc);
      if (step) step = co_await checksum_and_execute(s, end_offset, end_crc, labels.short_label);
    }
    if (step) co_return step;
    if (!step.error().retry) co_return step;
    ++attempts;
    if (attempts > s.maxRetries) {
      co_return Err(fail(std::string(labels.long_label) + ": still failing after " + std::to_string(s.maxRetries) +
                         " retries: " + step.error().text));
    }
  }
}

namespace {

asio::awaitable<DfuResult<void>> run_transfer(DfuSession& s, const DfuPackage& pkg) {
  s.link->clear_responses();
  RING_CO_CHECK(co_await check_response(s, set_prn_request(s.prnInterval), kOpSetPrn));

  // Init packet (command object).
  const auto& init = pkg.init_packet;
  const std::uint32_t init_len = static_cast<std::uint32_t>(std::min<std::size_t>(init.size(), kU32Max));
  RING_CO_TRY(cmd, co_await select(s, kObjectCommand));
  const std::uint32_t init_crc = crc32(0, init);
  // The device already holds the whole init packet with a matching CRC, so it only needs
  // executing.
  if (cmd->offset == init.size() && cmd->crc == init_crc) {
    if (auto ex = co_await execute(s); !ex) co_return ex;
  } else if (init.size() > cmd->max_size) {
    co_return Err(fail("init packet length (" + std::to_string(init.size()) + ") exceeds device limit (maxSize=" +
                       std::to_string(cmd->max_size) + ")"));
  } else {
    auto sent = co_await send_object(s, kObjectCommand, init, 0, 0, init_len, init_crc, kInitLabels);
    if (!sent) co_return sent;
  }
  s.report(5, "init-packet");

  // Firmware (data objects).
  const auto& fw = pkg.firmware;
  if (fw.size() > kU32Max) co_return Err(fail("firmware length exceeds u32 range"));
  const std::uint32_t length = static_cast<std::uint32_t>(fw.size());
  const std::span<const std::uint8_t> image(fw);
  RING_CO_TRY(data, co_await select(s, kObjectData));
  if (data->offset > length) {
    // The device holds more data than this image has: another image. A data Create opens after
    // the data it has executed, so only a new command object (which starts a new image) makes it
    // drop those bytes. Send the init packet again, then ask where the data stands.
    auto sent = co_await send_object(s, kObjectCommand, init, 0, 0, init_len, init_crc, kInitLabels);
    if (!sent) co_return sent;
    data = co_await select(s, kObjectData);
    if (!data) co_return Err(std::move(data).error());
  }
  const std::uint32_t max = data->max_size;
  // A max size of 0 would make every object empty and the loop below would never advance.
  if (max == 0) co_return Err(fail("DFU data object maxSize must be greater than 0"));

  std::uint32_t start = 0;
  std::uint32_t start_crc = 0;
  const std::uint32_t off = data->offset;
  // Resumes from the device's offset. If the CRC differs, the transfer backs up to the start of
  // the object containing that offset. For example, with max 4096, offset 5000 restarts at 4096,
  // and offset 8192 restarts at 4096 too, because a remainder of 0 means the last whole object.
  if (off != 0 && off <= length) {
    const std::uint32_t held_crc = crc32(0, image.first(off));
    const std::uint32_t rem = off % max;
    if (held_crc != data->crc) {
      start = off - (rem != 0 ? rem : max);
      start_crc = crc32(0, image.first(start));
    } else if (rem == 0) {
      if (auto ex = co_await execute(s); !ex) co_return ex;
      s.report(object_percent(off, length), "firmware");
      start = off;
      start_crc = held_crc;
    } else {
      // Finishes the partly written object without a new Create. For example, with max 4096 and
      // offset 5000, begin is 4096, end is 8192, and 3192 bytes are written from offset 5000. A
      // retryable failure restarts from begin through send_object.
      const std::uint32_t begin = off - rem;
      const std::uint32_t end = std::min(length, saturating_add32(begin, max));
      s.link->clear_responses();
      const auto rest = image.subspan(off, end - off);
      const std::uint32_t end_crc = crc32(held_crc, rest);
      DfuResult<void> step = co_await write_packets(s, rest, off, data->crc);
      if (step) step = co_await checksum_and_execute(s, end, end_crc, kFirmwareLabels.short_label);
      if (step) {
        s.report(object_percent(end, length), "firmware");
        start = end;
        start_crc = end_crc;
      } else if (step.error().retry) {
        start = begin;
        start_crc = crc32(0, image.first(begin));
      } else {
        co_return step;
      }
    }
  }

  // Each object's CRC continues from the previous one, so end_crc always covers image.first(end),
  // as the device's checksum does.
  while (start < length) {
    const std::uint32_t end = std::min(length, saturating_add32(start, max));
    const auto object = image.subspan(start, end - start);
    const std::uint32_t end_crc = crc32(start_crc, object);
    auto sent = co_await send_object(s, kObjectData, object, start, start_crc, end, end_crc, kFirmwareLabels);
    if (!sent) co_return sent;
    s.report(object_percent(end, length), "firmware");
    start = end;
    start_crc = end_crc;
  }
  s.report(100, "reboot");
  co_return DfuResult<void>();
}

}  // namespace

// Only the error text is passed out; the retry flag stays inside.
asio::awaitable<Result<void, std::string>> transfer_object(DfuLink& link, const DfuPackage& pkg, DfuOptions options,
                                                           DfuProgressSink sink) {
  DfuSession s;
  s.link = &link;
  s.packetSize = options.packetSize;
  s.requestTimeoutMs = options.requestTimeoutMs;
  s.maxRetries = options.maxRetries;
  s.prnInterval = options.prnInterval;
  s.percent = 0;
  s.sink = std::move(sink);
  if (auto v = validate_lengths(pkg.init_packet.size(), pkg.firmware.size(), s.packetSize, s.requestTimeoutMs); !v) {
    co_return v;
  }
  auto r = co_await run_transfer(s, pkg);
  if (!r) co_return Err(std::move(r).error().text);
  co_return Result<void, std::string>();
}

}  // namespace ring::dfu_protocol
