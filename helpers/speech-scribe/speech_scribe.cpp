/*
 * Handles one speech-scribe command line against the recogniser held in ScribeContext.
 * handleCommand parses the line, applies the system gate and dispatches: availability answers with
 * the usable locales, while transcription picks a locale, opens and starts a transcriber, joins
 * its pieces and answers with the trimmed text. Every answer goes through emitEvent, which stamps
 * "ts" and writes through context.emit, and each path writes at most one event. Text from outside
 * the program is repaired to valid UTF-8 before it enters an event.
 */
#include "helpers/speech-scribe/speech_scribe.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "helpers/shared/request_line.h"
#include "helpers/shared/utf8.h"

namespace ring::speech {
namespace {

// ASCII-only helpers: bytes of multi-byte UTF-8 sequences pass through lowercase unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Whitespace and newlines: the ASCII ones and Unicode's other space separators and line ends.
bool isWhitespace(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `i` of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The length comes from the lead byte alone, so the text must already be valid UTF-8.
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the lead byte's payload bits, 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. Example: "é" as C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Trims whitespace and newlines at both ends of valid UTF-8 text.
std::string trim(std::string_view s) {
  // Leading whitespace is skipped first; text made only of whitespace leaves begin at the end and
  // gives an empty string.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [c, n] = decodeAt(s, begin);
    if (!isWhitespace(c)) break;
    begin += n;
  }
  std::size_t end = begin;
  // end moves just past each non-whitespace code point, so trailing whitespace is dropped without
  // decoding backwards through multi-byte sequences.
  for (std::size_t i = begin; i < s.size();) {
    const auto [c, n] = decodeAt(s, i);
    i += n;
    if (!isWhitespace(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

// Outside text goes into an event only as valid UTF-8: an invalid line would not be written at all.
std::string clean(std::string_view text) { return helpers::repairUtf8(text); }

void emitEvent(const ScribeContext& context, helpers::HelperEvent event) {
  event["ts"] = helpers::helperTimestampMs();
  context.emit(event);
}

void emitError(const ScribeContext& context, const std::string& code, const std::string& message) {
  emitEvent(context, {{"type", "error"}, {"code", code}, {"message", clean(message)}});
}

// When the recogniser cannot run, the answer is an availability event with an empty list, not an
// error.
void handleCheckAvailability(const ScribeContext& context) {
  SpeechRecognizer& recognizer = *context.recognizer;
  if (!recognizer.isAvailable()) {
    emitEvent(context, {{"type", "availability"}, {"available", false}, {"locales", nlohmann::json::array()}});
    return;
  }
  auto locales = nlohmann::json::array();
  for (const auto& locale : usableLocales(recognizer)) locales.push_back(clean(locale));
  emitEvent(context, {{"type", "availability"}, {"available", true}, {"locales", std::move(locales)}});
}

// Each failure writes one error event and returns; only success writes a transcription event.
void handleTranscribe(const std::string& wavPath, const ScribeContext& context) {
  SpeechRecognizer& recognizer = *context.recognizer;
  if (!recognizer.isAvailable()) {
    emitError(context, "unavailable", "Apple Speech is not available on this Mac.");
    return;
  }
  const auto locales = usableLocales(recognizer);
  if (locales.empty()) {
    emitError(context, "no_locale", "No installed speech locale. Add a dictation language in System Settings.");
    return;
  }
  const std::string locale = preferredLocale(locales, context.currentLocale);
  // The transcriber is made for the chosen locale before the path is checked.
  const auto transcriber = recognizer.transcriber(locale);
  // A path the system would cut at U+0000 names another file: it cannot be read as asked.
  if (auto path = helpers::checkRequestPath(wavPath, "path"); !path) {
    emitError(context, "file_error", "Cannot read audio file: " + path.error().message);
    return;
  }
  if (auto opened = transcriber->open(wavPath); !opened) {
    emitError(context, "file_error", "Cannot read audio file: " + opened.error());
    return;
  }
  if (auto started = transcriber->start(); !started) {
    emitError(context, "file_error", "Analyzer failed to start: " + started.error());
    return;
  }
  // Pieces carry their own spacing, so they are appended with nothing between them.
  std::string text;
  for (;;) {
    auto piece = transcriber->next();
    if (!piece) {
      emitError(context, "file_error", "Transcription stream error: " + piece.error());
      return;
    }
    // An empty optional marks the end of the transcript.
    if (!piece.value()) break;
    text += *piece.value();
  }
  // Repair comes before trim because decodeAt reads lead bytes as if the text were valid.
  const std::string trimmed = trim(clean(text));
  if (trimmed.empty()) {
    emitError(context, "empty", "No speech detected.");
    return;
  }
  emitEvent(context, {{"type", "transcription"}, {"text", trimmed}, {"locale", clean(locale)}});
}

}  // namespace

std::string normaliseLocale(std::string_view identifier) {
  std::string out(identifier);
  for (char& c : out) c = c == '_' ? '-' : lower(c);
  return out;
}

// Examples: "en_GB.UTF-8" gives "en"; "en1" gives none, since a digit follows the letters;
// "C.UTF-8" gives none, since its letters are "C".
std::optional<std::string> languageCode(std::string_view identifier) {
  std::size_t n = 0;
  while (n < identifier.size() && isLetter(identifier[n])) ++n;
  if (n == 0) return std::nullopt;
  if (n < identifier.size() && identifier[n] != '_' && identifier[n] != '-' && identifier[n] != '.' &&
      identifier[n] != '@') {
    return std::nullopt;
  }
  const std::string_view code = identifier.substr(0, n);
  if (code == "C" || code == "POSIX") return std::nullopt;
  return std::string(code);
}

std::string currentLocaleIdentifier(const char* lcAll, const char* lcMessages, const char* lang) {
  std::string_view value;
  // When all three are unset or empty the result is an empty identifier.
  for (const char* v : {lcAll, lcMessages, lang}) {
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  // Cuts at the first "." or "@": "de_DE@euro" gives "de_DE"; without either the whole value
  // stays.
  return std::string(value.substr(0, value.find_first_of(".@")));
}

std::string currentLocaleIdentifier() {
  return currentLocaleIdentifier(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

// The installed identifiers are kept in their own spelling, so "en_US" stays "en_US" even when
// supported lists "en-us".
std::vector<std::string> usableLocales(SpeechRecognizer& recognizer) {
  const auto supported = recognizer.supportedLocales();
  const auto installed = recognizer.installedLocales();
  std::set<std::string> known;
  for (const auto& locale : supported) known.insert(normaliseLocale(locale));
  std::vector<std::string> usable;
  for (const auto& locale : installed) {
    if (known.count(normaliseLocale(locale)) != 0) usable.push_back(locale);
  }
  return usable;
}

// Example: locales {"en_GB", "en_US"} and current "en_AU" have no exact match, so the language
// "en" picks "en_GB". The list must not be empty: handleTranscribe checks it before calling.
std::string preferredLocale(const std::vector<std::string>& locales, std::string_view currentLocale) {
  const std::string current = normaliseLocale(currentLocale);
  for (const auto& locale : locales) {
    if (normaliseLocale(locale) == current) return locale;
  }
  if (const auto language = languageCode(currentLocale)) {
    const std::string wanted = lowercase(*language);
    for (const auto& locale : locales) {
      const auto code = languageCode(locale);
      if (code && lowercase(*code) == wanted) return locale;
    }
  }
  return locales.front();
}

void handleCommand(std::string_view line, const ScribeContext& context) {
  const auto command = helpers::parseHelperCommand(line);
  // A line that is not a command gets no answer.
  if (!command) return;
  // The gate comes before dispatch, so every command type is refused alike.
  if (!context.systemSupported()) {
    emitError(context, "unavailable", "Apple Speech requires macOS 26 or later.");
    return;
  }
  // Command types other than these two get no answer.
  if (command->type == "check_availability") {
    handleCheckAvailability(context);
  } else if (command->type == "transcribe") {
    const auto path = command->body.find("path");
    // A path that is present but not a string is refused the same as a missing one.
    if (path == command->body.end() || !path->is_string()) {
      emitError(context, "file_error", "Missing 'path' in transcribe command.");
      return;
    }
    handleTranscribe(path->get<std::string>(), context);
  }
}

}  // namespace ring::speech
