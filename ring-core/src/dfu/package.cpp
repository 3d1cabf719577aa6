/*
 * Turns the bytes of a DFU zip into the firmware image and init packet of an application-only
 * update. parse first checks the end-of-central-directory record itself, refusing short data and
 * zip64. It then opens the caller's buffer with libzip without copying, builds an exact name
 * index, reads and validates manifest.json, and extracts the two entries it names. extract holds
 * each entry to five checks: no encryption, stored or deflated data, the kMaxEntryBytes limit, the
 * declared size and the stored CRC-32.
 */
#include "ring-core/src/dfu/package.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <zip.h>
#include <zlib.h>

#include "ring-core/src/dfu/manifest.h"

namespace ring {

namespace {

using Bytes = std::vector<std::uint8_t>;
using BytesResult = Result<Bytes, std::string>;

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::size_t kReadChunk = 8192;
constexpr std::uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};

// Zip fields are little-endian, and le32 joins two le16 reads: bytes 01 02 03 04 give 0x04030201.
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The end-of-central-directory record: the first signature found scanning back from the last
// possible position, over at most the last 65557 bytes.
std::optional<std::size_t> find_end_record(std::span<const std::uint8_t> bytes) {
  // Needs bytes.size() >= kEndRecordSize, which parse checks first. last is the latest offset
  // where a whole record fits.
  const std::size_t last = bytes.size() - kEndRecordSize;
  const std::size_t window = kEndRecordSize + kMaxCommentSize;
  // The record may be followed by a comment of at most 65535 bytes, so the scan goes no further
  // back than that.
  const std::size_t first = bytes.size() > window ? bytes.size() - window : 0;
  // at runs from last down to first inclusive. The post-decrement test avoids wrapping below zero
  // when first is 0.
  for (std::size_t at = last + 1; at-- > first;) {
    if (std::equal(std::begin(kEndSignature), std::end(kEndSignature), bytes.data() + at)) return at;
  }
  return std::nullopt;
}

bool is_zip64(const std::uint8_t* record) {
  // The zip format puts the disk entry count, the total entry count, the directory size and the
  // directory offset at offsets 8, 10, 12 and 16. An all-ones value in any of them marks a zip64
  // archive.
  return le16(record + 8) == 0xFFFF || le16(record + 10) == 0xFFFF || le32(record + 12) == 0xFFFFFFFF ||
         le32(record + 16) == 0xFFFFFFFF;
}

// Our names for the compression methods the reader may meet (only 0 and 8 are extracted).
std::string method_name(std::uint16_t method) {
  switch (method) {
    case 0: return "stored";
    case 1: return "shrunk";
    case 2: case 3: case 4: case 5: return "reduced-" + std::to_string(method - 1);
    case 6: return "imploded";
    case 8: return "deflated";
    case 9: return "deflate64";
    case 10: return "pkware-implode";
    case 12: return "bzip2";
    case 14: return "lzma";
    case 18: return "ibm-terse";
    case 19: return "ibm-lz77";
    case 93: return "zstd";
    case 95: return "xz";
    case 96: return "jpeg";
    case 97: return "wavpack";
    case 98: return "ppmd";
    case 99: return "aes";
    default: return "unknown-" + std::to_string(method);
  }
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using File = std::unique_ptr<zip_file_t, FileCloser>;

std::uint32_t crc32_of(const Bytes& data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < data.size()) {
    // crc32 takes a uInt length, so data is fed in pieces of at most 2^30 bytes to keep each
    // length in range.
    const std::size_t n = std::min<std::size_t>(data.size() - at, std::size_t{1} << 30);
    crc = crc32(crc, data.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// The bytes of the entry at `index`, checked against its size limit, declared size and CRC-32.
BytesResult extract(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Err("failed to read zip entry: " + std::string(zip_strerror(za)));
  // The reader finds the entry's data through its local header when the data is first read:
  // a look at the first raw byte (neither decrypted nor inflated) reads it.
  {
    // ZIP_FL_ENCRYPTED reads the byte as stored. A bad local header therefore fails here with the
    // read error, before the encryption and method checks.
    File raw{zip_fopen_index(za, index, ZIP_FL_ENCRYPTED)};
    if (!raw) return Err("failed to read zip entry: " + std::string(zip_strerror(za)));
    std::uint8_t first;
    if (zip_fread(raw.get(), &first, 1) < 0) {
      return Err("failed to read zip entry: " + std::string(zip_file_strerror(raw.get())));
    }
  }
  const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";

  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return Err("encrypted zip entry is not supported: " + name);
  }
  // Any other method is named through method_name, so method 14 gives "method=lzma".
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    return Err("zip compression method not supported (method=" + method_name(st.comp_method) + "): " + name);
  }
  const std::uint64_t declared = st.size;
  if (declared > DfuPackage::kMaxEntryBytes) {
    return Err("zip entry declares " + std::to_string(declared) + " bytes, exceeding the " +
               std::to_string(DfuPackage::kMaxEntryBytes) + "-byte limit: " + name);
  }

  Bytes data;
  // declared is at most kMaxEntryBytes here, so the reservation is bounded by the limit, not by
  // what the data expands to.
  data.reserve(static_cast<std::size_t>(declared));
  File file{zip_fopen_index(za, index, 0)};
  if (!file) {
    return Err("zip entry decompression or CRC check failed: " + name + ": " + std::string(zip_strerror(za)));
  }
  // Bytes past the declared size are counted, not kept: the buffer is never grown.
  constexpr std::uint64_t kReadLimit = DfuPackage::kMaxEntryBytes + 1;
  std::array<std::uint8_t, kReadChunk> chunk;
  std::uint64_t total = 0;
  // Reading stops at kMaxEntryBytes + 1 bytes, which is enough to tell an over-long entry from one
  // exactly at the limit.
  while (total < kReadLimit) {
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), kReadLimit - total);
    const zip_int64_t n = zip_fread(file.get(), chunk.data(), want);
    if (n < 0) {
      return Err("zip entry decompression or CRC check failed: " + name + ": " +
                 std::string(zip_file_strerror(file.get())));
    }
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // A chunk is kept only if it ends within the declared size. For example, declared 100 with a
    // 150-byte read keeps nothing, total becomes 150 and the size check fails.
    if (total + got <= declared) data.insert(data.end(), chunk.data(), chunk.data() + got);
    total += got;
  }
  if (total > DfuPackage::kMaxEntryBytes) {
    return Err("zip entry expands beyond the " + std::to_string(DfuPackage::kMaxEntryBytes) + "-byte limit: " + name);
  }
  if (total != declared) {
    return Err("zip entry size mismatch (declared " + std::to_string(declared) + ", actual " + std::to_string(total) +
               "): " + name);
  }
  // An entry whose stat has no CRC is refused, as well as one whose data does not match.
  if (!(st.valid & ZIP_STAT_CRC) || crc32_of(data) != st.crc) return Err("zip entry CRC check failed: " + name);
  return data;
}

}  // namespace

