// Standard-input reader of the helper programs: cuts the incoming bytes into lines and hands each
// line to the program's command handler on the reader's own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ring::helpers {

// The program's command handler: one line of text (valid UTF-8, not empty, without its break).
using LineHandler = std::function<void(std::string_view line)>;

// Cuts a byte stream into lines.
//
// A line ends at LF, VT, FF, CR, NEL (U+0085), LINE SEPARATOR (U+2028) or PARAGRAPH SEPARATOR
// (U+2029); CR LF counts as one break. Empty lines are dropped. Text after the last break is kept
// and completed by the next chunk, so a line that arrives in several reads is handled once,
// whole. A line that holds bytes that are not valid UTF-8 is dropped on its own; the lines around
// it are kept. A line longer than kMaxLineBytes is dropped too, without being kept in memory.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Appends a chunk and hands every line it completes to the handler, in order.
  void feed(std::string_view chunk, const LineHandler& handler);
  // End of input: the unfinished text, if any, is handled as the last line.
  void finish(const LineHandler& handler);
  // Bytes kept for the unfinished line.
  std::size_t pendingSize() const { return pending_.size(); }

 private:
  void endLine(std::size_t end, const LineHandler& handler);

  std::string pending_;      // bytes of the unfinished line (with the next lines while feeding)
  std::size_t scanned_ = 0;  // bytes of pending_ already decoded
  std::size_t lineStart_ = 0;
  bool lineValid_ = true;    // no undecodable byte in pending_[lineStart_, scanned_)
};

// Starts a background thread that reads the descriptor until end of input and hands every line
// to the handler on that thread, one at a time. End of input (a read of 0 bytes) hands over the
// unfinished line and ends the reader; a read that fails ends it too, dropping the unfinished line.
// Interrupted reads and a non-blocking descriptor are waited out. Returns at once.
void startLineReader(int fd, LineHandler handler);

// startLineReader on standard input.
void startStdinReader(LineHandler handler);

}  // namespace ring::helpers
