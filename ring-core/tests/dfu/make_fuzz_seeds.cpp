// Writes the seeds of dfu_package_fuzzer into the directory given on the command line:
//   build/ring-core/src/dfu/dfu_fuzz_seeds ring-core/fuzz/seeds/dfu_package_fuzzer
// Each seed is a mode byte (0: package bytes, 1: manifest text) and the input, all made by the
// in-memory zip writer.
#include <cstdio>
#include <fstream>
#include <string>

#include "ring-core/tests/support/zip_writer.h"

using namespace ring::test;

namespace {

// The seed directory, set once from argv before any seed is written; write joins every file name
// onto it.
std::string dir;

// Each seed file holds one mode byte and then the input bytes, so the fuzzer can tell a package
// (mode 0) from manifest text (mode 1) before reading anything else.
void write(const std::string& name, std::uint8_t mode, const Bytes& input) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
}

// Mode 0 seed: the archive is serialised by write_zip, so any field edited on the ZipArchive shows
// up in the bytes.
void package(const std::string& name, ZipArchive zip) { write(name, 0, write_zip(zip)); }
// Mode 1 seed: the manifest text goes in as its raw bytes, with no archive around it.
void manifest(const std::string& name, const std::string& text) { write(name, 1, bytes_of(text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  // The repeated phrase gives deflate back-references to encode, so the stored and deflated seeds
  // differ in their payloads.
  const Bytes fw = bytes_of("firmware image firmware image firmware image \x01\x02\x03\x04");
  const Bytes init = bytes_of("init packet");

  package("stored", application_package(fw, init, 0));
  package("deflated", application_package(fw, init, 8));
  package("empty_images", application_package({}, {}, 8));
  package("lone_end_record", {});
  {
    // A comment in the end record moves the record away from the end of the file.
    ZipArchive z = application_package(fw, init, 8);
    z.end.comment = bytes_of("a comment");
    package("comment", z);
  }
  {
    ZipArchive z = application_package(fw, init, 8);
    // A second manifest.json after the first, naming a firmware file the archive does not hold.
    z.entries.push_back({.name = "manifest.json", .data = bytes_of(application_manifest("x.bin", "app.dat"))});
    package("two_manifests", z);
  }
  {
    ZipArchive z = application_package(fw, init, 8);
    // 0xFFFF in the total-entry count is the zip64 marker value.
    z.end.total_entries = 0xFFFF;
    package("zip64_marker", z);
  }
  {
    ZipArchive z = application_package(fw, init, 8);
    // Entry 1 of application_package is the firmware; bit 0 of its flags marks it encrypted.
    z.entries[1].flags |= 1;
    package("encrypted", z);
  }
  {
    ZipArchive z = application_package(fw, init, 8);
    // Method 12 is bzip2, which the package reader names and refuses.
    z.entries[1].method = 12;
    package("bzip2_method", z);
  }
  {
    ZipArchive z = application_package(fw, init, 8);
    // The declared size is one byte more than the firmware's real length.
    z.entries[1].declared_size = static_cast<std::uint32_t>(fw.size() + 1);
    package("size_mismatch", z);
  }
  {
    // Stored method (0), so the zeroed CRC of the init packet entry (entry 2) is the only thing
    // wrong.
    ZipArchive z = application_package(fw, init, 0);
    z.entries[2].crc = 0;
    package("crc_mismatch", z);
  }
  {
    ZipArchive z = application_package(fw, init, 8);
    // 100000 zero bytes deflate to a small payload, which makes for a large expansion ratio.
    z.entries[1].data = Bytes(100000, 0);
    package("zeros", z);
  }

  manifest("manifest_application", application_manifest("app.bin", "app.dat"));
  manifest("manifest_null_segments",
           R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}, "softdevice": null,)"
           R"( "bootloader": null, "softdevice_bootloader": null}})");
  // Segments that are present but not null, as an object, a number and an array.
  manifest("manifest_segments",
           R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}, "softdevice": {},)"
           R"( "bootloader": 1, "softdevice_bootloader": [2]}})");
  manifest("manifest_missing_dat", R"({"manifest": {"application": {"bin_file": "app.bin"}}})");
  manifest("manifest_wrong_type", R"({"manifest": {"application": {"bin_file": 1.5e3, "dat_file": true}}})");
  manifest("manifest_trailing", application_manifest("app.bin", "app.dat") + " trailing");
  // The bin_file names the manifest itself, and the dat_file names an entry that is not there.
  manifest("manifest_names_itself", application_manifest("manifest.json", "other.bin"));
  manifest("manifest_escapes", R"({"manifest": {"application": {"bin_file": "app\u002ebin", "dat_file": "\u0061pp.dat"}}})");
  return 0;
}
