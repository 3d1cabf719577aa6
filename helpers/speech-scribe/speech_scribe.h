// speech-scribe's command handling, over a recogniser interface so that it runs against a fake in
// the tests and against the real engine in the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/shared/line_protocol.h"
#include "helpers/speech-scribe/recognizer.h"

namespace ring::speech {

// For comparison only: every "_" becomes "-", then the whole is lowercased ("en_US" -> "en-us").
std::string normaliseLocale(std::string_view identifier);

// The language code of a locale identifier: its leading letters before "_", "-", "." or "@"
// ("en_GB" -> "en"). None for "C", "POSIX", an empty identifier or one without leading letters.
std::optional<std::string> languageCode(std::string_view identifier);

// The current locale from the first non-empty of LC_ALL, LC_MESSAGES and LANG, without its
// codeset and modifier ("en_US.UTF-8" -> "en_US"). "C" and "POSIX" stay as they are (no language).
std::string currentLocaleIdentifier(const char* lcAll, const char* lcMessages, const char* lang);
// The same, read from the process environment.
std::string currentLocaleIdentifier();

// The installed locales whose normalised identifier is among the supported ones, in installed order.
std::vector<std::string> usableLocales(SpeechRecognizer& recognizer);

// One of `locales` (non-empty): the one equal to the current locale after normalisation, else the
// first with the current locale's language code, else the first.
std::string preferredLocale(const std::vector<std::string>& locales, std::string_view currentLocale);

struct ScribeContext {
  SpeechRecognizer* recognizer = nullptr;
  // Whether the system can have the recogniser at all; when not, every command is refused.
  std::function<bool()> systemSupported = [] { return true; };
  std::string currentLocale;
  // Writes one event line.
  std::function<void(const helpers::HelperEvent&)> emit = helpers::emit;
};

// Handles one command line: writes at most one answer line, or none for a line that is not a
// command.
void handleCommand(std::string_view line, const ScribeContext& context);

}  // namespace ring::speech
