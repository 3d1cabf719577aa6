// The manifest reader's own error forms (the package table covers how they reach the caller).
#include <gtest/gtest.h>

#include <string>

#include "ring-core/src/dfu/manifest.h"

namespace ring::dfu {
namespace {

// One table row: the manifest text, and the exact error expected or nullptr where the parse must
// succeed.
struct ManifestCase {
  const char* text;
  const char* error;  // nullptr: parses
};

// Each error names the JSON type that was found, the struct or string that was expected, and a
// path from $ down to the failing member. An empty object and a non-null softdevice both parse
// here; the package layer refuses them later.
TEST(DfuManifest, TypeAndMissingFieldTexts) {
  const ManifestCase cases[] = {
      {R"([])", "invalid type: sequence, expected struct ManifestRoot at $"},
      {R"("m")", "invalid type: string \"m\", expected struct ManifestRoot at $"},
      {R"(null)", "invalid type: null, expected struct ManifestRoot at $"},
      {R"({"manifest": 1.5})", "invalid type: floating point `1.5`, expected struct Manifest at $.manifest"},
      {R"({"manifest": {"application": true}})",
       "invalid type: boolean `true`, expected struct Application at $.manifest.application"},
      {R"({"manifest": {"application": {"dat_file": "d"}}})", "missing field `bin_file` at $.manifest.application"},
      {R"({"manifest": {"application": {"bin_file": null, "dat_file": "d"}}})",
       "invalid type: null, expected a string at $.manifest.application.bin_file"},
      {R"({"manifest": {"application": {"bin_file": "b", "dat_file": -3}}})",
       "invalid type: integer `-3`, expected a string at $.manifest.application.dat_file"},
      {R"({"manifest": {"application": {"bin_file": "b", "dat_file": {}}}})",
       "invalid type: map, expected a string at $.manifest.application.dat_file"},
      {R"({"manifest": {"application": {"bin_file": "b", "dat_file": "d"}}})", nullptr},
      {R"({"manifest": {"application": {"bin_file": "b", "dat_file": "d"}, "softdevice": []}})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    // Tags any failure with the row's manifest text.
    SCOPED_TRACE(c.text);
    auto r = parse_manifest(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
    }
  }
}

TEST(DfuManifest, KeepsTheValues) {
  auto r = parse_manifest(R"({"manifest": {"application": {"bin_file": "a b.bin", "dat_file": "\u00e9.dat"},
                              "softdevice": null, "bootloader": {"x": 1}}})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->manifest && r->manifest->application);
  EXPECT_EQ(r->manifest->application->bin_file, "a b.bin");
  EXPECT_EQ(r->manifest->application->dat_file, "\xc3\xa9.dat");
  EXPECT_FALSE(r->manifest->softdevice);
  ASSERT_TRUE(r->manifest->bootloader);
  // A segment's value is kept as raw JSON, not read into a struct.
  EXPECT_EQ(*r->manifest->bootloader, nlohmann::json({{"x", 1}}));
  EXPECT_FALSE(r->manifest->softdevice_bootloader);
}

TEST(DfuManifest, SyntaxErrorsAreTheJsonReadersText) {
  // The message is the JSON library's exception text, passed on unchanged. The input is 17
  // characters long, so column 17 is the closing brace, where the literal nul fails.
  auto r = parse_manifest("{\"manifest\": nul}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while parsing value - "
            "invalid literal; last read: '\"manifest\": nul}'");
  // A lone 0xFF inside a string is not valid UTF-8. Only a fragment of the message is checked.
  auto bad_utf8 = parse_manifest("{\"a\": \"\xff\"}");
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_NE(bad_utf8.error().find("ill-formed UTF-8 byte"), std::string::npos) << bad_utf8.error();
}

}  // namespace
}  // namespace ring::dfu
