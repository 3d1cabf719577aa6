// Fetching the selected text on the host's request: through Accessibility, by asking a browser
// through AppleScript, or by making the application copy its selection (a synthetic Command-C,
// with the pasteboard and the alert volume put back afterwards). The strategy that worked last for
// an application is tried first next time. Everything here runs on the main loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/shared/line_protocol.h"
#include "helpers/textsel-monitor/platform.h"
#include "helpers/textsel-monitor/selection_detector.h"

namespace ring::textsel {

enum class SelectionStrategy { ax, appleScript, clipboardCopy };

// "ax", "applescript", "clipboard".
const char* strategyRawValue(SelectionStrategy strategy);
// Exactly the three raw values; nothing for any other text.
std::optional<SelectionStrategy> strategyFromRawValue(std::string_view raw);

// What a successful strategy found: non-empty text, bounds at the mouse (not sent) and the
// strategy itself.
struct StrategyResult {
  std::string text;
  Bounds bounds;
  SelectionStrategy strategy = SelectionStrategy::ax;
};

// The pasteboard as saved before a synthetic copy: one entry per item, also for an item that
// kept no pair.
using SavedPasteboard = std::vector<PasteboardPairs>;

// The script that asks a browser for the text selected in its front page: Safari's own form for
// ids starting with "com.apple.Safari", the generic one for the others.
std::string contentScript(const std::string& bundleId);

// The tool that reads and sets the alert volume.
inline constexpr const char* kOsascriptPath = "/usr/bin/osascript";
inline constexpr const char* kReadAlertVolumeScript = "alert volume of (get volume settings)";
inline constexpr const char* kSetAlertVolumeScript = "set volume alert volume ";

// The alert volume read from the tool's output: the output trimmed of white space and line
// breaks at both ends, when it is valid UTF-8 and a decimal integer (an optional sign, then
// digits) within the signed 64-bit range. Nothing otherwise.
std::optional<std::string> parseAlertVolume(std::string_view output);

// The first `count` user-perceived characters (extended grapheme clusters) of valid UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count);

// The synthetic copy: the pasteboard is looked at every 10 ms for as long as no more than this
// much monotonic time has passed since the key press.
inline constexpr std::int64_t kCopyPollLimitNs = 99'999'999;
inline constexpr std::int64_t kCopyPollIntervalUs = 10'000;
// The longest text an answer carries, in characters.
inline constexpr std::size_t kMaxContentCharacters = 2000;

struct ContentIo {
  std::function<void(const helpers::HelperEvent&)> emit;
  std::function<void(std::string_view)> debugLog;
  std::function<std::int64_t()> nowMs = [] { return helpers::helperTimestampMs(); };
};

class SelectionContent {
 public:
  // `detector` supplies the Accessibility helpers, the event-tap suppression and the browser
  // notice; it must outlive this object.
  SelectionContent(Platform platform, const ContextFlags& flags, const std::set<std::string>& browsers,
                   SelectionDetector& detector, ContentIo io);

  // The answer to one "get_selection_content": exactly one `selection_content` event.
  void answerContentRequest(const std::optional<std::string>& requestId);

  std::optional<StrategyResult> tryAppleScriptStrategy(const std::string& bundleId);
  std::optional<StrategyResult> tryClipboardCopyStrategy();
  // The alert volume before muting it, or nothing (and no change) when it cannot be read.
  std::optional<std::string> muteAlertVolume();
  void restoreAlertVolume(const std::string& volume);
  void restorePasteboard(const SavedPasteboard& saved);
  void emitContentResponse(const std::optional<std::string>& requestId, const std::optional<std::string>& text,
                           std::optional<SelectionStrategy> strategy);

  // Teardown: puts back an alert volume that is still saved.
  void restoreSavedAlertVolume();

  const std::map<std::string, SelectionStrategy>& appStrategyCache() const { return appStrategyCache_; }
  const std::optional<std::string>& savedAlertVolume() const { return savedAlertVolume_; }

 private:
  SavedPasteboard savePasteboard();
  // The selected text of the focused element, when Accessibility has some.
  std::optional<std::string> accessibilityText(const AXElement& application);

  Platform platform_;
  const ContextFlags& flags_;
  const std::set<std::string>& browsers_;
  SelectionDetector& detector_;
  ContentIo io_;

  std::map<std::string, SelectionStrategy> appStrategyCache_;
  std::optional<std::string> savedAlertVolume_;
};

}  // namespace ring::textsel
