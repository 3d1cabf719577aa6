// Update schemes: selector parsing, the quoting of an unknown selector, and the texts of the
// back-ends that refuse.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/dfu/ota.h"
#include "ring-core/tests/support/async_test.h"

namespace ring {
namespace {

// Surrounding Unicode White_Space is trimmed, including U+00A0, U+2028 and U+3000, and the name is
// then compared without regard to ASCII case. U+200B is not trimmed, and U+0130 does not match I.
// A malformed byte, an inner space or an extra suffix leaves the selector Unknown.
TEST(OtaSchemeTest, ParseTable) {
  struct Case {
    std::string selector;
    OtaScheme expected;
  };
  const std::vector<Case> cases = {
      {"nordic", OtaScheme::Nordic},
      {"NORDIC", OtaScheme::Nordic},
      {"NoRdIc", OtaScheme::Nordic},
      {"  nordic  ", OtaScheme::Nordic},
      {"\tNordic \t", OtaScheme::Nordic},
      {"\r\nnordic\n", OtaScheme::Nordic},
      {"\xE3\x80\x80nordic\xE3\x80\x80", OtaScheme::Nordic},  // U+3000 ideographic space
      {"\xC2\xA0" "ambiq\xE2\x80\xA8", OtaScheme::Ambiq},         // U+00A0, U+2028
      {"AMBIQ", OtaScheme::Ambiq},
      {"phy", OtaScheme::Phy},
      {" Phy ", OtaScheme::Phy},
      {"", OtaScheme::Unknown},
      {"   ", OtaScheme::Unknown},
      {"nordic1", OtaScheme::Unknown},
      {"nor dic", OtaScheme::Unknown},
      {"n\xC3\xB3rdic", OtaScheme::Unknown},     // accented o
      {"NORD\xC4\xB0" "C", OtaScheme::Unknown},  // dotted capital I (U+0130)
      {"\xE2\x80\x8Bnordic", OtaScheme::Unknown},  // U+200B is no White_Space
      {"nordic\xFF", OtaScheme::Unknown},          // a malformed byte
      {"ambiq.zip", OtaScheme::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ota_scheme(c.selector), c.expected) << "selector: " << c.selector;
  }
}

// Nordic has no description of its own and gets the same text as Unknown. The Phy description is
// checked only by its length, its prefix and its closing parenthesis.
TEST(OtaSchemeTest, NamesAndDescriptions) {
  EXPECT_EQ(ota_scheme_name(OtaScheme::Nordic), "nordic");
  EXPECT_EQ(ota_scheme_name(OtaScheme::Ambiq), "ambiq");
  EXPECT_EQ(ota_scheme_name(OtaScheme::Phy), "phy");
  EXPECT_EQ(ota_scheme_name(OtaScheme::Unknown), "unknown");
  EXPECT_EQ(ota_scheme_description(OtaScheme::Ambiq), "Ambiq AMOTA (Apollo MCU private OTA, implemented via AmotaUtils)");
  const std::string phy(ota_scheme_description(OtaScheme::Phy));
  EXPECT_EQ(phy.size(), 42u);
  EXPECT_EQ(phy.rfind("Phy OTACore (vendor-closed ", 0), 0u);
  EXPECT_EQ(phy.back(), ')');
  EXPECT_EQ(ota_scheme_description(OtaScheme::Nordic), "unknown scheme");
  EXPECT_EQ(ota_scheme_description(OtaScheme::Unknown), "unknown scheme");
}

TEST(OtaSchemeTest, QuotingTable) {
  struct Case {
    std::string selector;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {" spaced ", "\" spaced \""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"\x01\x1B\x7F", "\"\\u{1}\\u{1b}\\u{7f}\""},                 // controls and DEL
      {"\xC2\x85", "\"\\u{85}\""},                                  // C1 control
      {"e\xCC\x81", "\"e\\u{301}\""},                               // combining acute accent
      {"a\xE2\x80\x8B" "b", "\"a\\u{200b}b\""},                     // zero width space (format)
      {"\xCD\xB8", "\"\\u{378}\""},                                 // unassigned
      {"\xE3\x80\x80", "\"\\u{3000}\""},                            // ideographic space
      {"\xEE\x80\x80", "\"\\u{e000}\""},                            // private use
      {"n\xC3\xB3rdic \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"n\xC3\xB3rdic \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xFF", "\"\\u{fffd}\""},                                    // malformed byte
  };
  for (const auto& c : cases) EXPECT_EQ(quote_ota_selector(c.selector), c.quoted) << "selector: " << c.selector;
}

TEST(OtaSchemeTest, UnknownSelectorTextQuotesTheSelectorAsGiven) {
  // The selector is quoted as given, not trimmed, so its leading space stays and its tab shows as
  // \t.
  EXPECT_EQ(unknown_selector_text(" nordic1\t"),
            "OTA scheme selector \" nordic1\\t\" is not recognised: it is not a device version or a firmware file "
            "name. Pass NORDIC for the Nordic Secure DFU path; AMBIQ and PHY are recognised selectors but their "
            "vendor-closed backends are not implemented here, so they always fail. Selectors are case-insensitive "
            "and trimmed. No DFU backend was selected.");
}

TEST(OtaSchemeTest, RefusingBackendsFailAtOnceWithTheirTexts) {
  // Only the length and the first 37 characters of the placeholder text are pinned.
  EXPECT_EQ(kPlaceholderBackendText.size(), 444u);
  EXPECT_EQ(kPlaceholderBackendText.substr(0, 37), "Nordic DFU flashing is not built in: ");
  const std::string ambiq =
      "OTA scheme \"ambiq\" (Ambiq AMOTA (Apollo MCU private OTA, implemented via AmotaUtils)) is not supported on "
      "desktop: it depends on a vendor-closed flashing library, and no open-source desktop equivalent exists. Only "
      "the Nordic Secure DFU path is available on desktop. If this is a Nordic DFU zip, pass \"NORDIC\".";
  EXPECT_EQ(unsupported_scheme_text(OtaScheme::Ambiq), ambiq);
  const std::string phy = unsupported_scheme_text(OtaScheme::Phy);
  // The Phy text is its own description plus the Ambiq text from ") is not supported" onward, so
  // the two differ only in the scheme name and description.
  EXPECT_EQ(phy, "OTA scheme \"phy\" (" + std::string(ota_scheme_description(OtaScheme::Phy)) +
                     ambiq.substr(ambiq.find(") is not supported")));

  asio::io_context ctx;
  int reports = 0;
  auto sink = [&](const OtaProgress&) { ++reports; };
  const std::vector<std::uint8_t> package = {1, 2, 3};
  struct Run {
    std::shared_ptr<DfuBackend> backend;
    std::string expected;
  };
  const std::vector<Run> runs = {{std::make_shared<PlaceholderBackend>(), std::string(kPlaceholderBackendText)},
                                 {std::make_shared<UnsupportedSchemeBackend>(OtaScheme::Ambiq), ambiq},
                                 {std::make_shared<UnsupportedSchemeBackend>(OtaScheme::Phy), phy}};
  for (const auto& r : runs) {
    auto out = std::make_shared<std::optional<Result<void, std::string>>>();
    // The coroutine takes its arguments by value, so its frame holds its own shared_ptrs, sink and
    // span. The span still refers to package, which lives until the loop ends.
    auto task = [](std::shared_ptr<DfuBackend> b, std::span<const std::uint8_t> bytes, DfuProgressSink s,
                   std::shared_ptr<std::optional<Result<void, std::string>>> slot) -> asio::awaitable<void> {
      *slot = co_await b->update(bytes, std::move(s));
    };
    auto probe = test::start(ctx, task(r.backend, package, sink, out));
    // One drain is enough, because a refusing backend finishes without waiting on any timer.
    test::drain(ctx);
    ASSERT_TRUE(probe->succeeded());
    ASSERT_TRUE(out->has_value());
    ASSERT_FALSE((*out)->ok());
    EXPECT_EQ((*out)->error(), r.expected);
  }
  // None of the refusing backends reports progress.
  EXPECT_EQ(reports, 0);
}

// These are the values update_dfu_options returns, fixed as constants.
TEST(OtaSchemeTest, UpdateOptionsAreTheFixedConstants) {
  const DfuOptions o = update_dfu_options();
  EXPECT_EQ(o.packetSize, 20u);
  EXPECT_EQ(o.requestTimeoutMs, 20000u);
  EXPECT_EQ(o.maxRetries, 3u);
  EXPECT_EQ(o.prnInterval, 12u);
}

}  // namespace
}  // namespace ring
