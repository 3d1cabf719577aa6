// Feeds arbitrary bytes to speech-scribe's command handling: the first line is the command, the
// rest (cut at NUL bytes) are the pieces a recogniser yields, so transcripts and error descriptions
// of any bytes go through trimming and UTF-8 repair. At most one answer, every answer must be
// writable as a line, and no path holding U+0000 is opened.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "helpers/speech-scribe/speech_scribe.h"

namespace {

using namespace ring::speech;

struct Pieces final : SpeechRecognizer {
  std::deque<std::string> pieces;
  std::string failure;  // the last piece, when it starts with "!", is a stream failure
  bool isAvailable() override { return true; }
  std::vector<std::string> supportedLocales() override { return {"en-US", "de_DE"}; }
  std::vector<std::string> installedLocales() override { return {"de_DE", "en_US"}; }
  struct T final : Transcriber {
    Pieces& p;
    explicit T(Pieces& owner) : p(owner) {}
    SpeechResult<void> open(const std::string& path) override {
      // The file system would cut such a path: it must be refused before it is opened.
      if (path.find('\0') != std::string::npos) __builtin_trap();
      if (path.size() == 1) return ring::Err(std::string(path + "\xFF"));
      return {};
    }
    SpeechResult<void> start() override { return {}; }
    SpeechResult<std::optional<std::string>> next() override {
      if (p.pieces.empty()) return std::optional<std::string>{};
      std::string piece = std::move(p.pieces.front());
      p.pieces.pop_front();
      if (p.pieces.empty() && !piece.empty() && piece[0] == '!') return ring::Err(piece);
      return std::optional<std::string>(std::move(piece));
    }
  };
  std::unique_ptr<Transcriber> transcriber(const std::string&) override { return std::make_unique<T>(*this); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view line = input.substr(0, newline);
  Pieces recognizer;
  if (newline != std::string_view::npos) {
    std::string_view rest = input.substr(newline + 1);
    for (;;) {
      const auto cut = rest.find('\0');
      recognizer.pieces.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  int answers = 0;
  ScribeContext context;
  context.recognizer = &recognizer;
  context.currentLocale = "en_GB";
  context.emit = [&answers](const ring::helpers::HelperEvent& event) {
    ++answers;
    if (!ring::helpers::encodeHelperEvent(event)) __builtin_trap();
  };
  handleCommand(line, context);
  if (answers > 1) __builtin_trap();
  return 0;
}