Result<DfuPackage, std::string> DfuPackage::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEndRecordSize) return Err(std::string("not a valid zip file: data too short"));
  const std::optional<std::size_t> end = find_end_record(bytes);
  if (!end) return Err(std::string("not a valid zip file: End of Central Directory not found"));
  if (is_zip64(bytes.data() + *end)) return Err(std::string("zip64 format is not supported"));

  // The reader works on the caller's bytes in place; the archive owns the source once open.
  zip_error_t error;
  zip_error_init(&error);
  // The final 0 leaves the buffer owned by the caller. The archive takes the source over only when
  // opening succeeds, so on failure the source is freed here.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  Archive archive;
  if (source) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  if (!archive) {
    std::string text = "not a valid zip file: " + std::string(zip_error_strerror(&error));
    zip_error_fini(&error);
    return Err(std::move(text));
  }
  zip_error_fini(&error);

  // Our own name index: exact names, the later of two equal names wins.
  std::unordered_map<std::string, zip_uint64_t> index;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) return Err(std::string("zip central directory is corrupted"));
    // Assignment overwrites, so with duplicate names the higher index wins.
    index[name] = static_cast<zip_uint64_t>(i);
  }
  auto find = [&index](const std::string& name) -> std::optional<zip_uint64_t> {
    auto it = index.find(name);
    if (it == index.end()) return std::nullopt;
    return it->second;
  };

  const auto manifest_at = find("manifest.json");
  if (!manifest_at) return Err(std::string("DFU package is missing manifest.json"));
  // manifest.json goes through the same extract checks as the images.
  RING_TRY(manifest_bytes, extract(archive.get(), *manifest_at));
  const Bytes& mb = manifest_bytes.value();
  auto root = dfu::parse_manifest(std::string_view(reinterpret_cast<const char*>(mb.data()), mb.size()));
  if (!root) return Err("failed to parse DFU manifest.json: " + root.error());

  const auto& manifest = root->manifest;
  // A missing or null manifest and a missing or null application get the same refusal.
  if (!manifest || !manifest->application) {
    return Err(std::string(
        "only application-only DFU packages are supported (manifest is missing application.bin_file/dat_file)"));
  }
  std::string segments;
  // Present segments are listed in a fixed order: softdevice and bootloader together give
  // "softdevice, bootloader".
  auto note = [&segments](const std::optional<nlohmann::json>& segment, const char* name) {
    if (!segment) return;
    if (!segments.empty()) segments += ", ";
    segments += name;
  };
  note(manifest->softdevice, "softdevice");
  note(manifest->bootloader, "bootloader");
  note(manifest->softdevice_bootloader, "softdevice_bootloader");
  if (!segments.empty()) {
    return Err("only application-only DFU packages are supported (unsupported image segments: " + segments + ")");
  }

  const dfu::Application& app = *manifest->application;
  // Names from the manifest are looked up exactly as written.
  const auto bin_at = find(app.bin_file);
  if (!bin_at) return Err("DFU package is missing firmware image " + app.bin_file);
  const auto dat_at = find(app.dat_file);
  if (!dat_at) return Err("DFU package is missing init packet " + app.dat_file);

  // The firmware is extracted before the init packet, so when both are faulty the firmware's error
  // is returned.
  RING_TRY(firmware, extract(archive.get(), *bin_at));
  RING_TRY(init_packet, extract(archive.get(), *dat_at));
  DfuPackage package;
  package.firmware = std::move(firmware).value();
  package.init_packet = std::move(init_packet).value();
  return package;
}

}  // namespace ring
