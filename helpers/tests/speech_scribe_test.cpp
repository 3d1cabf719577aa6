// speech-scribe's command handling against a scripted recogniser: the command table, the system
// gate, locale choice, and every way a transcription ends.
#include "helpers/speech-scribe/speech_scribe.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace ring::speech {
namespace {

using nlohmann::json;

// One scripted outcome of next(): a piece, the end, or a failure.
struct Step {
  // next() turns each Step into an outcome: a piece yields its text, end yields an empty optional
  // as the stream's end, and failure yields an Err carrying the text.
  enum Kind { piece, end, failure } kind;
  std::string text;
};

// Each recogniser and transcriber call is appended to log. Tests can then check which calls
// happened and in what order, or that the recogniser was never reached.
struct FakeRecognizer final : SpeechRecognizer {
  bool available = true;
  std::vector<std::string> supported{"en_US"};
  std::vector<std::string> installed{"en_US"};
  // When set, open() or start() returns an Err with this exact text, which the answer then quotes
  // after its own prefix.
  std::optional<std::string> openError, startError;
  // next() consumes these from the front. Steps after an end or failure stay queued, so a test can
  // see whether reading stopped there.
  std::deque<Step> steps;
  std::vector<std::string> log;  // "transcriber <locale>", "open <path>", "start", "next"

  bool isAvailable() override { return available; }
  std::vector<std::string> supportedLocales() override { return supported; }
  std::vector<std::string> installedLocales() override { return installed; }

  // Holds a reference, not a copy, so its log entries and consumed steps land on the fixture's
  // recogniser, which outlives every transcriber made from it.
  struct FakeTranscriber final : Transcriber {
    FakeRecognizer& owner;
    explicit FakeTranscriber(FakeRecognizer& o) : owner(o) {}
    SpeechResult<void> open(const std::string& path) override {
      owner.log.push_back("open " + path);
      if (owner.openError) return Err(*owner.openError);
      return {};
    }
    SpeechResult<void> start() override {
      owner.log.push_back("start");
      if (owner.startError) return Err(*owner.startError);
      return {};
    }
    SpeechResult<std::optional<std::string>> next() override {
      owner.log.push_back("next");
      // An empty script acts as the end of the stream, so scripts without an explicit end step
      // still finish.
      if (owner.steps.empty()) return std::optional<std::string>{};
      Step step = owner.steps.front();
      owner.steps.pop_front();
      if (step.kind == Step::failure) return Err(step.text);
      if (step.kind == Step::end) return std::optional<std::string>{};
      return std::optional<std::string>(step.text);
    }
  };
  // The locale is logged so tests can see which locale preferredLocale chose before any file is
  // opened.
  std::unique_ptr<Transcriber> transcriber(const std::string& locale) override {
    log.push_back("transcriber " + locale);
    return std::make_unique<FakeTranscriber>(*this);
  }
};

// Each run() builds a fresh ScribeContext from these fields, so a test changes a field and then
// calls run().
class Scribe : public ::testing::Test {
 protected:
  FakeRecognizer recognizer;
  bool systemSupported = true;
  std::string currentLocale = "en_US";
  std::vector<json> lines;

