/*
 * Implements the selector handling and the refusing back-ends. Selectors are decoded as UTF-8 with
 * ICU macros, trimmed of Unicode White_Space and matched against three lower-case names by ASCII
 * folding. The same decoding drives the escaping in quote_ota_selector. The message builders
 * assemble the fixed failure texts that PlaceholderBackend and UnsupportedSchemeBackend return
 * from update, without reading the package or calling the sink.
 */
#include "ring-core/src/dfu/ota.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>

namespace ring {
namespace {

constexpr std::string_view kPhyPackage = "phy-otacore-v1";  // 14 characters, our own identifier

// One code point at `i` (advanced past it); a negative value for a malformed sequence.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  // U8_NEXT works on int32_t indices, so the position is converted in and out. It advances at
  // least one byte per call, so loops over it end even on malformed input.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(bytes, at, length, c);
  i = static_cast<std::size_t>(at);
  return c;
}

// Malformed sequences come back negative and count as not white space, so trimming stops at them.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  // Leading code points are decoded until the first that is not white space. For "  NORDIC\t",
  // begin stops at byte 2.
  while (begin < text.size()) {
    std::size_t next = begin;
    const std::size_t before = begin;
    const UChar32 c = next_code_point(text, next);
    if (!is_white_space(c)) {
      begin = before;
      break;
    }
    begin = next;
  }
  std::size_t end = text.size();
  // begin is U8_PREV's lower bound, so the backward scan cannot enter the trimmed prefix. For "
  // NORDIC\t", end stops at byte 8, leaving "NORDIC".
  while (end > begin) {
    // Step back to the start of the last code point.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto at = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(bytes, static_cast<std::int32_t>(begin), at, c);
    if (!is_white_space(c)) break;
    end = static_cast<std::size_t>(at);
  }
  return text.substr(begin, end - begin);
}

// Only text is folded, so lower must already be lower-case ASCII. Lengths are compared in bytes
// first, so a selector with a multi-byte letter never matches.
bool equals_folding_ascii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool needs_unicode_escape(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != 0x20;
    default:
      return false;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  std::array<std::uint8_t, U8_MAX_LENGTH> buffer{};
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer.data(), length, c);  // c is a scalar value: at most 4 bytes
  out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

}  // namespace

const std::string_view kPlaceholderBackendText =
    "Nordic DFU flashing is not built in: this placeholder never writes firmware. Construct the controller with a Nordic backend instead, e.g. `new RingOtaController({ nordicBackend: { deviceId } })` (napi) or pass a DfuBackend implementation to RingOtaController::new. The backend is responsible for writing TURN_DFU_BYTES on the main service so the ring reboots into the bootloader, reconnecting in DFU mode, and reporting progress via onProgress.";

std::string_view ota_scheme_name(OtaScheme scheme) {
  switch (scheme) {
    case OtaScheme::Nordic:
      return "nordic";
    case OtaScheme::Ambiq:
      return "ambiq";
    case OtaScheme::Phy:
      return "phy";
    case OtaScheme::Unknown:
      break;
  }
  return "unknown";
}

std::string_view ota_scheme_description(OtaScheme scheme) {
  // Built once and held in a function-local static, so the returned view stays valid for the rest
  // of the program.
  static const std::string phy = "Phy OTACore (vendor-closed " + std::string(kPhyPackage) + ")";
  switch (scheme) {
    case OtaScheme::Ambiq:
      return "Ambiq AMOTA (Apollo MCU private OTA, implemented via AmotaUtils)";
    case OtaScheme::Phy:
      return phy;
    case OtaScheme::Nordic:
    case OtaScheme::Unknown:
      break;
  }
  return "unknown scheme";
}

OtaScheme parse_ota_scheme(std::string_view selector) {
  const std::string_view core = trim_white_space(selector);
  if (equals_folding_ascii(core, "nordic")) return OtaScheme::Nordic;
  if (equals_folding_ascii(core, "ambiq")) return OtaScheme::Ambiq;
  if (equals_folding_ascii(core, "phy")) return OtaScheme::Phy;
  return OtaScheme::Unknown;
}

std::string quote_ota_selector(std::string_view selector) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < selector.size()) {
    const UChar32 c = next_code_point(selector, i);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (c < 0) {
      out += "\\u{fffd}";
    } else if (needs_unicode_escape(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string unknown_selector_text(std::string_view selector) {
  return "OTA scheme selector " + quote_ota_selector(selector) +
         " is not recognised: it is not a device version or a firmware file name. Pass NORDIC for the Nordic Secure "
         "DFU path; AMBIQ and PHY are recognised selectors but their vendor-closed backends are not implemented here, "
         "so they always fail. Selectors are case-insensitive and trimmed. No DFU backend was selected.";
}

std::string unsupported_scheme_text(OtaScheme scheme) {
  return "OTA scheme \"" + std::string(ota_scheme_name(scheme)) + "\" (" + std::string(ota_scheme_description(scheme)) +
         ") is not supported on desktop: it depends on a vendor-closed flashing library, and no open-source desktop "
         "equivalent exists. Only the Nordic Secure DFU path is available on desktop. If this is a Nordic DFU zip, "
         "pass \"NORDIC\".";
}

DfuOptions update_dfu_options() {
  DfuOptions options;
  options.packetSize = 20;
  options.requestTimeoutMs = 20000;
  options.maxRetries = 3;
  options.prnInterval = 12;
  return options;
}

// Both parameters are unnamed: nothing is read or reported before the error.
asio::awaitable<Result<void, std::string>> PlaceholderBackend::update(std::span<const std::uint8_t>, DfuProgressSink) {
  co_return Err(std::string(kPlaceholderBackendText));
}

asio::awaitable<Result<void, std::string>> UnsupportedSchemeBackend::update(std::span<const std::uint8_t>,
                                                                            DfuProgressSink) {
  co_return Err(unsupported_scheme_text(scheme_));
}

}  // namespace ring
