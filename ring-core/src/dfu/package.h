// DfuPackage: the two images of a DFU package (a zip archive with `manifest.json`), read from
// the caller's bytes.
//
//   Result<DfuPackage, std::string> pkg = DfuPackage::parse(bytes);
//
// `parse` is pure (no input or output, no shared state) and reads the archive in place, without
// copying it. Our own checks run before the zip reader (length, end record, no zip64), we keep
// our own name index (the later of two equal names wins), and each entry is extracted with a
// 16777216-byte limit, a size check against its declared size and a CRC-32 check. Every failure
// is a text; the firmware-update run reports it as "DFU zip-parse failed: <text>".
// Only application-only packages are accepted. Empty images pass here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring {

struct DfuPackage {
  // The largest entry that is extracted (inclusive).
  static constexpr std::size_t kMaxEntryBytes = 16777216;

  std::vector<std::uint8_t> init_packet;  // the file named by `dat_file`
  std::vector<std::uint8_t> firmware;     // the file named by `bin_file`

  static Result<DfuPackage, std::string> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace ring
