// Update schemes and the back-ends that refuse: the part of the OTA controller that needs no
// Bluetooth (the controller itself, with its Nordic branch, is ring-ble/src/ota_controller.h).
//
//   parse_ota_scheme("  NORDIC\t")  -> OtaScheme::Nordic   (Unicode White_Space trimmed, A-Z folded)
//   parse_ota_scheme("nordic1")     -> OtaScheme::Unknown
//   unknown_selector_text("x\n")    -> "OTA scheme selector \"x\\n\" is not recognised: ..."
//
// The quoting of a selector in the Unknown text (`quote_ota_selector`) writes the selector in
// double quotes with \" and \\, \t \r \n and \0 for those four characters, and \u{<hex>} (lower
// case, no leading zeros) for every code point that ICU gives one of the general categories
// Cc (the other controls, DEL among them), Cf (format), Cs, Co, Cn (unassigned), Zl, Zp or Zs
// other than the ASCII space, and for every code point with the Grapheme_Extend property
// (combining marks). Every other character, the single quote included, is written as it is. A
// byte that does not start a well-formed UTF-8 sequence is written as \u{fffd}.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ring-core/src/dfu/backend.h"
#include "ring-core/src/util/result.h"

namespace ring {

enum class OtaScheme : std::uint8_t { Nordic = 0, Ambiq = 1, Phy = 2, Unknown = 3 };

// "nordic", "ambiq", "phy", "unknown".
std::string_view ota_scheme_name(OtaScheme scheme);
// The text of the unsupported-scheme message ("unknown scheme" for Nordic and Unknown).
std::string_view ota_scheme_description(OtaScheme scheme);

// Trims Unicode White_Space at both ends and compares with the three names, folding A-Z only.
// Never fails: anything else (the empty text included) is Unknown.
OtaScheme parse_ota_scheme(std::string_view selector);

// The selector as a quoted literal (rules above).
std::string quote_ota_selector(std::string_view selector);

// The failure of an update whose selector names no scheme (`selector` as given).
std::string unknown_selector_text(std::string_view selector);
// The failure of an Ambiq or Phy update.
std::string unsupported_scheme_text(OtaScheme scheme);

// The failure of every Nordic update without a native Nordic back-end.
extern const std::string_view kPlaceholderBackendText;

// The transfer options of every update: packetSize 20, requestTimeoutMs 20000, maxRetries 3,
// prnInterval 12.
DfuOptions update_dfu_options();

// The Nordic scheme without a native back-end: writes nothing, reports nothing, fails at once.
class PlaceholderBackend final : public DfuBackend {
 public:
  asio::awaitable<Result<void, std::string>> update(std::span<const std::uint8_t> package,
                                                    DfuProgressSink sink) override;
};

// Ambiq and Phy: fails at once with the unsupported-scheme text, reports nothing.
class UnsupportedSchemeBackend final : public DfuBackend {
 public:
  explicit UnsupportedSchemeBackend(OtaScheme scheme) : scheme_(scheme) {}
  asio::awaitable<Result<void, std::string>> update(std::span<const std::uint8_t> package,
                                                    DfuProgressSink sink) override;

 private:
  OtaScheme scheme_;
};

}  // namespace ring
