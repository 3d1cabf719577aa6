/*
 * Answers a request for the selected text of the frontmost application and emits it as one
 * "selection_content" event. Accessibility is tried first, then a browser script for applications
 * in the browser set while the probe flag is on, then a simulated Command-C read back from the
 * pasteboard. The strategy that worked is cached per bundle identifier and tried first next time.
 * The copy path saves the pasteboard and mutes the alert volume around the keystroke and restores
 * both afterwards; the emitted text is repaired to valid UTF-8 and cut to kMaxContentCharacters
 * characters.
 */
#include "helpers/textsel-monitor/selection_content.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "helpers/shared/utf8.h"

namespace ring::textsel {

namespace {

constexpr const char* kSafariPrefix = kSafariBundlePrefix;
constexpr const char* kSafariNoticeMessage = kSafariPermissionNotice;
constexpr const char* kPageSelectionText = "window.getSelection().toString()";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// White space and line breaks as the trimming of tool output knows them: tab, the line breaks
// (LF, VT, FF, CR, NEL) and every space, line and paragraph separator.
bool isTrimmed(UChar32 c) {
  // Tab, LF, VT, FF, CR and NEL are tested by value because some of them are control characters,
  // not separators, in the Unicode general categories.
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Texts longer than this are cut (at a character boundary) before the grapheme break iterator,
// whose positions are 32-bit, looks at them; no answer comes near it.
constexpr std::size_t kBreakIteratorInputLimit = std::size_t{1} << 30;

}  // namespace

// The raw values are what the emitted event carries in "strategy"; strategyFromRawValue inverts
// this mapping.
const char* strategyRawValue(SelectionStrategy strategy) {
  switch (strategy) {
    case SelectionStrategy::ax: return "ax";
    case SelectionStrategy::appleScript: return "applescript";
    case SelectionStrategy::clipboardCopy: return "clipboard";
  }
  return "";
}

// Matches by comparing against each enumerator's raw value, so "clipboard" gives clipboardCopy,
// and any other text, including "clipboardCopy", gives nullopt.
std::optional<SelectionStrategy> strategyFromRawValue(std::string_view raw) {
  for (auto strategy : {SelectionStrategy::ax, SelectionStrategy::appleScript, SelectionStrategy::clipboardCopy}) {
    if (raw == strategyRawValue(strategy)) return strategy;
  }
  return std::nullopt;
}

// Bundles with the Safari prefix use Safari's `do JavaScript` on the front document; any other
// bundle is addressed by its identifier and asked to run the script in its front window's active
// tab.
std::string contentScript(const std::string& bundleId) {
  if (startsWith(bundleId, kSafariPrefix)) {
    return std::string("  tell application \"Safari\"\n") + "    do JavaScript \"" + kPageSelectionText +
           "\" in front document\n" + "  end tell";
  }
  return "  tell application id \"" + bundleId + "\"\n" + "    execute front window's active tab javascript \"" +
         kPageSelectionText + "\"\n" + "  end tell";
}

std::optional<std::string> parseAlertVolume(std::string_view output) {
  // The UTF-8 macros below use 32-bit indexes, so longer output is refused; validating first means
  // U8_NEXT and U8_PREV never report an invalid sequence.
  if (output.size() > INT32_MAX || !helpers::isValidUtf8(output)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(output.data());
  const auto length = static_cast<std::int32_t>(output.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isTrimmed(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // `begin` is the lower bound, so stepping back stops at the already trimmed start and both
    // trims never overlap.
    U8_PREV(bytes, begin, previous, c);
    if (!isTrimmed(c)) break;
    end = previous;
  }
  const std::string_view trimmed =
      output.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
  // Only a sign followed by ASCII digits is accepted: " 75\n" gives "75", "-3" gives "-3", while
  // "7 5", "+" or "" give nullopt.
  std::string_view digits = trimmed;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Within the signed 64-bit range: from_chars refuses what does not fit.
  std::string_view number = trimmed.front() == '+' ? trimmed.substr(1) : trimmed;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Twenty nines pass the digit check but overflow int64, so from_chars reports an error and
  // nullopt is returned.
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return std::string(trimmed);
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  // The cut backs up over UTF-8 continuation bytes (10xxxxxx) so it lands on a lead byte and no
  // code point is split.
  if (text.size() > kBreakIteratorInputLimit) {
    std::size_t cut = kBreakIteratorInputLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                &ubrk_close);
  // Any failure in opening the text or the iterator skips this and leaves `status` failed for the
  // fallback below.
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) {
    // Without a break iterator, cut at code points (never inside one).
    std::size_t at = 0;
    // Each round steps past one lead byte and its continuation bytes; with count 2 and "aé" the
    // result is all three bytes.
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
  }
  std::int32_t end = ubrk_first(breaks.get());
  // UBRK_CHARACTER breaks are grapheme clusters, so an emoji with modifiers counts as one
  // character; text shorter than `count` ends at UBRK_DONE and is returned whole.
  for (std::size_t n = 0; n < count; ++n) {
    const std::int32_t next = ubrk_next(breaks.get());
    if (next == UBRK_DONE) break;
    end = next;
  }
  // A UTF-8 text's native indexes are byte offsets.
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

SelectionContent::SelectionContent(Platform platform, const ContextFlags& flags, const std::set<std::string>& browsers,
                                   SelectionDetector& detector, ContentIo io)
    : platform_(platform), flags_(flags), browsers_(browsers), detector_(detector), io_(std::move(io)) {}

// Reads the application's focused element and that element's selected text; a failed read, a value
// of the wrong kind or empty text yields nullopt so the caller falls back to the other strategies.
std::optional<std::string> SelectionContent::accessibilityText(const AXElement& application) {
  auto& ax = platform_.accessibility;
  auto focused = ax.copyAttributeValue(application, "AXFocusedUIElement");
  if (!focused) return std::nullopt;
  const auto* element = std::get_if<AXElement>(&*focused);
  if (element == nullptr) return std::nullopt;
  auto selected = ax.copyAttributeValue(*element, "AXSelectedText");
  if (!selected) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*selected);
  if (text == nullptr || text->empty()) return std::nullopt;
  (void)detector_.queryBoundsForSelection(*element);
  return *text;
}

// Every path ends in exactly one emitContentResponse call, with no text and no strategy when
// nothing is found or no application is frontmost.
void SelectionContent::answerContentRequest(const std::optional<std::string>& requestId) {
  const auto front = platform_.workspace.frontmostApplication();
  if (!front) {
    emitContentResponse(requestId, std::nullopt, std::nullopt);
    return;
  }
  const auto& bundle = front->bundleId;
  const AXElement application = platform_.accessibility.applicationElement(front->pid);
  // Called before any attribute of the application is read.
  detector_.enableAccessibilityEnhancements(application, front->pid);

  if (auto text = accessibilityText(application)) {
    // A cached ax is never acted on below, since Accessibility is tried first on every request
    // anyway.
    if (bundle) appStrategyCache_[*bundle] = SelectionStrategy::ax;
    emitContentResponse(requestId, text, SelectionStrategy::ax);
    return;
  }

  if (!bundle) {
    // Nothing is cached for an application without a bundle identifier.
    auto result = tryClipboardCopyStrategy();
    if (!result) {
      emitContentResponse(requestId, std::nullopt, std::nullopt);
    } else {
      emitContentResponse(requestId, result->text, result->strategy);
    }
    return;
  }

  // Browser probes may be switched off by the host at any moment: the flag is read at each use.
  const auto scriptable = [&] { return flags_.browserProbeEnabled.load() && browsers_.count(*bundle) != 0; };
  std::optional<StrategyResult> result;
  // Example: a bundle cached as clipboardCopy whose copy now fails falls through, tries the script
  // if scriptable, then the copy a second time; whichever succeeds replaces the cache entry.
  if (auto cached = appStrategyCache_.find(*bundle); cached != appStrategyCache_.end()) {
    if (cached->second == SelectionStrategy::appleScript) {
      // When the cached strategy is appleScript but the probe is off or the bundle left the set,
      // nothing is tried here.
      if (scriptable()) result = tryAppleScriptStrategy(*bundle);
    } else if (cached->second == SelectionStrategy::clipboardCopy) {
      result = tryClipboardCopyStrategy();
    }
  }
  if (result) {
    emitContentResponse(requestId, result->text, result->strategy);
    return;
  }
  // A cached strategy that failed is tried once more below when its turn comes.
  if (scriptable()) {
    if ((result = tryAppleScriptStrategy(*bundle))) {
      appStrategyCache_[*bundle] = SelectionStrategy::appleScript;
      emitContentResponse(requestId, result->text, SelectionStrategy::appleScript);
      return;
    }
  }
  result = tryClipboardCopyStrategy();
  if (!result) {
    emitContentResponse(requestId, std::nullopt, std::nullopt);
    return;
  }
  appStrategyCache_[*bundle] = SelectionStrategy::clipboardCopy;
  emitContentResponse(requestId, result->text, SelectionStrategy::clipboardCopy);
}

std::optional<StrategyResult> SelectionContent::tryAppleScriptStrategy(const std::string& bundleId) {
  auto& runner = platform_.appleScript;
  auto script = runner.compile(contentScript(bundleId));
  if (!script) return std::nullopt;
  const ScriptOutcome outcome = runner.run(*script);
  if (outcome.kind == ScriptOutcome::Kind::error) {
    // Error number 8 from a Safari script makes the detector emit the Safari permission notice;
    // the strategy still fails.
    if (startsWith(bundleId, kSafariPrefix) && outcome.errorNumber == 8) {
      detector_.emitBrowserProbePermissionNotice("safari", kSafariNoticeMessage);
    }
    return std::nullopt;
  }
  // Only a non-empty text outcome counts; the bounds are those at the mouse position.
  if (outcome.kind != ScriptOutcome::Kind::text || outcome.text.empty()) return std::nullopt;
  return StrategyResult{outcome.text, detector_.mousePositionBounds(), SelectionStrategy::appleScript};
}

SavedPasteboard SelectionContent::savePasteboard() {
  SavedPasteboard saved;
  for (const auto& item : platform_.pasteboard.items()) {
    PasteboardPairs pairs;
    for (const auto& entry : item) {
      // Entries without data are dropped; an item whose entries all lack data is still saved, as
      // an empty item.
      if (entry.data) pairs.emplace_back(entry.type, *entry.data);
    }
    saved.push_back(std::move(pairs));
  }
  return saved;
}

std::optional<StrategyResult> SelectionContent::tryClipboardCopyStrategy() {
  auto& pasteboard = platform_.pasteboard;
  auto& keys = platform_.keystrokes;
  auto& clock = platform_.clock;

  // The saved volume is also kept in savedAlertVolume_ so that restoreSavedAlertVolume can put it
  // back if the copy is cut short.
  const SavedPasteboard saved = savePasteboard();
  const std::optional<std::string> volume = muteAlertVolume();
  savedAlertVolume_ = volume;
  pasteboard.clearContents();
  // Noted after clearing, so the clear itself does not count as the copy landing.
  const std::int64_t noted = pasteboard.changeCount();
  detector_.suppressEventTap = true;

  auto down = keys.createKeyboardEvent(desktop::key_code::c, true);
  auto up = keys.createKeyboardEvent(desktop::key_code::c, false);
  if (down) down->flags = desktop::event_flag::command;
  if (up) up->flags = desktop::event_flag::command;
  if (down) keys.post(*down);
  if (up) keys.post(*up);

  std::optional<std::string> copied;
  const std::int64_t start = clock.nowNs();
  // Polls until the change count moves or kCopyPollLimitNs has passed; the first change ends the
  // loop even if it brings no plain text or empty text.
  while (clock.nowNs() - start <= kCopyPollLimitNs) {
    if (pasteboard.changeCount() == noted) {
      clock.sleepMicroseconds(kCopyPollIntervalUs);
      continue;
    }
    auto text = pasteboard.plainTextString();
    if (text && !text->empty()) copied = std::move(text);
    break;
  }

  // Bounds are taken while the copy state is still in place, before the pasteboard and volume are
  // restored.
  const Bounds bounds = detector_.mousePositionBounds();
  detector_.suppressEventTap = false;
  restorePasteboard(saved);
  if (volume) restoreAlertVolume(*volume);
  savedAlertVolume_.reset();
  if (!copied) return std::nullopt;
  return StrategyResult{std::move(*copied), bounds, SelectionStrategy::clipboardCopy};
}

void SelectionContent::restorePasteboard(const SavedPasteboard& saved) {
  // Clearing first removes the copied item; when nothing was saved the pasteboard is left empty.
  platform_.pasteboard.clearContents();
  if (!saved.empty()) (void)platform_.pasteboard.writeItems(saved);
}

std::optional<std::string> SelectionContent::muteAlertVolume() {
  auto& tools = platform_.tools;
  const auto read = tools.runTool(kOsascriptPath, {"-e", kReadAlertVolumeScript}, true);
  // When the read fails or its output does not parse, the volume is left as it is and nothing will
  // be restored.
  if (!read || read->status != 0) return std::nullopt;
  auto volume = parseAlertVolume(read->output);
  if (!volume) return std::nullopt;
  // A failure to start is not looked at: there is nothing to put back then either way.
  (void)tools.runTool(kOsascriptPath, {"-e", std::string(kSetAlertVolumeScript) + "0"}, false);
  return volume;
}

void SelectionContent::restoreAlertVolume(const std::string& volume) {
  (void)platform_.tools.runTool(kOsascriptPath, {"-e", kSetAlertVolumeScript + volume}, false);
}

// Does something only while a copy strategy holds a muted volume; resetting afterwards keeps the
// volume from being restored twice.
void SelectionContent::restoreSavedAlertVolume() {
  if (!savedAlertVolume_) return;
  restoreAlertVolume(*savedAlertVolume_);
  savedAlertVolume_.reset();
}

void SelectionContent::emitContentResponse(const std::optional<std::string>& requestId,
                                           const std::optional<std::string>& text,
                                           std::optional<SelectionStrategy> strategy) {
  // Empty text is reported as hasContent false, the same as no text.
  const bool hasContent = text && !text->empty();
  io_.debugLog(std::string("Emit content: hasContent=") + (hasContent ? "true" : "false") +
               ", strategy=" + (strategy ? strategyRawValue(*strategy) : "nil") +
               ", requestId=" + (requestId ? *requestId : std::string("nil")));
  const std::int64_t ts = io_.nowMs();
  // Selected text comes from other applications: text that is not valid UTF-8 is repaired, so
  // that the line can be written at all.
  helpers::HelperEvent event = {{"type", "selection_content"},
                                {"hasContent", hasContent},
                                {"text", text ? firstCharacters(helpers::repairUtf8(*text), kMaxContentCharacters)
                                              : std::string()},
                                {"ts", ts}};
  if (requestId) event["requestId"] = *requestId;
  if (strategy) event["strategy"] = strategyRawValue(*strategy);
  // Falls back when the event cannot be encoded; the request identifier is repaired too, since it
  // is the one remaining text field.
  if (!helpers::encodeHelperEvent(event)) {
    // Every request gets its answer: one that cannot be written becomes the answer without content.
    event = {{"type", "selection_content"}, {"hasContent", false}, {"text", ""}, {"ts", ts}};
    if (requestId) event["requestId"] = helpers::repairUtf8(*requestId);
  }
  io_.emit(event);
}

}  // namespace ring::textsel
