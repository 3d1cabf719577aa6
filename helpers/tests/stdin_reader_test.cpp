/*
 * Tests the line splitting that turns host input into command lines, and the reader thread that
 * drives it from a file descriptor. LineSplitter is fed raw chunks in order and hands each
 * complete line to a handler. Its pending buffer carries an unfinished line, or an unfinished
 * break or character, over to the next feed, and finish() flushes it at end of input. Breaks
 * include CR, LF, CRLF, VT, FF, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR. Empty lines are
 * skipped, and a line with invalid UTF-8 or beyond kMaxLineBytes is dropped whole.
 */
#include "helpers/shared/stdin_reader.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace ring::helpers {
namespace {

// Each case is replayed through one splitter with one handler, so state carries across its chunks.
struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;  // the reads, in order
  bool endOfInput;                  // input ends after the last chunk
  std::vector<std::string> lines;   // what the handler receives
};

// finish() is called only when endOfInput is set, which lets cases show that an unfinished line
// waits until the input ends.
std::vector<std::string> split(const SplitCase& c) {
  std::vector<std::string> lines;
  const LineHandler handler = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter;
  for (const auto& chunk : c.chunks) splitter.feed(chunk, handler);
  if (c.endOfInput) splitter.finish(handler);
  return lines;
}

TEST(LineSplitter, CutsLinesAsTheHostSendsThem) {
  const std::string a = R"({"type":"a"})";
  const std::string b = R"({"type":"b"})";
  const std::string c = R"({"type":"c"})";
  const SplitCase cases[] = {
      {"one chunk, several lines", {a + "\n" + b + "\n" + c + "\n"}, false, {a, b, c}},
      {"CR LF is one break", {a + "\r\n" + b + "\r\n"}, false, {a, b}},
      {"CR alone", {a + "\r" + b + "\r"}, false, {a, b}},
      {"VT and FF", {a + "\v" + b + "\f" + c + "\n"}, false, {a, b, c}},
      {"NEL", {a + "\xC2\x85" + b + "\n"}, false, {a, b}},
      {"LINE SEPARATOR and PARAGRAPH SEPARATOR", {a + "\xE2\x80\xA8" + b + "\xE2\x80\xA9" + c + "\n"}, false,
       {a, b, c}},
      {"runs of empty lines", {"\n\n\r\n" + a + "\n\n\n\r\r" + b + "\n\n"}, false, {a, b}},
      {"only breaks", {"\n\r\n\v\f\xC2\x85"}, true, {}},
      {"command split across two reads", {a + "\n{\"ty", "pe\":\"b\"}\n" + c + "\n"}, false, {a, b, c}},
      {"split in many pieces", {"{", "\"type\"", ":", "\"b\"", "}", "\n"}, false, {b}},
      {"CR and LF in different reads", {a + "\r", "\n" + b + "\n"}, false, {a, b}},
      {"separator cut inside its bytes", {a + "\xE2\x80", "\xA8" + b + "\xC2", "\x85"}, false, {a, b}},
      {"character cut across reads", {"{\"type\":\"\xC3", "\xA9\"}\n"}, false, {"{\"type\":\"\xC3\xA9\"}"}},
      {"unfinished line waits", {a + "\n" + b}, false, {a}},
      {"unfinished line ends with the input", {a + "\n" + b}, true, {a, b}},
      {"invalid byte drops only its line", {a + "\n{\"type\":\"\xFF\"}\n" + c + "\n"}, false, {a, c}},
      {"overlong form", {"\xC0\xAF\n" + a + "\n"}, false, {a}},
      {"surrogate", {"\xED\xA0\x80\n" + a + "\n"}, false, {a}},
      {"above U+10FFFF", {"\xF4\x90\x80\x80\n" + a + "\n"}, false, {a}},
      {"lone continuation byte", {a + "\x80\n" + b + "\n"}, false, {b}},
      {"truncated sequence before a break", {"x\xE2\x80\n" + a + "\n"}, false, {a}},
      {"invalid lead before NEL still breaks", {"x\xE2\xC2\x85" + a + "\n"}, false, {a}},
      {"character cut by the end of input", {a + "\n" + "{\xE2\x80"}, true, {a}},
      {"four-byte characters", {"\xF0\x9F\x98\x80\n"}, false, {"\xF0\x9F\x98\x80"}},
      {"empty read", {""}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c), c.lines);
  }
}

TEST(LineSplitter, KeepsOnlyTheUnfinishedLine) {
  LineSplitter splitter;
  int calls = 0;
  const LineHandler handler = [&](std::string_view) { ++calls; };
  for (int i = 0; i < 1000; ++i) splitter.feed("{\"type\":\"a\"}\n{\"ty", handler);
  // Each round completes one command from the previous tail: "{\"ty" + "{\"type\":\"a\"}" is one
  // (invalid JSON, but a line); nothing else piles up.
  EXPECT_EQ(calls, 1000);
  // Four bytes are pending, the length of the trailing "{\"ty". Completed lines are released
  // rather than kept in the buffer.
  EXPECT_EQ(splitter.pendingSize(), 4u);
}

TEST(LineSplitter, DropsAnOverlongLineWithoutKeepingIt) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  const LineHandler handler = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string block(64 * 1024, 'x');
  splitter.feed("{\"type\":\"a\"}\n", handler);
  // This sends more than twice the limit in 64 KiB blocks with no break. The pending buffer stays
  // within the limit plus one block, so an endless line cannot grow memory without bound.
  for (std::size_t sent = 0; sent <= 2 * LineSplitter::kMaxLineBytes; sent += block.size()) {
    splitter.feed(block, handler);
    EXPECT_LE(splitter.pendingSize(), LineSplitter::kMaxLineBytes + block.size());
  }
  // "tail" finishes the overlong line, which is dropped rather than delivered. The command after
  // it arrives intact.
  splitter.feed("tail\n{\"type\":\"b\"}\n", handler);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"a\"}", "{\"type\":\"b\"}"}));
  // A long line below the limit is kept whole.
  lines.clear();
  splitter.feed(std::string(LineSplitter::kMaxLineBytes - 1, 'y'), handler);
  splitter.feed("\n", handler);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLineBytes - 1);
  // One byte over the limit, even within a single chunk, is dropped.
  lines.clear();
  splitter.feed(std::string(LineSplitter::kMaxLineBytes + 1, 'z') + "\n{\"type\":\"c\"}\n", handler);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"type\":\"c\"}"}));
}

// The handler runs on the reader's own thread, so shared state is guarded by the mutex and the
// test waits on the condition variable. The 30-second timeout turns a hang into a failure.
TEST(LineReader, HandsLinesOverOnItsThreadAndEndsWithTheInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool sawEnd = false;
  startLineReader(fds[0], [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    if (line == "end") sawEnd = true;
    cv.notify_all();
  });
  // "two" is split across the two writes, so the reader must carry "tw" over to the next read.
  const std::string first = "one\ntw";
  const std::string second = "o\nend";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::write(fds[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fds[1]);  // end of input hands over the unfinished "end"
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sawEnd; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "end"}));
  ::close(fds[0]);
}

}  // namespace
}  // namespace ring::helpers
