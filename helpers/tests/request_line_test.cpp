/*
 * Holds the request-line readers to one table of cases: RequestLineCutter fed the input in pieces
 * of several sizes, and RequestLineProtocol::readLine on a seekable file and on a pipe, must each
 * give the same line or error and, where it can be seen, leave the same rest unread. Further tests
 * cover the typed getters of parsed fields, an endless line, and writeKindResultLine.
 */
#include "helpers/shared/request_line.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers/shared/sigpipe.h"

namespace ring::helpers {
namespace {

// A pipe holding `input`, written end closed. The reader may stop and close its end before the
// writer is done: as in the programs, the writer's write then fails instead of raising SIGPIPE.
int pipeWith(const std::string& input) {
  ignoreSigpipe();
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread([fd = fds[1], input] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
      // A failed or zero-length write, such as after the reader has closed its end, ends the loop;
      // the thread is detached, so nothing waits for it.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  return fds[0];
}

// A seekable file holding `input`, read from its start.
int fileWith(const std::string& input) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  // dup keeps the temporary file open after fclose closes the stream; the copy shares the file
  // offset, which is why it is rewound after writing.
  const int fd = ::dup(::fileno(file));
  std::fclose(file);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// Reads until read returns zero or fails, so on a file it shows exactly where the last reader left
// the offset.
std::string rest(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

constexpr std::size_t kLimit = 16;  // the same rule as the programs' limits, quicker
// kFull is a line of exactly kLimit bytes, the longest one accepted.
const std::string kFull(kLimit, 'y');

// The request as the input holds it, and how much of the input belongs to it.
const struct LineCase {
  // Worked example: in "one byte over", 16 'y' and a 'z' make 17 bytes, so reading stops after the
  // 'z' and leaves "\nafter"; in "far over", 17 of the 100000 bytes are taken.
  const char* name;
  // A "\r" right after kLimit bytes may still begin the line end, so one more byte decides: "\n"
  // accepts the line at the limit, while anything else, or the end of input, makes it too long, as
  // the last CR cases show.
  std::string input;
  std::optional<std::string> line;  // nothing: an error
  std::string after;                // what the request leaves of the input
} kLineCases[] = {
    {"LF", "{\"a\":1}\nnext\n", "{\"a\":1}", "next\n"},
    {"CR LF", "{\"a\":1}\r\nnext", "{\"a\":1}", "next"},
    {"lone CR stays", "ab\r", "ab\r", ""},
    {"CR inside", "a\rb\n", "a\rb", ""},
    {"end of input without a line end", "{\"a\":1}", "{\"a\":1}", ""},
    {"empty line", "\nx", "", "x"},
    {"empty input", "", std::nullopt, ""},
    {"at the limit, LF", kFull + "\nnext", kFull, "next"},
    {"at the limit, CR LF", kFull + "\r\nnext", kFull, "next"},
    {"at the limit, input ends", kFull, kFull, ""},
    // Reading stops at the byte that makes the line too long; the rest of the line is not taken.
    {"one byte over", kFull + "z\nafter", std::nullopt, "\nafter"},
    {"one byte over, CR LF", kFull + "z\r\nafter", std::nullopt, "\r\nafter"},
    {"a CR past the limit that ends nothing", kFull + "\rz\n", std::nullopt, "\n"},
    {"at the limit, CR, input ends", kFull + "\r", std::nullopt, ""},
    {"far over", std::string(100000, 'x'), std::nullopt, std::string(100000 - kLimit - 1, 'x')},
};

void expectLine(const RequestResult<std::string>& line, const std::optional<std::string>& expected) {
  ASSERT_EQ(line.ok(), expected.has_value());
  if (line) {
    EXPECT_EQ(*line, *expected);
  }
}

TEST(RequestLineCutter, TheLineDoesNotDependOnHowTheInputIsCut) {
  for (const auto& c : kLineCases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kLimit, kLimit + 1, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      RequestLineCutter cutter(kLimit);
      std::size_t offered = 0;
      std::size_t taken = 0;
      // The loop also ends when the input runs out before the cutter is done, as for an input
      // without a line end; finish then gives the line.
      while (!cutter.done() && offered < c.input.size()) {
        const std::string_view bytes = std::string_view(c.input).substr(offered, piece);
        const std::size_t used = cutter.take(bytes);
        ASSERT_LE(used, bytes.size());
        // A read is taken whole unless the request ends inside it.
        if (used < bytes.size()) {
          EXPECT_TRUE(cutter.done());
        }
        taken += used;
        offered += bytes.size();
      }
      if (cutter.done()) {
        EXPECT_EQ(cutter.take("more\n"), 0U);
      }
      // taken counts only bytes the cutter used: for "LF" that is 8 bytes, leaving "next\n".
      EXPECT_EQ(c.input.substr(taken), c.after);
      expectLine(cutter.finish(), c.line);
    }
  }
}

TEST(RequestLineProtocol, ReadsOneLineAndLeavesASeekableInputRightAfterIt) {
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.name);
    const int fd = fileWith(c.input);
    expectLine(RequestLineProtocol::readLine(fd, kLimit), c.line);
    // rest reads from the offset readLine left, so this checks that no byte past the request was
    // consumed.
    EXPECT_EQ(rest(fd), c.after);
    ::close(fd);
  }
}

TEST(RequestLineProtocol, ReadsTheSameLinesFromAPipe) {
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.name);
    const int fd = pipeWith(c.input);
    expectLine(RequestLineProtocol::readLine(fd, kLimit), c.line);
    ::close(fd);
  }
  // kMaxLineBytes, the programs' limit, is pinned at 1 << 20, that is 1048576 bytes.
  static_assert(RequestLineProtocol::kMaxLineBytes == 1 << 20);
}

