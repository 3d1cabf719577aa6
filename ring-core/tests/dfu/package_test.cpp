// DfuPackage::parse over archives built in memory: every step of the parse and of entry
// extraction, bytes in, images or the exact error text out.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ring-core/src/dfu/package.h"
#include "ring-core/tests/support/zip_writer.h"

namespace ring::test {
namespace {

// This firmware is 61 bytes long, which is where the declared sizes 62 and 60 in the size-mismatch
// cases come from.
const Bytes kFirmware = bytes_of("firmware image \x01\x02\x03 with some repetition repetition repetition");
const Bytes kInit = bytes_of("init packet \x10\x20");

struct Images {
  Bytes firmware;
  Bytes init_packet;
};
using Expected = std::variant<Images, std::string>;

// bytes and expected are functions, so the 16 MiB inputs are built only when their case runs, not
// when the table is listed.
struct Case {
  std::string name;
  std::function<Bytes()> bytes;
  std::function<Expected()> expected;  // a function: some images are large and built on demand
};

// By default, the images that package() puts into the archive.
Expected images(Bytes firmware = kFirmware, Bytes init = kInit) { return Images{std::move(firmware), std::move(init)}; }
Expected text(std::string t) { return t; }

// Builds the standard three-entry package (manifest, firmware, init packet) and lets change edit
// it before it is serialised. Method 8 is deflate and 0 is stored.
Bytes package(std::function<void(ZipArchive&)> change, std::uint16_t method = 8) {
  ZipArchive zip = application_package(kFirmware, kInit, method);
  if (change) change(zip);
  return write_zip(zip);
}

// Replaces the text of entry 0, the manifest, and leaves everything else as built.
Bytes with_manifest(const std::string& manifest) {
  return package([&](ZipArchive& z) { z.entries[0].data = bytes_of(manifest); });
}

// The firmware entry (position 1 of application_package).
Bytes firmware_entry(std::function<void(ZipEntry&)> change, std::uint16_t method = 8) {
  return package([&](ZipArchive& z) { change(z.entries[1]); }, method);
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

const char* const kAppOnly =
    "only application-only DFU packages are supported (manifest is missing application.bin_file/dat_file)";

// The cases are grouped in the order the parser runs its checks, so each group reaches a check
// only after passing the ones before it.
std::vector<Case> cases() {
  std::vector<Case> c;
  auto add = [&c](std::string name, std::function<Bytes()> bytes, std::function<Expected()> expected) {
    c.push_back({std::move(name), std::move(bytes), std::move(expected)});
  };

  // ---- Before the reader: length, end record, zip64
  add("empty", [] { return Bytes(); }, [] { return text("not a valid zip file: data too short"); });
  // The smallest end record is 22 bytes, and the length is checked first. That is why even a real
  // signature in 21 bytes fails with "data too short".
  add("21 bytes", [] { return Bytes(21, 'x'); }, [] { return text("not a valid zip file: data too short"); });
  add("21 bytes of an end record", [] { return Bytes{0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
      [] { return text("not a valid zip file: data too short"); });
  // An end record with no entries passes the zip checks and fails only at the manifest lookup.
  add("lone 22-byte end record", [] { return write_zip({}); },
      [] { return text("DFU package is missing manifest.json"); });
  add("22 bytes without a signature", [] { return Bytes(22, 0); },
      [] { return text("not a valid zip file: End of Central Directory not found"); });
  add("signature too close to the end", [] {
        // 22 bytes whose signature starts at offset 1: past the last place a record can start.
        return Bytes{0, 0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      }, [] { return text("not a valid zip file: End of Central Directory not found"); });
  // 65535 is the longest comment an end record can declare. The record still lies within reach of
  // the backward search.
  add("record behind a 65535-byte comment", [] {
        return package([](ZipArchive& z) { z.end.comment = Bytes(65535, 'c'); });
      }, [] { return images(); });
  // One more byte after the longest comment puts the record beyond the search window.
  add("record behind a 65535-byte comment and one more byte", [] {
        return package([](ZipArchive& z) { z.end.comment = Bytes(65535, 'c'); z.trailing = {'j'}; });
      }, [] { return text("not a valid zip file: End of Central Directory not found"); });
  // Each of these four cases sets one end-record field to its all-ones value, and each on its own
  // is enough to trigger the zip64 refusal.
  add("zip64 marker in entries on this disk", [] { return package([](ZipArchive& z) { z.end.disk_entries = 0xFFFF; }); },
      [] { return text("zip64 format is not supported"); });
  add("zip64 marker in total entries", [] { return package([](ZipArchive& z) { z.end.total_entries = 0xFFFF; }); },
      [] { return text("zip64 format is not supported"); });
  add("zip64 marker in directory size", [] { return package([](ZipArchive& z) { z.end.cd_size = 0xFFFFFFFF; }); },
      [] { return text("zip64 format is not supported"); });
  add("zip64 marker in directory offset", [] { return package([](ZipArchive& z) { z.end.cd_offset = 0xFFFFFFFF; }); },
      [] { return text("zip64 format is not supported"); });
  add("the last of two end records counts", [] {
        // A record inside the comment of the real one is found first from the end.
        ZipArchive inner;
        // The inner record carries the zip64 marker, so the error shows which of the two records
        // was used.
        inner.end.total_entries = 0xFFFF;
        return package([&](ZipArchive& z) { z.end.comment = write_zip(inner); });
      }, [] { return text("zip64 format is not supported"); });

  // ---- The reader
  add("reader refuses a directory past the end", [] { return package([](ZipArchive& z) { z.end.cd_offset = 0x7FFFFFF0; }); },
      [] { return text("not a valid zip file: Zip archive inconsistent"); });

  // ---- Name index and manifest lookup
  add("two manifest.json entries: the later is read", [] {
        // Inserting at the front makes the real manifest the later entry. Lookup by name takes the
        // later of two entries with the same name.
        return package([](ZipArchive& z) {
          z.entries.insert(z.entries.begin(), {.name = "manifest.json", .data = bytes_of(application_manifest("gone.bin", "app.dat"))});
        });
      }, [] { return images(); });
  add("two manifest.json entries: the earlier is not read", [] {
        return package([](ZipArchive& z) {
          z.entries.push_back({.name = "manifest.json", .data = bytes_of(application_manifest("gone.bin", "app.dat"))});
        });
      }, [] { return text("DFU package is missing firmware image gone.bin"); });
  add("two firmware entries: the later is read", [] {
        return package([](ZipArchive& z) { z.entries.push_back({.name = "app.bin", .data = bytes_of("later")}); });
      }, [] { return images(bytes_of("later")); });
  // Name lookup is case-sensitive.
  add("manifest name differing in case", [] {
        return package([](ZipArchive& z) { z.entries[0].name = "Manifest.json"; });
      }, [] { return text("DFU package is missing manifest.json"); });
  add("bin_file differing in case", [] { return with_manifest(application_manifest("APP.bin", "app.dat")); },
      [] { return text("DFU package is missing firmware image APP.bin"); });
  add("dat_file not in the archive", [] { return with_manifest(application_manifest("app.bin", "other.dat")); },
      [] { return text("DFU package is missing init packet other.dat"); });
  // When both images are missing, only the firmware is reported, because it is looked up first.
  add("both names missing: the firmware is named", [] { return with_manifest(application_manifest("x.bin", "x.dat")); },
      [] { return text("DFU package is missing firmware image x.bin"); });

  // ---- Manifest content
  add("manifest key missing", [] { return with_manifest(R"({"other": 1})"); }, [] { return text(kAppOnly); });
  add("manifest null", [] { return with_manifest(R"({"manifest": null})"); }, [] { return text(kAppOnly); });
  add("application missing", [] { return with_manifest(R"({"manifest": {}})"); }, [] { return text(kAppOnly); });
  add("application null", [] { return with_manifest(R"({"manifest": {"application": null}})"); },
      [] { return text(kAppOnly); });
  const std::string app = R"("application": {"bin_file": "app.bin", "dat_file": "app.dat"})";
  add("softdevice present", [app] { return with_manifest(R"({"manifest": {)" + app + R"(, "softdevice": {"bin_file": "s"}}})"); },
      [] { return text("only application-only DFU packages are supported (unsupported image segments: softdevice)"); });
  // Any value other than null counts as present, even false; null segments are accepted.
  add("bootloader present as false", [app] { return with_manifest(R"({"manifest": {"bootloader": false, )" + app + "}}"); },
      [] { return text("only application-only DFU packages are supported (unsupported image segments: bootloader)"); });
  // The refused segments are listed as softdevice, bootloader, softdevice_bootloader, whatever
  // order the manifest gives them in.
  add("all three segments, listed in order", [app] {
        return with_manifest(R"({"manifest": {"softdevice_bootloader": 1, "bootloader": 2, "softdevice": 3, )" + app + "}}");
      }, [] {
        return text("only application-only DFU packages are supported (unsupported image segments: softdevice, "
                    "bootloader, softdevice_bootloader)");
      });
  // A manifest with no application gives the application error, even when it has a segment too.
  add("segments before the application check", [] { return with_manifest(R"({"manifest": {"softdevice": 1}})"); },
      [] { return text(kAppOnly); });
  add("null segments accepted", [app] {
        return with_manifest(R"({"manifest": {"softdevice": null, "bootloader": null, "softdevice_bootloader": null, )" + app + "}}");
      }, [] { return images(); });
  add("unknown keys ignored at every level", [] {
        return with_manifest(R"({"v": [1], "manifest": {"x": {}, "application": {"bin_file": "app.bin", "dat_file": "app.dat", "size": 5}}})");
      }, [] { return images(); });
  // Manifest parse errors get the "failed to parse DFU manifest.json: " prefix ahead of the
  // reader's own text.
  add("missing dat_file field", [] { return with_manifest(R"({"manifest": {"application": {"bin_file": "app.bin"}}})"); },
      [] { return text("failed to parse DFU manifest.json: missing field `dat_file` at $.manifest.application"); });
  add("bin_file not a string", [] { return with_manifest(R"({"manifest": {"application": {"bin_file": 7, "dat_file": "app.dat"}}})"); },
      [] { return text("failed to parse DFU manifest.json: invalid type: integer `7`, expected a string at $.manifest.application.bin_file"); });
  add("trailing text after the manifest", [] { return with_manifest(application_manifest("app.bin", "app.dat") + " x"); },
      [] {
        return text("failed to parse DFU manifest.json: [json.exception.parse_error.101] parse error at line 1, column 79: "
                    "syntax error while parsing value - invalid literal; last read: '\"app.dat\"}}} x'; expected end of input");
      });
  // White space after the JSON is allowed; any other trailing text is refused.
  add("trailing white space after the manifest", [] { return with_manifest(application_manifest("app.bin", "app.dat") + " \r\n\t"); },
      [] { return images(); });
  add("manifest not JSON", [] { return with_manifest(""); },
      [] {
        return text("failed to parse DFU manifest.json: [json.exception.parse_error.101] parse error at line 1, column 1: "
                    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal");
      });

  // ---- Entry extraction
  add("stored package gives exact images", [] { return package(nullptr, 0); }, [] { return images(); });
  add("deflated package gives exact images", [] { return package(nullptr, 8); }, [] { return images(); });
  // Empty firmware and init packet images are accepted and come out empty.
  add("empty images pass", [] {
        return write_zip(application_package({}, {}, 8));
      }, [] { return images({}, {}); });
  add("encrypted flag", [] { return firmware_entry([](ZipEntry& e) { e.flags |= 1; }); },
      [] { return text("encrypted zip entry is not supported: app.bin"); });
  // The encryption check covers the manifest entry too.
  add("encrypted manifest", [] { return package([](ZipArchive& z) { z.entries[0].flags |= 1; }); },
      [] { return text("encrypted zip entry is not supported: manifest.json"); });
  add("unsupported method bzip2", [] { return firmware_entry([](ZipEntry& e) { e.method = 12; }); },
      [] { return text("zip compression method not supported (method=bzip2): app.bin"); });
  // A method number with no name is shown as unknown-N.
  add("unsupported method without a name", [] { return firmware_entry([](ZipEntry& e) { e.method = 77; }); },
      [] { return text("zip compression method not supported (method=unknown-77): app.bin"); });
  // 16777216 bytes is 16 MiB. The declared size is refused before inflating, so the garbage
  // payload is never read.
  add("declared 16777217 refused before inflating", [] {
        return firmware_entry([](ZipEntry& e) { e.declared_size = 16777217; e.payload = Bytes{0xFF, 0xFF, 0xFF}; });
      }, [] { return text("zip entry declares 16777217 bytes, exceeding the 16777216-byte limit: app.bin"); });
  // Exactly at the limit is accepted.
  add("exactly 16777216 bytes read", [] { return firmware_entry([](ZipEntry& e) { e.data = zeros(16777216); }); },
      [] { return images(zeros(16777216)); });
  // Inflating stops at the limit even when the declared size is within it.
  add("16777217 bytes behind a declared 16777216", [] {
        return firmware_entry([](ZipEntry& e) { e.data = zeros(16777217); e.declared_size = 16777216; });
      }, [] { return text("zip entry expands beyond the 16777216-byte limit: app.bin"); });
  // With deflate, the size mismatch is found after inflating, against the 61 bytes that actually
  // come out.
  add("declared one byte more (deflated)", [] { return firmware_entry([](ZipEntry& e) { e.declared_size = e.data.size() + 1; }); },
      [] { return text("zip entry size mismatch (declared 62, actual 61): app.bin"); });
  add("declared one byte less (deflated)", [] { return firmware_entry([](ZipEntry& e) { e.declared_size = e.data.size() - 1; }); },
      [] { return text("zip entry size mismatch (declared 60, actual 61): app.bin"); });
  // Stored entries: the reader itself refuses a declared size that differs from the stored bytes.
  add("declared one byte more (stored)", [] { return firmware_entry([](ZipEntry& e) { e.declared_size = e.data.size() + 1; }, 0); },
      [] { return text("zip entry decompression or CRC check failed: app.bin: Zip archive inconsistent"); });
  add("declared one byte less (stored)", [] { return firmware_entry([](ZipEntry& e) { e.declared_size = e.data.size() - 1; }, 0); },
      [] { return text("zip entry decompression or CRC check failed: app.bin: Zip archive inconsistent"); });
  // A flipped byte in the stored payload no longer matches the CRC recorded from the original
  // data.
  add("a flipped data byte (stored)", [] {
        return firmware_entry([](ZipEntry& e) { Bytes p = e.data; p[3] ^= 0x01; e.payload = p; }, 0);
      }, [] { return text("zip entry decompression or CRC check failed: app.bin: CRC error"); });
  // A wrong recorded CRC is caught after inflating.
  add("a wrong recorded CRC (deflated)", [] { return firmware_entry([](ZipEntry& e) { e.crc = crc32_of(e.data) ^ 1; }); },
      [] { return text("zip entry decompression or CRC check failed: app.bin: CRC error"); });
  // Four 0xFF bytes are not a valid deflate stream, and the zlib message is passed on.
  add("a broken deflate stream", [] { return firmware_entry([](ZipEntry& e) { e.payload = Bytes{0xFF, 0xFF, 0xFF, 0xFF}; }); },
      [] { return text("zip entry decompression or CRC check failed: app.bin: Zlib error: data error"); });
  add("a broken local header", [] {
        Bytes b = package(nullptr);
        // The firmware's local header follows the manifest entry.
        const std::size_t at = 30 + 13 + deflate_raw(bytes_of(application_manifest("app.bin", "app.dat"))).size();
        b[at + 26] = 0xFF;  // name length: the data would start past the end
        b[at + 27] = 0xFF;
        return b;
      }, [] { return text("failed to read zip entry: Invalid argument"); });
  // The firmware is extracted before the init packet, so its encryption error is reported and the
  // init packet's bzip2 method is never reached.
  add("init packet checked after the firmware", [] {
        return package([](ZipArchive& z) { z.entries[1].flags |= 1; z.entries[2].method = 12; });
      }, [] { return text("encrypted zip entry is not supported: app.bin"); });
  // A stored-or-deflated init packet with a zeroed CRC fails the same check as the firmware, and
  // the error names app.dat.
  add("init packet checked too", [] { return package([](ZipArchive& z) { z.entries[2].crc = 0; }); },
      [] { return text("zip entry decompression or CRC check failed: app.dat: CRC error"); });
  return c;
}

class PackageTable : public ::testing::TestWithParam<Case> {};

// An expected error must match exactly; expected images must match byte for byte.
TEST_P(PackageTable, BytesGiveImagesOrExactText) {
  const Case& c = GetParam();
  const Bytes bytes = c.bytes();
  const Expected expected = c.expected();
  auto result = DfuPackage::parse(bytes);
  if (const auto* want = std::get_if<std::string>(&expected)) {
    ASSERT_FALSE(result.ok()) << "parsed, expected: " << *want;
    EXPECT_EQ(result.error(), *want);
  } else {
    const auto& img = std::get<Images>(expected);
    ASSERT_TRUE(result.ok()) << result.error();
    // EXPECT_TRUE with == is used so that a mismatch prints only the sizes, not up to 16 MiB of
    // bytes.
    EXPECT_TRUE(result->firmware == img.firmware) << "firmware of " << result->firmware.size() << " bytes";
    EXPECT_TRUE(result->init_packet == img.init_packet) << "init packet of " << result->init_packet.size() << " bytes";
  }
}

// A test name may hold only letters, digits and underscores, so every other character becomes '_'.
// For example, "21 bytes" becomes 21_bytes.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (char ch : info.param.name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

// cases() is run once, when the suite is instantiated; the bytes inside each case are built only
// when that test runs.
INSTANTIATE_TEST_SUITE_P(Dfu, PackageTable, ::testing::ValuesIn(cases()), case_name);

// The archive is read where it lies: parsing leaves the caller's bytes as they were, and a
// second parse of the same bytes gives the same images.
TEST(DfuPackage, ReadsTheCallersBytesInPlace) {
  const Bytes bytes = package(nullptr);
  // A copy taken before parsing, used to check that parsing leaves the caller's bytes unchanged.
  const Bytes before = bytes;
  auto first = DfuPackage::parse(bytes);
  auto second = DfuPackage::parse(bytes);
  ASSERT_TRUE(first.ok() && second.ok());
  // The input is unchanged after two parses, and the two parses give the same images.
  EXPECT_EQ(bytes, before);
  EXPECT_EQ(first->firmware, second->firmware);
  EXPECT_EQ(first->init_packet, second->init_packet);
}

}  // namespace
}  // namespace ring::test
