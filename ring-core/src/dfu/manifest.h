// The `manifest.json` of a DFU package and its strict, typed reader.
//
// Shape: `ManifestRoot` {manifest?: Manifest|null}; `Manifest` {application?: Application|null,
// softdevice?, bootloader?, softdevice_bootloader?: any JSON value or null}; `Application`
// {bin_file: string, dat_file: string}. Keys not named are ignored at every level.
//
// Error texts (exact; docs/architecture.md lists them):
//   JSON syntax:   the JSON library's own message (only white space may follow the value)
//   wrong type:    "invalid type: <found>, expected <expected> at <path>"
//   missing field: "missing field `<key>` at <path>"
// <expected> is "a string", "struct Application", "struct Manifest" or "struct ManifestRoot";
// <path> is "$" for the document, then ".key" per level ("$.manifest.application.bin_file").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ring-core/src/util/result.h"

namespace ring::dfu {

struct Application {
  std::string bin_file;
  std::string dat_file;
};

struct Manifest {
  std::optional<Application> application;
  // Other image segments: present (and not null) only in packages this system refuses.
  std::optional<nlohmann::json> softdevice;
  std::optional<nlohmann::json> bootloader;
  std::optional<nlohmann::json> softdevice_bootloader;
};

struct ManifestRoot {
  std::optional<Manifest> manifest;
};

// Parses `text` (UTF-8) into a ManifestRoot, or returns the reader's error text.
Result<ManifestRoot, std::string> parse_manifest(std::string_view text);

}  // namespace ring::dfu
