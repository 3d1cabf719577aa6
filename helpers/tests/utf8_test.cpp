/*
 * Checks repairUtf8 and isValidUtf8 on byte strings. Valid input passes through unchanged, and
 * each ill-formed subpart becomes one replacement character R. A truncated sequence thus counts
 * once, while overlong, surrogate or out-of-range sequences give one R per byte.
 */
#include "helpers/shared/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace ring::helpers {
namespace {

TEST(Utf8Repair, EachIllFormedSubpartBecomesOneReplacementCharacter) {
  // U+FFFD encoded in UTF-8, as the "U+FFFD itself" case shows.
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "hello", "hello"},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"U+FFFD itself", R, R},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"lone continuation", "a\x80" "b", "a" + R + "b"},
      {"two continuations", "\x80\x80", R + R},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated three-byte then ASCII", "\xE2\x82" "a", R + "a"},
      {"truncated four-byte at the end", "x\xF0\x9F\x98", "x" + R},
      {"truncated then valid", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"lead followed by lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUtf8(c.in), c.out);
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.in)));
    // Input counts as valid exactly when repair leaves it unchanged.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace ring::helpers
