// DFU packages from arbitrary bytes. The first byte picks the mode:
//   even: the rest is the package itself;
//   odd:  the rest is the text of manifest.json inside an otherwise valid package.
// Parsing never crashes, gives the same outcome twice, and images are what the archive holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "ring-core/src/dfu/manifest.h"
#include "ring-core/src/dfu/package.h"
#include "ring-core/tests/support/zip_writer.h"

namespace {

using ring::DfuPackage;
using ring::test::Bytes;

bool same(const ring::Result<DfuPackage, std::string>& a, const ring::Result<DfuPackage, std::string>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error() == b.error();
  return a->firmware == b->firmware && a->init_packet == b->init_packet;
}

void check_package(std::span<const std::uint8_t> bytes) {
  auto first = DfuPackage::parse(bytes);
  if (first.ok()) {
    if (first->firmware.size() > DfuPackage::kMaxEntryBytes) std::abort();
    if (first->init_packet.size() > DfuPackage::kMaxEntryBytes) std::abort();
  } else if (first.error().empty()) {
    std::abort();
  }
  if (!same(first, DfuPackage::parse(bytes))) std::abort();
}

// The package around a fuzzed manifest: stored entries, so that the manifest text is also
// readable in the archive as it is.
const ring::test::ZipArchive& template_package() {
  static const ring::test::ZipArchive zip = [] {
    ring::test::ZipArchive z = ring::test::application_package(ring::test::bytes_of("FIRMWARE"),
                                                               ring::test::bytes_of("INIT"), 0);
    z.entries.push_back({.name = "other.bin", .data = ring::test::bytes_of("OTHER"), .method = 8});
    return z;
  }();
  return zip;
}

void check_manifest(std::span<const std::uint8_t> text) {
  ring::test::ZipArchive zip = template_package();
  zip.entries[0].data.assign(text.begin(), text.end());
  const Bytes bytes = ring::test::write_zip(zip);
  auto result = DfuPackage::parse(bytes);
  if (!result.ok()) {
    if (result.error().empty()) std::abort();
    return;
  }
  // A package that parses names two entries of the archive; the images are their contents.
  auto manifest = ring::dfu::parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!manifest.ok() || !manifest->manifest || !manifest->manifest->application) std::abort();
  std::map<std::string, Bytes> contents;
  for (const auto& e : zip.entries) contents[e.name] = e.data;
  const auto& app = *manifest->manifest->application;
  if (!contents.count(app.bin_file) || !contents.count(app.dat_file)) std::abort();
  if (result->firmware != contents[app.bin_file] || result->init_packet != contents[app.dat_file]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    check_manifest(rest);
  } else {
    check_package(rest);
  }
  return 0;
}