TEST(RequestLineProtocol, AnEndlessLineIsRefusedWithoutWaitingForItsEnd) {
  ignoreSigpipe();  // the writer learns of the closed pipe from its write
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer never ends the line; it stops only when the reading end is closed.
  std::thread writer([fd = fds[1]] {
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  });
  // readLine must fail once byte 100001 arrives; closing the read end afterwards makes the
  // writer's next write fail, which lets join return.
  EXPECT_FALSE(RequestLineProtocol::readLine(fds[0], 100000));
  ::close(fds[0]);
  writer.join();
}

TEST(RequestFields, RequiredObject) {
  const auto fields = RequestLineProtocol::parse(R"({"o":{"s":"x"},"n":null,"a":[],"t":"x"})");
  ASSERT_TRUE(fields);
  const auto nested = fields->requiredObject("o");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->requiredString("s").value(), "x");
  for (const char* key : {"n", "a", "t", "missing"}) EXPECT_FALSE(fields->requiredObject(key)) << key;
}

TEST(RequestLineProtocol, ADirectoryIsNoRequest) {
  std::FILE* dir = std::fopen("/", "r");
  ASSERT_NE(dir, nullptr);
  // Reading a directory fails, and readLine reports that as an error, not as an empty line.
  EXPECT_FALSE(RequestLineProtocol::readLine(::fileno(dir)));
  std::fclose(dir);
}

// A value is taken when it is a whole number in the type's range, however it is written: "2.0",
// "1e3" and "-0.0" count, "2.5" does not; 4294967295 is the largest uint32 and 9223372036854775807
// the largest int64, and one past each is refused, not wrapped.
TEST(RequestFields, IntegerFieldsTakeWholeNumbersInRange) {
  const struct {
    const char* value;
    std::optional<std::uint32_t> u32;  // nothing: a wrong type
    std::optional<std::int64_t> i64;
  } cases[] = {
      {"2", 2u, 2},
      {"2.0", 2u, 2},
      {"1e3", 1000u, 1000},
      {"-0.0", 0u, 0},
      {"2.5", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"9223372036854775807", std::nullopt, 9223372036854775807},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"1e300", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"\"2\"", std::nullopt, std::nullopt},
      {"[2]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto fields = RequestLineProtocol::parse(std::string("{\"n\":") + c.value + "}");
    ASSERT_TRUE(fields);
    const auto u32 = fields->optionalUint32("n");
    const auto i64 = fields->optionalInt64("n");
    EXPECT_EQ(u32.ok(), c.u32.has_value());
    if (u32 && c.u32) {
      EXPECT_EQ(*u32, c.u32);
    }
    EXPECT_EQ(i64.ok(), c.i64.has_value());
    if (i64 && c.i64) {
      EXPECT_EQ(*i64, c.i64);
    }
  }
  // A missing key gives an empty optional as success; null does too for optionalString, while
  // requiredString refuses it, and a wrong type fails either way.
  const auto fields = RequestLineProtocol::parse(R"({"s":"x","d":1.5,"n":null,"b":false})");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->requiredString("s").value(), "x");
  EXPECT_FALSE(fields->requiredString("n"));       // null is no string
  EXPECT_FALSE(fields->requiredString("missing"));
  EXPECT_EQ(fields->optionalString("n").value(), std::nullopt);
  EXPECT_EQ(fields->optionalDouble("d").value(), 1.5);
  EXPECT_EQ(fields->optionalDouble("missing").value(), std::nullopt);
  EXPECT_FALSE(fields->optionalDouble("b"));
  EXPECT_FALSE(fields->optionalDouble("s"));
}

// A NaN value, a string that is not valid UTF-8 and a non-object are each refused, and the file
// afterwards holds only the two accepted lines, so a refused write leaves nothing behind.
TEST(KindResultLine, WritesWholeLinesOrNothing) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(writeKindResultLine({{"kind", "progress"}, {"value", 0.25}}, file));
  EXPECT_FALSE(writeKindResultLine({{"kind", "probe"}, {"value", std::nan("")}}, file));
  EXPECT_FALSE(writeKindResultLine({{"kind", "probe"}, {"name", "\xff"}}, file));
  EXPECT_FALSE(writeKindResultLine(nlohmann::json::array(), file));
  EXPECT_TRUE(writeKindResultLine({{"kind", "complete"}}, file));
  std::rewind(file);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  EXPECT_EQ(std::string(buffer, n), "{\"kind\":\"progress\",\"value\":0.25}\n{\"kind\":\"complete\"}\n");
  std::fclose(file);
}

}  // namespace
}  // namespace ring::helpers
