// The file-list session: collection, order, de-duplication, the sequence check, end and invalid
// frames.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ring-core/src/async/kit.h"
#include "ring-core/src/client/file_list.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/tests/support/event_recorder.h"

namespace ring {
namespace {

using test::EventRecorder;

// Appends v as four little-endian bytes: put_u32(b, 3) appends 03 00 00 00.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A file-list frame as the ring sends it, parsed.
reply::FileList list_frame(std::uint32_t total, std::uint32_t index, const std::string& name, std::uint32_t size = 100) {
  // The fixed four-byte head, then total, index and size as little-endian u32 fields, then the
  // name bytes with no terminator.
  Bytes f = {0x00, 0x05, 0x36, 0x10};
  put_u32(f, total);
  put_u32(f, index);
  put_u32(f, size);
  f.insert(f.end(), name.begin(), name.end());
  // The frame goes through the real parser, so the session gets the same reply::FileList it would
  // get from traffic, raw name bytes included.
  ParsedResponse parsed = parser::parse_response(f);
  EXPECT_TRUE(parsed.is<reply::FileList>());
  return *parsed.get<reply::FileList>();
}

// A client state with an event recorder attached and, by default, an open file-list session
// expecting sequence byte 5, whose outcome and new-entry count the tests read.
struct ListFixture {
  std::shared_ptr<ClientState> state = ClientState::create();
  EventRecorder rec{state};
  async::OneShotReceiver<FileListOutcome> outcome;
  std::optional<async::WatchReceiver<std::uint64_t>> entries;
  std::uint64_t id = 0;

  explicit ListFixture(std::optional<std::uint8_t> expect_seq = 5, bool open = true) {
    // The recorder is attached before the session opens, so every event the session raises is
    // recorded.
    state->push_handle(rec.listener());
    // With open false no session exists: outcome and entries stay empty and id stays 0.
    if (!open) return;
    auto [tx, rx] = async::oneshot<FileListOutcome>();
    outcome = std::move(rx);
    // open_session takes the locked state, so the guard is held for the whole call.
    ClientStateGuard g = state->lock();
    file_list::OpenedSession opened = file_list::open_session(*g, expect_seq, std::move(tx));
    id = opened.id;
    entries = std::move(opened.new_entries);
  }
  // The default seq 5 matches the fixture's default expectation, so frames are accepted unless a
  // test passes another byte.
  void feed(const reply::FileList& reply, std::optional<std::uint8_t> seq = 5) {
    ClientStateGuard g = state->lock();
    file_list::handle_frame(*g, seq, reply);
  }
  bool open() {
    ClientStateGuard g = state->lock();
    // A session exists exactly while the state's file_list is set.
    return g->file_list.has_value();
  }
  // Picks the file-list item events out of everything the recorder saw, keeping their order.
  std::vector<FileListItem> item_events() const {
    std::vector<FileListItem> out;
    for (const ClientEvent& e : rec.events()) {
      if (auto* item = std::get_if<events::FileListItem>(&e)) out.push_back(item->item);
    }
    return out;
  }
};

std::vector<std::pair<std::uint32_t, std::string>> keys(const std::vector<FileListItem>& items) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const FileListItem& i : items) out.emplace_back(i.index, i.name);
  return out;
}

TEST(FileListSession, SortsByIndexThenNameAndReplacesRepeatedItems) {
  ListFixture fx;
  fx.feed(list_frame(3, 2, "c.bin"));
  fx.feed(list_frame(3, 1, "b.bin", 10));
  fx.feed(list_frame(3, 1, "b.bin", 20));  // same (index, name): replaces, does not count twice
  EXPECT_TRUE(fx.open());
  // Two distinct (index, name) keys so far against a total of 3, so the list is not finished.
  EXPECT_FALSE(fx.outcome.ready());
  fx.feed(list_frame(3, 1, "a.bin"));
  // The third distinct key reaches the total, which completes the session, removes it and sends
  // the sorted list.
  ASSERT_TRUE(fx.outcome.ready());
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  const std::vector<FileListItem>& items = **outcome;
  EXPECT_EQ(keys(items), (std::vector<std::pair<std::uint32_t, std::string>>{{1, "a.bin"}, {1, "b.bin"}, {2, "c.bin"}}));
  // The later b.bin frame replaced the earlier one, so its size 20 is kept, not 10.
  EXPECT_EQ(items[1].size, 20u);
  EXPECT_EQ(items[1].raw, (Bytes{'b', '.', 'b', 'i', 'n'}));
  EXPECT_FALSE(fx.open());
  EXPECT_EQ(fx.item_events().size(), 4u);  // every item is an event, repeats included
  EXPECT_TRUE(fx.entries->has_changed());
  // The new-entries watch reads 4, one for each frame fed, the repeated frame included.
  EXPECT_EQ(fx.entries->borrow_and_update(), 4u);
  // The recorder saw no listener call made while the state lock was held.
  EXPECT_EQ(fx.rec.calls_under_lock(), 0u);
}

