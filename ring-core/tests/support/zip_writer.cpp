/*
 * Writes zip archives into a byte vector. Each entry's local header and payload go straight to the
 * output, while its central directory record is built in a second buffer; that buffer is appended
 * once every entry is written, followed by the end record, the comment and any trailing bytes.
 * Each recorded value uses the entry's or end record's override when one is set, and the value
 * computed from the data otherwise. zlib supplies the CRC-32 and the raw deflate.
 */
#include "ring-core/tests/support/zip_writer.h"

#include <stdexcept>

#include <zlib.h>

namespace ring::test {

namespace {

// Writes the low 16 bits little-endian and drops anything higher, so 0x1234 becomes 0x34 then
// 0x12.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uint32_t crc32_of(const Bytes& data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < data.size()) {
    // Feeds at most 2^30 bytes per call, so each length fits in zlib's uInt.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
    crc = crc32(crc, data.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(crc);
}

Bytes deflate_raw(const Bytes& data) {
  z_stream zs{};
  // A windowBits of -15 asks zlib for a raw deflate stream with no zlib header or checksum; any
  // setup failure throws.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound sizes the buffer so that the single Z_FINISH call below can finish; any other
  // outcome throws.
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Ends the stream before checking rc so that zlib's state is freed on the error path as well.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  // Trims the buffer from its worst-case size to the bytes actually produced.
  out.resize(zs.total_out);
  return out;
}

Bytes write_zip(const ZipArchive& archive) {
  Bytes out;
  Bytes central;
  for (const ZipEntry& e : archive.entries) {
    // An explicit payload is used verbatim whatever the method; without one, only method 8
    // deflates and every other method stores the data as is.
    const Bytes payload = e.payload ? *e.payload : (e.method == 8 ? deflate_raw(e.data) : e.data);
    // The CRC and size default from data, not payload, so an overriding payload still records the
    // data's values unless those are overridden too.
    const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const auto compressed = static_cast<std::uint32_t>(payload.size());
    // The local header's offset, which the central record below points back to.
    const auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);       // time
    put16(out, 0x21);    // date: 1980-01-01
    put32(out, crc);
    put32(out, compressed);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra length
    append(out, e.name);
    append(out, payload);

    put32(central, 0x02014b50);
    put16(central, 20);  // version made by
    put16(central, 20);  // version needed
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, compressed);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra length
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    append(central, e.name);
  }
  // The central directory starts right after the last local entry.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  append(out, central);

  const ZipEnd& end = archive.end;
  // The entry count is truncated to 16 bits, as the end record holds it.
  const auto count = static_cast<std::uint16_t>(archive.entries.size());
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk with the central directory
  put16(out, end.disk_entries.value_or(count));
  put16(out, end.total_entries.value_or(count));
  put32(out, end.cd_size.value_or(static_cast<std::uint32_t>(central.size())));
  put32(out, end.cd_offset.value_or(cd_offset));
  // The length written can disagree with the comment bytes appended right after it.
  put16(out, end.comment_length.value_or(static_cast<std::uint16_t>(end.comment.size())));
  append(out, end.comment);
  append(out, archive.trailing);
  return out;
}

std::string application_manifest(std::string_view bin_name, std::string_view dat_name) {
  // The names are spliced into the JSON as they are, without escaping.
  return std::string(R"({"manifest": {"application": {"bin_file": ")") + std::string(bin_name) +
         R"(", "dat_file": ")" + std::string(dat_name) + R"("}}})";
}

ZipArchive application_package(const Bytes& firmware, const Bytes& init_packet, std::uint16_t method,
                               std::string bin_name, std::string dat_name) {
  ZipArchive zip;
  // Puts the manifest first, then the firmware, then the init packet, all with the same method.
  zip.entries.push_back({.name = "manifest.json", .data = bytes_of(application_manifest(bin_name, dat_name)),
                         .method = method});
  zip.entries.push_back({.name = std::move(bin_name), .data = firmware, .method = method});
  zip.entries.push_back({.name = std::move(dat_name), .data = init_packet, .method = method});
  return zip;
}

}  // namespace ring::test