  // Runs one command line; returns the answer lines without their "ts" (checked to be an integer).
  std::vector<json> run(std::string_view line) {
    ScribeContext context;
    context.recognizer = &recognizer;
    // The gate is a callable, so systemSupported is read while the command is handled rather than
    // fixed when the context is built.
    context.systemSupported = [this] { return systemSupported; };
    context.currentLocale = currentLocale;
    context.emit = [this](const helpers::HelperEvent& event) {
      // Every answer must survive the writer's own checks.
      EXPECT_TRUE(helpers::encodeHelperEvent(event).has_value()) << event.dump();
      lines.push_back(event);
    };
    // Only this command's answers are returned; earlier runs leave nothing behind.
    lines.clear();
    handleCommand(line, context);
    std::vector<json> out;
    // l is a copy, so erasing "ts" leaves lines untouched. The timestamp varies between runs and
    // so cannot be compared.
    for (json l : lines) {
      EXPECT_TRUE(l.contains("ts") && l["ts"].is_number_integer()) << l.dump();
      l.erase("ts");
      out.push_back(l);
    }
    // A command line yields at most one answer, and sometimes none.
    EXPECT_LE(out.size(), 1U);
    return out;
  }
  static json error(const std::string& code, const std::string& message) {
    return {{"type", "error"}, {"code", code}, {"message", message}};
  }
  // The default locale matches the recogniser's default supported and installed "en_US".
  static json transcription(const std::string& text, const std::string& locale = "en_US") {
    return {{"type", "transcription"}, {"text", text}, {"locale", locale}};
  }
};

// Only the exact lowercase types "check_availability" and "transcribe" are answered, and extra
// fields are ignored. A path that is missing, null, a number or an array gets the same missingPath
// error. Unknown types, non-string types, non-objects and invalid JSON get no answer at all.
TEST_F(Scribe, CommandTable) {
  const json missingPath = error("file_error", "Missing 'path' in transcribe command.");
  const json available = {{"type", "availability"}, {"available", true}, {"locales", {"en_US"}}};
  struct Case {
    const char* line;
    std::vector<json> answer;
  };
  const std::vector<Case> cases = {
      {R"({"type":"check_availability"})", {available}},
      {R"({"type":"check_availability","extra":1})", {available}},
      {R"({"type":"transcribe"})", {missingPath}},
      {R"({"type":"transcribe","path":42})", {missingPath}},
      {R"({"type":"transcribe","path":null})", {missingPath}},
      {R"({"type":"transcribe","path":["/a.wav"]})", {missingPath}},
      {R"({"type":"transcribe_file","path":"/a.wav"})", {}},
      {R"({"type":"CHECK_AVAILABILITY"})", {}},
      {R"({"type":7})", {}},
      {R"({"path":"/a.wav"})", {}},
      {R"(["check_availability"])", {}},
      {R"("check_availability")", {}},
      {"check_availability", {}},
      {"", {}},
      {R"({"type":"check_availability")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.answer) << c.line;
  // No case got as far as starting a transcription; the missing-path errors come before any
  // analyzer starts.
  EXPECT_TRUE(std::find(recognizer.log.begin(), recognizer.log.end(), "start") == recognizer.log.end());
}

// With the system gate closed, any object whose "type" is a string gets the same refusal, even an
// unknown type, and the recogniser is never asked.
TEST_F(Scribe, SystemGateRefusesEveryCommandWithAStringType) {
  systemSupported = false;
  const json refused = error("unavailable", "Apple Speech requires macOS 26 or later.");
  for (const char* line : {R"({"type":"check_availability"})", R"({"type":"transcribe","path":"/a.wav"})",
                           R"({"type":"transcribe"})", R"({"type":"anything"})"}) {
    EXPECT_EQ(run(line), std::vector<json>{refused}) << line;
  }
  // Lines without a string type stay silent even behind the gate.
  for (const char* line : {R"({"type":1})", "not json", "[]"}) EXPECT_EQ(run(line), std::vector<json>{}) << line;
  EXPECT_TRUE(recognizer.log.empty());
}

// The answer lists locales that are both installed and supported, in installed order. In
// "installed order", fr_FR is dropped as unsupported, and de_DE matches "de-DE" because separators
// are normalised. An unavailable recogniser lists no locales at all.
TEST_F(Scribe, Availability) {
  struct Case {
    const char* name;
    bool available;
    std::vector<std::string> supported, installed;
    json answer;
  };
  const std::vector<Case> cases = {
      {"unavailable", false, {"en_US"}, {"en_US"}, {{"type", "availability"}, {"available", false}, {"locales", json::array()}}},
      {"nothing installed", true, {"en_US"}, {}, {{"type", "availability"}, {"available", true}, {"locales", json::array()}}},
      {"installed but unsupported", true, {"en_US"}, {"de_DE"}, {{"type", "availability"}, {"available", true}, {"locales", json::array()}}},
      {"installed order", true, {"de-DE", "en-GB", "en_US"}, {"en_US", "fr_FR", "en_GB", "de_DE"},
       {{"type", "availability"}, {"available", true}, {"locales", {"en_US", "en_GB", "de_DE"}}}},
  };
  for (const auto& c : cases) {
    recognizer.available = c.available;
    recognizer.supported = c.supported;
    recognizer.installed = c.installed;
    EXPECT_EQ(run(R"({"type":"check_availability"})"), std::vector<json>{c.answer}) << c.name;
  }
}

// Matching ignores case and the choice of '-' or '_', but returns the installed spelling, as
// "en-US" shows. "en" does not match "en_US", so there is no prefix matching.
TEST(SpeechLocales, UsableLocalesCompareNormalised) {
  struct Fixed final : SpeechRecognizer {
    std::vector<std::string> s, i;
    bool isAvailable() override { return true; }
    std::vector<std::string> supportedLocales() override { return s; }
    std::vector<std::string> installedLocales() override { return i; }
    std::unique_ptr<Transcriber> transcriber(const std::string&) override { return nullptr; }
  };
  struct Case {
    std::vector<std::string> supported, installed, usable;
  };
  const std::vector<Case> cases = {
      {{"en-US"}, {"en_US"}, {"en_US"}},
      {{"EN_us"}, {"en-US"}, {"en-US"}},
      {{"en_US"}, {"en"}, {}},
      {{}, {"en_US"}, {}},
      {{"en_GB", "de_DE"}, {"de_DE", "en_GB"}, {"de_DE", "en_GB"}},
  };
  for (const auto& c : cases) {
    Fixed r;
    r.s = c.supported;
    r.i = c.installed;
    EXPECT_EQ(usableLocales(r), c.usable);
  }
}

// The order of rules is an exact normalised match, then the same language code, then the first
// locale. For example, with "en_AU" there is no exact match and "EN_gb" shares "en", so it wins
// over the first entry "de_DE".
TEST(SpeechLocales, PreferredLocale) {
  struct Case {
    std::vector<std::string> locales;
    const char* current;
    const char* chosen;
  };
  const std::vector<Case> cases = {
      {{"en_GB", "de_DE"}, "en_US", "en_GB"},   // same language
      {{"de_DE", "en_GB"}, "en_US", "en_GB"},
      {{"en_GB", "de_DE"}, "fr_FR", "en_GB"},   // nothing matches: the first
      {{"en_GB", "en_US"}, "en-us", "en_US"},   // exact after normalisation, before the language rule
      {{"de_DE", "en-US"}, "EN_US", "en-US"},
      {{"de_DE", "EN_gb"}, "en_AU", "EN_gb"},   // language codes compared without case
      {{"de_DE", "en_GB"}, "C", "de_DE"},       // C and POSIX have no language code
      {{"de_DE", "en_GB"}, "POSIX", "de_DE"},
      {{"de_DE", "en_GB"}, "", "de_DE"},
      {{"de_DE", "en_GB"}, "en", "en_GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferredLocale(c.locales, c.current), c.chosen) << c.current;
  }
}

// The first non-empty of LC_ALL, LC_MESSAGES and LANG is used. Its encoding after '.' and any
// modifier after '@' are cut off, so "C.UTF-8" becomes "C". If all three are null, the result is
// "".
TEST(SpeechLocales, CurrentLocaleFromTheEnvironment) {
  struct Case {
    const char *lcAll, *lcMessages, *lang, *current;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "en_US.UTF-8", "en_US"},
      {"", "", "de_DE.UTF-8", "de_DE"},
      {"fr_FR.UTF-8", "de_DE", "en_US", "fr_FR"},
      {nullptr, "de_DE@euro", "en_US", "de_DE"},
      {"C", nullptr, "en_US.UTF-8", "C"},
      {"C.UTF-8", nullptr, nullptr, "C"},
      {nullptr, nullptr, "POSIX", "POSIX"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(currentLocaleIdentifier(c.lcAll, c.lcMessages, c.lang), c.current);
  }
  // The language code is the part before the region; "C" and "" have none.
  EXPECT_EQ(languageCode("en_US"), "en");
  EXPECT_EQ(languageCode("C"), std::nullopt);
  EXPECT_EQ(languageCode(""), std::nullopt);
  EXPECT_EQ(normaliseLocale("en_US"), "en-us");
}

// The checks run in order: availability, a usable locale, the transcriber, open, then start. Each
// failure is answered as one error and stops the rest.
TEST_F(Scribe, TranscribeFailures) {
  const char* line = R"({"type":"transcribe","path":"speech.wav"})";
  {
    recognizer.available = false;
    EXPECT_EQ(run(line), std::vector<json>{error("unavailable", "Apple Speech is not available on this Mac.")});
    recognizer.available = true;
  }
  {
    // Installed de_DE is not among the supported en_US, so no locale is usable.
    recognizer.installed = {"de_DE"};
    EXPECT_EQ(run(line), std::vector<json>{error(
                             "no_locale", "No installed speech locale. Add a dictation language in System Settings.")});
    recognizer.installed = {"en_US"};
  }
  // Availability and locale are checked without creating a transcriber.
  EXPECT_TRUE(recognizer.log.empty());
  {
    recognizer.openError = "no such file";
    EXPECT_EQ(run(line), std::vector<json>{error("file_error", "Cannot read audio file: no such file")});
    // A failed open ends the command before start is called.
    EXPECT_EQ(recognizer.log, (std::vector<std::string>{"transcriber en_US", "open speech.wav"}));
    recognizer.openError.reset();
    recognizer.log.clear();
  }
  {
    // The system would cut the path at U+0000 and read another file: refused before it is opened.
    EXPECT_EQ(run(R"({"type":"transcribe","path":"/x/s.wav\u0000.missing"})"),
              std::vector<json>{error("file_error", "Cannot read audio file: the path in \"path\" holds U+0000")});
    // The transcriber is created, but open is never reached for a path holding U+0000.
    EXPECT_EQ(recognizer.log, (std::vector<std::string>{"transcriber en_US"}));
    recognizer.log.clear();
  }
  {
    // A start failure is answered after both the transcriber and open succeeded.
    recognizer.startError = "model missing";
    EXPECT_EQ(run(line), std::vector<json>{error("file_error", "Analyzer failed to start: model missing")});
    EXPECT_EQ(recognizer.log, (std::vector<std::string>{"transcriber en_US", "open speech.wav", "start"}));
    recognizer.startError.reset();
  }
  {
    // What was gathered before the stream failed is dropped.
    recognizer.steps = {{Step::piece, " hello"}, {Step::failure, "decoder broke"}, {Step::piece, " never"}};
    // The " hello" gathered before the failure is not sent. Reading stops at the failure, so "
    // never" stays queued, which makes the size 1.
    EXPECT_EQ(run(line), std::vector<json>{error("file_error", "Transcription stream error: decoder broke")});
    EXPECT_EQ(recognizer.steps.size(), 1U);
  }
}

// Pieces are joined with no separator, so "a" and "b" give "ab". The joined text is trimmed of
// ASCII and Unicode white space at both ends. An end step stops reading, so "c" is never joined. A
// transcript that trims to nothing becomes the "empty" error.
TEST_F(Scribe, TranscriptIsThePiecesJoinedAndTrimmed) {
  const char* line = R"({"type":"transcribe","path":"/tmp/a.wav"})";
  struct Case {
    std::vector<Step> steps;
    json answer;
  };
  const std::vector<Case> cases = {
      {{{Step::piece, " hello"}, {Step::piece, " world"}}, transcription("hello world")},
      {{{Step::piece, "a"}, {Step::piece, "b"}, {Step::end, ""}, {Step::piece, "c"}}, transcription("ab")},
      {{{Step::piece, "\n\t hi there \r\n"}}, transcription("hi there")},
      {{{Step::piece, "\xE3\x80\x80word\xC2\xA0"}}, transcription("word")},  // ideographic and no-break spaces
      {{}, error("empty", "No speech detected.")},
      {{{Step::piece, " "}, {Step::piece, "\n"}}, error("empty", "No speech detected.")},
      // Text that is not UTF-8 is repaired, not dropped.
      {{{Step::piece, " caf\xE9"}, {Step::piece, " ok"}}, transcription("caf\xEF\xBF\xBD ok")},
  };
  for (const auto& c : cases) {
    // assign replaces the whole queue, so a step left unread by the previous case (like "c")
    // cannot leak into this one.
    recognizer.steps.assign(c.steps.begin(), c.steps.end());
    EXPECT_EQ(run(line), std::vector<json>{c.answer}) << c.answer.dump();
  }
}

// The usable locales are de_DE and en_GB, in installed order. Current en_US has no exact match, so
// the shared language "en" picks en_GB over the first entry de_DE. The answer carries that same
// installed spelling.
TEST_F(Scribe, ChosenLocaleGoesToTheTranscriberAndTheAnswer) {
  recognizer.supported = {"en-GB", "de-DE"};
  recognizer.installed = {"de_DE", "en_GB"};
  recognizer.steps = {{Step::piece, " guten tag"}};
  currentLocale = "en_US";
  EXPECT_EQ(run(R"({"type":"transcribe","path":"x.wav"})"), std::vector<json>{transcription("guten tag", "en_GB")});
  EXPECT_EQ(recognizer.log.front(), "transcriber en_GB");
}

// The recogniser's own error text is repaired the same way as transcripts before it goes into the
// answer.
TEST_F(Scribe, ErrorDescriptionsThatAreNotUtf8AreRepaired) {
  recognizer.openError = "cannot open /tmp/\xFF.wav";
  EXPECT_EQ(run(R"({"type":"transcribe","path":"x.wav"})"),
            std::vector<json>{error("file_error", "Cannot read audio file: cannot open /tmp/\xEF\xBF\xBD.wav")});
}

}  // namespace
}  // namespace ring::speech