TEST(FileListSession, NameBytesOrderEqualIndexes) {
  ListFixture fx;
  // Upper-case letters sort before lower-case ones, and bytes above 0x7F after both.
  fx.feed(list_frame(3, 0, "\xc3\xa9.bin"));
  fx.feed(list_frame(3, 0, "b.bin"));
  fx.feed(list_frame(3, 0, "Z.bin"));
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  // Names compare by unsigned byte, so the name starting with 0xC3 sorts after both ASCII names.
  EXPECT_EQ(keys(**outcome),
            (std::vector<std::pair<std::uint32_t, std::string>>{{0, "Z.bin"}, {0, "b.bin"}, {0, "\xc3\xa9.bin"}}));
}

TEST(FileListSession, TheLargestTotalSeenDecides) {
  ListFixture fx;
  fx.feed(list_frame(2, 0, "a"));
  fx.feed(list_frame(3, 1, "b"));  // the ring now says 3
  // Two items against the raised total of 3 do not finish the list.
  EXPECT_FALSE(fx.outcome.ready());
  fx.feed(list_frame(2, 2, "c"));  // a smaller total does not lower it
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  // Three distinct items meet the largest total seen, 3, even though the last frame said 2.
  EXPECT_EQ((*outcome)->size(), 3u);
}

TEST(FileListSession, FrameWithOtherSequenceByteIsOnlyLogged) {
  struct Case {
    std::optional<std::uint8_t> expect;
    std::optional<std::uint8_t> seq;
    std::string text;
  };
  const std::vector<Case> cases = {
      {5, 6, "late file list frame dropped: seq=Some(6) does not match active expect_seq=Some(5) (GAP.md 应答帧 byte1 回显)"},
      {std::nullopt, 5,
       "late file list frame dropped: seq=Some(5) does not match active expect_seq=None (GAP.md 应答帧 byte1 回显)"},
      {5, std::nullopt,
       "late file list frame dropped: seq=None does not match active expect_seq=Some(5) (GAP.md 应答帧 byte1 回显)"},
  };
  // Each case gets a fresh fixture expecting c.expect, so one case's dropped frames cannot affect
  // the next.
  for (const Case& c : cases) {
    ListFixture fx(c.expect);
    fx.feed(list_frame(1, 0, "a"), c.seq);
    fx.feed(list_frame(0, 0, ""), c.seq);  // an end frame is dropped the same way
    // A dropped frame raises no item event, leaves the session open and does not complete it.
    EXPECT_TRUE(fx.item_events().empty());
    EXPECT_TRUE(fx.open());
    EXPECT_FALSE(fx.outcome.ready());
    ClientStateGuard g = fx.state->lock();
    // One log record per dropped frame, so at least two; only the last one is checked.
    ASSERT_GE(g->log_ring_small.size(), 2u);
    const LogEntry& entry = g->log_ring_small.records().back().entry;
    EXPECT_EQ(entry.level, LogLevel::Error);
    EXPECT_EQ(entry.kind, LogEventKind::Error);
    EXPECT_EQ(entry.message, c.text);
    // The full message is also the single log argument.
    EXPECT_EQ(entry.args, std::vector<std::string>{c.text});
  }
}

TEST(FileListSession, EndFrameGivesAnEmptyListAndDropsCollectedItems) {
  ListFixture fx;
  fx.feed(list_frame(3, 0, "a"));
  // An end frame with total 0 finishes at once with an empty list; the item collected before it is
  // discarded.
  fx.feed(list_frame(0, 0, ""));
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_TRUE((*outcome)->empty());
  EXPECT_FALSE(fx.open());
}

TEST(FileListSession, InvalidFrameFailsTheSessionAndRaisesAnError) {
  ListFixture fx;
  Bytes bad = {0x00, 0x05, 0x36, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00};  // 9 bytes, total not 0
  ParsedResponse parsed = parser::parse_response(bad);
  ASSERT_TRUE(parsed.is<reply::FileList>());
  fx.feed(*parsed.get<reply::FileList>());
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && !outcome->ok());
  // The session fails with ProtocolMismatch, and the text names the frame's byte length.
  EXPECT_EQ(outcome->error(), RingError(RingErrorKind::ProtocolMismatch, "invalid file list frame (9 bytes)"));
  EXPECT_FALSE(fx.open());
  const auto events = fx.rec.events();
  // Only the Error event is raised; the invalid frame yields no item event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ClientEvent(events::Error{"invalid file list frame (9 bytes)"}));
}

TEST(FileListSession, WithoutASessionItemsAreOnlyEvents) {
  ListFixture fx(std::nullopt, false);
  // With no session, each item frame still raises its event and the end frame opens nothing.
  fx.feed(list_frame(1, 0, "a"), std::nullopt);
  fx.feed(list_frame(0, 0, ""), std::nullopt);
  EXPECT_EQ(fx.item_events().size(), 1u);
  EXPECT_FALSE(fx.open());
}

TEST(FileListSession, RemoveSessionOnlyForItsOwnId) {
  ListFixture fx;
  {
    ClientStateGuard g = fx.state->lock();
    // An id that is not the session's leaves the session in place.
    file_list::remove_session(*g, fx.id + 1);
    EXPECT_TRUE(g->file_list);
    file_list::remove_session(*g, fx.id);
    EXPECT_FALSE(g->file_list);
  }
  // Both receivers report closed once the session is removed, so a waiter on either learns that
  // nothing more will come.
  EXPECT_TRUE(fx.outcome.closed());
  EXPECT_TRUE(fx.entries->is_closed());
}

}  // namespace
}  // namespace ring
