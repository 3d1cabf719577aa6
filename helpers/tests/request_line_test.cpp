#include "helpers/shared/request_line.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ring::helpers {
namespace {

// A pipe holding `input`, written end closed.
int pipeWith(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread([fd = fds[1], input] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  return fds[0];
}

std::string rest(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(RequestLineProtocol, ReadsOneLineAndNothingAfterIt) {
  constexpr std::size_t kLimit = 4096;  // the same rule as the 1 MiB of the programs, quicker
  static_assert(RequestLineProtocol::kMaxLineBytes == 1 << 20);
  const struct {
    const char* name;
    std::string input;
    std::optional<std::string> line;  // nothing: an error
    std::string after;                // what is left on the input
  } cases[] = {
      {"LF", "{\"a\":1}\nnext\n", "{\"a\":1}", "next\n"},
      {"CR LF", "{\"a\":1}\r\nnext", "{\"a\":1}", "next"},
      {"lone CR stays", "{\"a\":1}\r", "{\"a\":1}\r", ""},
      {"CR inside", "a\rb\n", "a\rb", ""},
      {"end of input without a line end", "{\"a\":1}", "{\"a\":1}", ""},
      {"empty line", "\nx", "", "x"},
      {"empty input", "", std::nullopt, ""},
      {"line too long", std::string(kLimit + 1, 'x') + "\nafter", std::nullopt, "after"},
      {"line too long, CR LF", std::string(kLimit + 1, 'x') + "\r\nafter", std::nullopt, "after"},
      {"line at the limit", std::string(kLimit, 'y') + "\n", std::string(kLimit, 'y'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = pipeWith(c.input);
    const auto line = RequestLineProtocol::readLine(fd, kLimit);
    EXPECT_EQ(line.ok(), c.line.has_value());
    if (line && c.line) {
      EXPECT_EQ(*line, *c.line);
    }
    EXPECT_EQ(rest(fd), c.after);
    ::close(fd);
  }
}

TEST(RequestLineProtocol, ReadLineAtMostStopsWhereTheLineIsTooLong) {
  constexpr std::size_t kLimit = 16;
  const std::string full(kLimit, 'y');
  const struct {
    const char* name;
    std::string input;
    std::optional<std::string> line;  // nothing: an error
    std::string after;                // what is left on the input
  } cases[] = {
      {"at the limit, LF", full + "\nnext", full, "next"},
      {"at the limit, CR LF", full + "\r\nnext", full, "next"},
      {"at the limit, input ends", full, full, ""},
      {"short, CR LF", "ab\r\nnext", "ab", "next"},
      {"lone CR stays", "ab\r", "ab\r", ""},
      {"empty line", "\nx", "", "x"},
      {"empty input", "", std::nullopt, ""},
      // Reading stops one byte past the limit; the rest of the line stays unread.
      {"one byte over", full + "z\nafter", std::nullopt, "\nafter"},
      {"a CR past the limit that ends nothing", full + "\rz\n", std::nullopt, "\n"},
      {"at the limit, CR, input ends", full + "\r", std::nullopt, ""},
      {"far over", std::string(100000, 'x'), std::nullopt, std::string(100000 - kLimit - 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = pipeWith(c.input);
    const auto line = RequestLineProtocol::readLineAtMost(fd, kLimit);
    EXPECT_EQ(line.ok(), c.line.has_value());
    if (line && c.line) {
      EXPECT_EQ(*line, *c.line);
    }
    EXPECT_EQ(rest(fd), c.after);
    ::close(fd);
  }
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
  EXPECT_FALSE(RequestLineProtocol::readLine(::fileno(dir)));
  std::fclose(dir);
}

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
