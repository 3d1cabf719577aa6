// ZipWriter: builds zip archives in memory for the package reader's tests, seeds and fuzz target.
//
//   ring::test::ZipArchive zip;
//   zip.entries.push_back({.name = "manifest.json", .data = bytes_of(text)});
//   zip.entries.push_back({.name = "app.bin", .data = image, .method = 8});   // deflated here
//   std::vector<std::uint8_t> bytes = ring::test::write_zip(zip);
//
// Every field that the reader's checks look at can be set by hand: general-purpose flags,
// compression method, declared sizes, CRC-32, the end record's counts, size and offset, its
// comment (and a comment length that disagrees with it), bytes after the archive, and any number
// of entries with the same name. Unset fields take the values a well-formed archive has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ring::test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);

struct ZipEntry {
  std::string name{};
  Bytes data{};             // the content as the reader should see it
  std::uint16_t method = 0;  // 0 stored, 8 deflated (compressed here); any other value stores `data` as is
  std::uint16_t flags = 0;   // general-purpose flags (bit 0: encrypted)
  std::optional<std::uint32_t> crc{};            // recorded CRC-32 (default: the CRC of `data`)
  std::optional<std::uint32_t> declared_size{};  // recorded uncompressed size (default: data size)
  std::optional<Bytes> payload{};                // the bytes stored in the archive (default: from `data`)
};

struct ZipEnd {
  std::optional<std::uint16_t> disk_entries;   // entries on this disk (default: the count)
  std::optional<std::uint16_t> total_entries;  // total entries (default: the count)
  std::optional<std::uint32_t> cd_size;        // central directory size (default: its size)
  std::optional<std::uint32_t> cd_offset;      // central directory offset (default: its offset)
  Bytes comment;
  std::optional<std::uint16_t> comment_length;  // default: the comment's size
};

struct ZipArchive {
  std::vector<ZipEntry> entries;
  ZipEnd end;
  Bytes trailing;  // bytes after the end record
};

Bytes write_zip(const ZipArchive& archive);

// Raw deflate (no zlib header), as zip entries hold it.
Bytes deflate_raw(const Bytes& data);
std::uint32_t crc32_of(const Bytes& data);

// A well-formed application package: manifest.json naming `bin_name` and `dat_name`, then the
// two images (deflated when `method` is 8).
ZipArchive application_package(const Bytes& firmware, const Bytes& init_packet, std::uint16_t method = 8,
                               std::string bin_name = "app.bin", std::string dat_name = "app.dat");
std::string application_manifest(std::string_view bin_name, std::string_view dat_name);

}  // namespace ring::test
