#include "helpers/shared/line_protocol.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ring::helpers {
namespace {

using nlohmann::json;

// Everything a LineWriter wrote to a temporary file.
std::string writtenBy(const std::function<void(const LineWriter&)>& write) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  write(LineWriter(file));
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

struct EncodeCase {
  const char* name;
  json event;
  std::optional<std::string> line;  // nothing: the event produces no line
};

TEST(HelperEventEncoding, WritesOneCompactLineOrNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const EncodeCase cases[] = {
      {"status", {{"type", "status"}, {"state", "ready"}}, R"({"state":"ready","type":"status"})"
                                                           "\n"},
      {"nested values", {{"type", "x"}, {"b", {{"x", 1.5}, {"y", -2}}}, {"a", {true, nullptr, "s"}}},
       R"({"a":[true,null,"s"],"b":{"x":1.5,"y":-2},"type":"x"})"
       "\n"},
      {"line feed inside a string is escaped", {{"text", "a\nb\r"}}, "{\"text\":\"a\\nb\\r\"}\n"},
      {"multi-byte text", {{"text", "h\xC3\xA9llo \xF0\x9F\x98\x80"}}, "{\"text\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}\n"},
      {"ts integer", {{"ts", std::int64_t{1733990400123}}}, "{\"ts\":1733990400123}\n"},
      {"NaN", {{"type", "x"}, {"v", nan}}, std::nullopt},
      {"infinity", {{"type", "x"}, {"v", inf}}, std::nullopt},
      {"negative infinity deep inside", {{"type", "x"}, {"b", {{"list", {1, 2, -inf}}}}}, std::nullopt},
      {"invalid UTF-8 in a value", {{"type", "x"}, {"text", "ab\xFF"}}, std::nullopt},
      {"invalid UTF-8 in a key", {{"type", "x"}, {"k\xC3", 1}}, std::nullopt},
      {"cut multi-byte character", {{"text", "\xE2\x80"}}, std::nullopt},
      {"not an object", json::array({1, 2}), std::nullopt},
      {"bare string", json("status"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeHelperEvent(c.event), c.line);
    EXPECT_EQ(writtenBy([&](const LineWriter& w) { w.write(c.event); }), c.line.value_or(""));
  }
}

TEST(HelperEventEncoding, DroppedEventLeavesNeighboursIntact) {
  const auto text = writtenBy([](const LineWriter& w) {
    w.write({{"n", 1}});
    w.write({{"n", std::numeric_limits<double>::quiet_NaN()}});
    w.write({{"n", "\xC0\xAF"}});
    w.write({{"n", 2}});
  });
  EXPECT_EQ(text, "{\"n\":1}\n{\"n\":2}\n");
}

TEST(HelperTimestamp, IsWallClockMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto ts = helperTimestampMs();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // Rounding through a double may move the value by a millisecond at most.
  EXPECT_GE(ts, before - 1);
  EXPECT_LE(ts, after + 1);
}

struct AcceptCase {
  const char* name;
  std::string line;
  std::optional<std::string> type;  // nothing: the line is ignored
};

TEST(HelperCommandAcceptance, KeepsObjectsWithAStringType) {
  const AcceptCase cases[] = {
      {"plain command", R"({"type":"shutdown"})", "shutdown"},
      {"extra keys", R"({"requestId":"r1","type":"get_selection_content"})", "get_selection_content"},
      {"white space around", "  {\"type\" : \"set_context\"}\t", "set_context"},
      {"unknown names pass the rule", R"({"type":"no_such_command"})", "no_such_command"},
      {"empty type", R"({"type":""})", ""},
      {"array", R"([{"type":"shutdown"}])", std::nullopt},
      {"bare number", "42", std::nullopt},
      {"bare string", R"("shutdown")", std::nullopt},
      {"null", "null", std::nullopt},
      {"numeric type", R"({"type":1})", std::nullopt},
      {"null type", R"({"type":null})", std::nullopt},
      {"object type", R"({"type":{"name":"shutdown"}})", std::nullopt},
      {"missing type", R"({"kind":"shutdown"})", std::nullopt},
      {"truncated", R"({"type":"shutd)", std::nullopt},
      {"trailing garbage", R"({"type":"shutdown"} x)", std::nullopt},
      {"two objects", R"({"type":"a"}{"type":"b"})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = parseHelperCommand(c.line);
    ASSERT_EQ(command.has_value(), c.type.has_value());
    if (command) {
      EXPECT_EQ(command->type, *c.type);
      EXPECT_TRUE(command->body.is_object());
    }
  }
}

}  // namespace
}  // namespace ring::helpers
