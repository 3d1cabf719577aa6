// The virtual radio's line reader and message parser (simulator lines are outside input).
#include <gtest/gtest.h>

#include "ring-ble/src/virtual_radio/wire.h"

namespace ring::ble::virtual_radio {
namespace {

// Collects every complete line the reader has; a failed next() fails the test and ends the
// collection.
std::vector<std::string> drain(LineReader& r) {
  std::vector<std::string> out;
  for (;;) {
    auto line = r.next();
    EXPECT_TRUE(line.ok());
    // !line is a failed read; !*line means no complete line is buffered yet.
    if (!line || !*line) return out;
    out.push_back(**line);
  }
}

// An unfinished line is kept between feeds and joined with the next one; "\r\n" ends a line like
// "\n", and an empty line comes back as "".
TEST(VirtualRadioLineReader, SplitsAndJoinsAcrossFeeds) {
  LineReader r;
  r.feed("{\"a\":1}\n{\"b\"");
  EXPECT_EQ(drain(r), (std::vector<std::string>{"{\"a\":1}"}));
  r.feed(":2}\r\n\n{\"c\":3}\n");
  EXPECT_EQ(drain(r), (std::vector<std::string>{"{\"b\":2}", "", "{\"c\":3}"}));
  // Nothing is left over once every complete line is taken.
  EXPECT_EQ(r.buffered(), 0u);
}

// Exactly kMaxLineBytes without a newline is still accepted; two more bytes exceed the limit, and
// the failure persists even after a newline arrives.
TEST(VirtualRadioLineReader, LineOverTheLimitFailsForGood) {
  LineReader r;
  r.feed(std::string(kMaxLineBytes, 'x'));
  EXPECT_TRUE(r.next().ok());
  r.feed("xx");
  EXPECT_FALSE(r.next().ok());
  r.feed("\n{}\n");
  EXPECT_FALSE(r.next().ok());
}

TEST(VirtualRadioWire, ParsesRepliesAndEvents) {
  auto ok = parse_message(R"({"id":4,"ok":true,"state":"on"})");
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->reply);
  EXPECT_EQ(ok->reply->id, 4u);
  EXPECT_TRUE(ok->reply->ok);
  EXPECT_EQ(ok->reply->body["state"], "on");

  // An error object makes a reply with ok false and the error's kind and text.
  auto err = parse_message(R"({"id":5,"error":{"kind":"NotConnected","text":"gone"}})");
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(err->reply->ok);
  EXPECT_EQ(err->reply->error_kind, "NotConnected");
  EXPECT_EQ(err->reply->error_text, "gone");

  auto n = parse_message(R"({"event":"notification","peripheral":"p","char":"c","value":"0aFF"})");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->event->kind, WireEvent::Kind::Notification);
  // Hex digits are read in either case: "0aFF" gives 0x0A, 0xFF.
  EXPECT_EQ(n->event->value, (std::vector<std::uint8_t>{0x0A, 0xFF}));
}

TEST(VirtualRadioWire, RefusesMalformedLines) {
  // Among them: a string id, a reply with neither ok nor error, ok false without an error, and an
  // odd-length hex value.
  const char* bad[] = {
      "", "nul", "[]", "3", R"({"id":"1","ok":true})", R"({"id":1})", R"({"id":1,"ok":false})",
      R"({"id":1,"error":{"kind":1,"text":"x"}})", R"({"event":5})", R"({"event":"state"})",
      R"({"event":"state","adapter":-1,"state":"on"})", R"({"event":"connected"})",
      R"({"event":"notification","peripheral":"p","char":"c","value":"abc"})", R"({"ok":true})",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_message(line).ok()) << line;
}

}  // namespace
}  // namespace ring::ble::virtual_radio
