#include "helpers/shared/stdin_reader.h"

#include <thread>
#include <unistd.h>

#include "helpers/shared/read_input.h"
#include "helpers/shared/utf8.h"

namespace ring::helpers {

namespace {

inline bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

enum class Decode { scalar, invalid, incomplete };

// Decodes one UTF-8 scalar at data[i]. On `scalar`, `length` and `codePoint` are set; on
// `invalid`, the byte at i is undecodable (the caller skips it); `incomplete` means the bytes end
// inside a sequence that may still be completed.
Decode decodeAt(std::string_view data, std::size_t i, std::size_t& length, char32_t& codePoint) {
  const auto b0 = static_cast<unsigned char>(data[i]);
  if (b0 < 0x80) {
    length = 1;
    codePoint = b0;
    return Decode::scalar;
  }
  const Utf8Lead lead = utf8Lead(b0);
  if (lead.length == 0) return Decode::invalid;
  length = lead.length;
  const unsigned char lo = lead.secondLo, hi = lead.secondHi;
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= data.size()) return Decode::incomplete;
    const auto b = static_cast<unsigned char>(data[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !isContinuation(b)) return Decode::invalid;
  }
  char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(data[i + k]) & 0x3F);
  codePoint = cp;
  return Decode::scalar;
}

inline bool isLineBreak(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

void LineSplitter::endLine(std::size_t end, const LineHandler& handler) {
  if (lineValid_ && end > lineStart_ && end - lineStart_ <= kMaxLineBytes) {
    handler(std::string_view(pending_).substr(lineStart_, end - lineStart_));
  }
  lineValid_ = true;
}

void LineSplitter::feed(std::string_view chunk, const LineHandler& handler) {
  pending_.append(chunk);
  const std::string_view data(pending_);
  std::size_t i = scanned_;
  while (i < data.size()) {
    std::size_t length = 1;
    char32_t cp = 0;
    const Decode d = decodeAt(data, i, length, cp);
    if (d == Decode::incomplete) break;  // wait for the rest of the character
    if (d == Decode::invalid) {
      lineValid_ = false;
      ++i;
      continue;
    }
    if (isLineBreak(cp)) {
      // A CR LF pair gives an empty line after the CR, which is dropped like any empty line.
      endLine(i, handler);
      lineStart_ = i + length;
    }
    i += length;
  }
  // Keep only the unfinished line.
  pending_.erase(0, lineStart_);
  scanned_ = i - lineStart_;
  lineStart_ = 0;
  if (scanned_ > kMaxLineBytes) {
    // No command is this long: forget what was read of it and drop the rest when it ends.
    pending_.erase(0, scanned_);
    scanned_ = 0;
    lineValid_ = false;
  }
}

void LineSplitter::finish(const LineHandler& handler) {
  if (scanned_ < pending_.size()) lineValid_ = false;  // a character cut off by the end of input
  endLine(pending_.size(), handler);
  pending_.clear();
  scanned_ = 0;
  lineStart_ = 0;
}

void startLineReader(int fd, LineHandler handler) {
  std::thread([fd, handler = std::move(handler)] {
    LineSplitter splitter;
    char buffer[64 * 1024];
    for (;;) {
      const ReadResult read = readAvailable(fd, buffer, sizeof buffer);
      if (read.outcome == ReadOutcome::data) {
        splitter.feed(std::string_view(buffer, read.size), handler);
        continue;
      }
      // End of input completes the last line. A descriptor that fails cannot be read further
      // either, but what it cut off is not known to be a whole line and is dropped. Either way
      // only the reader ends: the program keeps running.
      if (read.outcome == ReadOutcome::end) splitter.finish(handler);
      break;
    }
  }).detach();
}

void startStdinReader(LineHandler handler) { startLineReader(STDIN_FILENO, std::move(handler)); }

}  // namespace ring::helpers
