/*
 * Reads manifest.json strictly into ManifestRoot, Manifest and Application. nlohmann::json parses
 * the text, then each reader checks one level and passes a path such as "$.manifest.application"
 * down, so errors name where they arose. For optional parts, missing and null both mean absent.
 * Unlisted keys are skipped, and the first error found ends the read.
 */
#include "ring-core/src/dfu/manifest.h"

namespace ring::dfu {

namespace {

using json = nlohmann::json;
using Text = Result<std::string, std::string>;

// What a value is, in the words of the type errors.
std::string found(const json& v) {
  // Strings are described through dump(), so they keep their JSON quotes: 5 gives "integer `5`"
  // and "x" gives string "x" in quotes.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

// For example, a number 5 under bin_file yields "invalid type: integer `5`, expected a string at
// $.manifest.application.bin_file".
std::string type_error(const json& v, std::string_view expected, const std::string& path) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected) + " at " + path;
}

// The value of `key`, or null when the object lacks it.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Text read_string(const json& object, const char* key, const std::string& path) {
  const json* v = member(object, key);
  // A missing key reports the enclosing object's path plus the key name. A wrong type reports the
  // key's own path.
  if (!v) return Err("missing field `" + std::string(key) + "` at " + path);
  if (!v->is_string()) return Err(type_error(*v, "a string", path + "." + key));
  return v->get<std::string>();
}

// An optional segment: missing and null both count as absent.
std::optional<json> read_any(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Result<std::optional<Application>, std::string> read_application(const json& v, const std::string& path) {
  if (v.is_null()) return std::optional<Application>();
  if (!v.is_object()) return Err(type_error(v, "struct Application", path));
  Application app;
  // bin_file is read first, so an object lacking both fields reports bin_file.
  RING_TRY(bin, read_string(v, "bin_file", path));
  RING_TRY(dat, read_string(v, "dat_file", path));
  app.bin_file = std::move(bin).value();
  app.dat_file = std::move(dat).value();
  return std::optional<Application>(std::move(app));
}

Result<std::optional<Manifest>, std::string> read_manifest(const json& v, const std::string& path) {
  if (v.is_null()) return std::optional<Manifest>();
  if (!v.is_object()) return Err(type_error(v, "struct Manifest", path));
  Manifest m;
  // A present but null application stays absent, through read_application's null case.
  if (const json* app = member(v, "application")) {
    RING_TRY(read, read_application(*app, path + ".application"));
    m.application = std::move(read).value();
  }
  m.softdevice = read_any(v, "softdevice");
  m.bootloader = read_any(v, "bootloader");
  m.softdevice_bootloader = read_any(v, "softdevice_bootloader");
  return std::optional<Manifest>(std::move(m));
}

}  // namespace

Result<ManifestRoot, std::string> parse_manifest(std::string_view text) {
  json doc;
  try {
    // Strict: the whole text must be one value followed by nothing but white space.
    doc = json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const json::exception& e) {
    return Err(std::string(e.what()));
  }
  // A non-object root, such as an array or a bare number, fails with path "$".
  if (!doc.is_object()) return Err(type_error(doc, "struct ManifestRoot", "$"));
  ManifestRoot root;
  if (const json* m = member(doc, "manifest")) {
    RING_TRY(read, read_manifest(*m, "$.manifest"));
    root.manifest = std::move(read).value();
  }
  return root;
}

}  // namespace ring::dfu
