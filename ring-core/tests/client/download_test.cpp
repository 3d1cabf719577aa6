// Downloads: packet reassembly, the tracked download with its progress and outcomes, the
// lower-layer download with its idle watch, and the reset on link loss.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/async/kit.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/client/file_list.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/tests/support/async_test.h"
#include "ring-core/tests/support/event_recorder.h"
#include "ring-core/tests/support/manual_clock.h"
#include "ring-core/tests/support/scripted_context.h"

namespace ring {
namespace {

using test::EventRecorder;

// Appends v least significant byte first, four bytes in all: 0x01020304 appends 04 03 02 01.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A whole download data frame as the ring sends it.
Bytes data_frame(std::uint32_t total_bytes, std::uint32_t total_packets, std::uint32_t index, const Bytes& data,
                 std::optional<std::uint32_t> declared_length = std::nullopt) {
  // The frame is a fixed five-byte prefix, then four little-endian 32-bit fields (total bytes,
  // total packets, packet index, declared length), then the payload. The header before the payload
  // is therefore 21 bytes, which is why frames cut to 20 or 19 bytes count as truncated in the
  // tests below.
  Bytes f = {0x00, 0x05, 0x36, 0x11, 0x00};
  put_u32(f, total_bytes);
  put_u32(f, total_packets);
  put_u32(f, index);
  // The length field normally matches the payload; passing declared_length builds frames whose
  // field disagrees with the bytes present. ParseChunkReadsTheFrameAndRefusesTruncatedOnes uses
  // this for a length shorter than the payload and one longer than the frame.
  put_u32(f, declared_length.value_or(static_cast<std::uint32_t>(data.size())));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Parses a raw frame and unwraps it as a File reply, recording a non-fatal failure with the
// parser's debug text when the frame parses as something else.
reply::File as_file(const Bytes& frame) {
  ParsedResponse parsed = parser::parse_response(frame);
  EXPECT_TRUE(parsed.is<reply::File>()) << parsed.debug_string();
  return *parsed.get<reply::File>();
}

reply::File data_reply(std::uint32_t total_bytes, std::uint32_t total_packets, std::uint32_t index, const Bytes& data) {
  return as_file(data_frame(total_bytes, total_packets, index, data));
}
// With no status the frame stops after its four prefix bytes, which the outcome table uses for the
// "status truncated" case.
reply::File status_reply(std::optional<std::uint8_t> status) {
  Bytes f = {0x00, 0x05, 0x36, 0x1A};
  if (status) f.push_back(*status);
  return as_file(f);
}
// The bare four-byte frame the tests feed as the ring ending a transfer; it carries no counts.
reply::File end_reply() { return as_file(Bytes{0x00, 0x05, 0x36, 0x1D}); }

// ---- Packet reassembly ---------------------------------------------------------------------------

struct Packet {
  // Fields run index, total packets, total bytes, which is the order of the case table's rows but
  // not of FileChunk, whose constructor takes total bytes first.
  std::uint32_t index;
  std::uint32_t total_packets;
  std::uint32_t total_bytes;
  Bytes data;
};

struct ReassemblyCase {
  const char* name;
  // The expected result of the final packet: a Progressed, a Duplicate, or an error string
  // compared word for word.
  std::vector<Packet> packets;  // every packet but the last must progress
  download::ReassembleResult last;
  Bytes joined;  // checked when the last result is a complete progress
};

TEST(PacketReassembly, TableOfArrivals) {
  // Each case starts from an empty PacketReassembly. Worked examples: "empty packets count" shows
  // a zero-byte packet still counts toward the packet total (two packets, one byte); "more bytes
  // than declared" fails at 2 + 2 = 4 bytes against a declared 3; "all packets, byte count short"
  // receives both packets but only 3 of 5 bytes.
  const std::vector<ReassemblyCase> cases = {
      {"in order", {{1, 3, 5, {1, 2}}, {2, 3, 5, {3}}, {3, 3, 5, {4, 5}}}, download::Progressed{true}, {1, 2, 3, 4, 5}},
      {"out of order 2,1,3", {{2, 3, 5, {3}}, {1, 3, 5, {1, 2}}, {3, 3, 5, {4, 5}}}, download::Progressed{true},
       {1, 2, 3, 4, 5}},
      {"reversed", {{3, 3, 5, {4, 5}}, {2, 3, 5, {3}}, {1, 3, 5, {1, 2}}}, download::Progressed{true}, {1, 2, 3, 4, 5}},
      {"not yet complete", {{1, 3, 5, {1, 2}}, {3, 3, 5, {4, 5}}}, download::Progressed{false}, {}},
      {"empty packets count", {{1, 2, 1, {}}, {2, 2, 1, {9}}}, download::Progressed{true}, {9}},
      {"same bytes twice", {{1, 3, 5, {1, 2}}, {1, 3, 5, {1, 2}}}, download::Duplicate{}, {}},
      {"same index other bytes", {{1, 3, 5, {1, 2}}, {1, 3, 5, {1, 3}}},
       std::string("duplicate file packet content mismatch: packet=1"), {}},
      {"same index shorter", {{2, 3, 5, {1, 2}}, {2, 3, 5, {1}}},
       std::string("duplicate file packet content mismatch: packet=2"), {}},
      {"index 0", {{0, 3, 5, {1}}}, std::string("file packet index out of range: current=0, total=3"), {}},
      {"index above total", {{4, 3, 5, {1}}}, std::string("file packet index out of range: current=4, total=3"), {}},
      {"no total packet count", {{1, 0, 5, {1}}}, std::string("file data chunk is missing a valid total packet count"), {}},
      {"total packets changed", {{1, 4, 8, {1, 2}}, {2, 5, 8, {3}}},
       std::string("file total packet count changed during download: expected=4, actual=5"), {}},
      {"total bytes changed", {{1, 4, 8, {1, 2}}, {2, 4, 9, {3}}},
       std::string("file total byte count changed during download: expected=8, actual=9"), {}},
      {"more bytes than declared", {{1, 3, 3, {1, 2}}, {2, 3, 3, {3, 4}}},
       std::string("file download received more bytes than the declared size"), {}},
      {"all packets, byte count short", {{1, 2, 5, {1, 2}}, {2, 2, 5, {3}}},
       std::string("all file packets received but total byte count does not match"), {}},
  };
  for (const ReassemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketReassembly r;
    download::ReassembleResult result;
    std::vector<Bytes> keep;  // the chunks point into these
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      const Packet& p = c.packets[i];
      keep.push_back(p.data);
      // The last flag is set from the index, not the arrival order, so in "reversed" the first
      // packet to arrive carries last = true and still only progresses with false, because the set
      // is incomplete.
      FileChunk chunk{p.total_bytes, p.total_packets, p.index, keep.back(), p.index == p.total_packets};
      result = download::reassemble(r, chunk);
      // Every packet before the final one must only progress; a duplicate or error earlier stops
      // the case and reports which arrival it was.
      if (i + 1 < c.packets.size()) {
        ASSERT_TRUE(std::holds_alternative<download::Progressed>(result)) << i;
      }
    }
    EXPECT_EQ(result, c.last);
    // On completion, join is read twice in effect: join leaves the packets stored, since
    // take_joined returns the same bytes afterwards, and take_joined empties the store so the
    // packet count drops to zero.
    if (c.last == download::ReassembleResult(download::Progressed{true})) {
      EXPECT_EQ(download::join(r), c.joined);
      EXPECT_EQ(download::take_joined(r), c.joined);
      EXPECT_EQ(r.packet_count(), 0u);
    }
  }
}

TEST(PacketReassembly, DuplicateChangesNothingAndFailedPacketsStayStored) {
  PacketReassembly r;
  const Bytes a = {1, 2}, b = {3, 4};
  // The first chunk fixes the totals at 3 bytes in 2 packets and stores 2 bytes.
  ASSERT_EQ(download::reassemble(r, FileChunk{3, 2, 1, a, false}), download::ReassembleResult(download::Progressed{false}));
  // An identical repeat of packet 1 is reported as Duplicate and leaves the byte and packet counts
  // as they were.
  ASSERT_EQ(download::reassemble(r, FileChunk{3, 2, 1, a, false}), download::ReassembleResult(download::Duplicate{}));
  EXPECT_EQ(r.byte_count, 2u);
  EXPECT_EQ(r.packet_count(), 1u);
  // Too many bytes: the packet is kept, and the declared totals stay those of the first packet.
  EXPECT_TRUE(std::holds_alternative<std::string>(download::reassemble(r, FileChunk{3, 2, 2, b, true})));
  EXPECT_EQ(r.packet_count(), 2u);
  EXPECT_EQ(r.byte_count, 4u);
  // A failing first packet still fixes the totals.
  PacketReassembly first;
  // Two bytes against a declared total of 1 fails on the first packet, yet the totals 2 packets
  // and 1 byte are already recorded.
  EXPECT_TRUE(std::holds_alternative<std::string>(download::reassemble(first, FileChunk{1, 2, 1, b, false})));
  EXPECT_TRUE(first.totals_known);
  EXPECT_EQ(first.declared_total_packets, 2u);
  EXPECT_EQ(first.declared_total_bytes, 1u);
}

TEST(PacketReassembly, ParseChunkReadsTheFrameAndRefusesTruncatedOnes) {
  const Bytes payload = {7, 8, 9};
  // Index 3 of 3 makes the parsed chunk the last one.
  const reply::File last = data_reply(9, 3, 3, payload);
  auto chunk = download::parse_chunk(last);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->total_bytes, 9u);
  EXPECT_EQ(chunk->total_packets, 3u);
  EXPECT_EQ(chunk->packet_index, 3u);
  EXPECT_EQ(Bytes(chunk->data.begin(), chunk->data.end()), payload);
  EXPECT_TRUE(chunk->last);
  // Bytes after the declared length are ignored.
  const reply::File longer = as_file(data_frame(9, 3, 1, {1, 2, 3, 4}, 2));
  auto cut = download::parse_chunk(longer);
  ASSERT_TRUE(cut);
  EXPECT_EQ(Bytes(cut->data.begin(), cut->data.end()), (Bytes{1, 2}));
  EXPECT_FALSE(cut->last);
  // A declared length of 3 with only 2 bytes present is refused outright rather than cut short.
  const reply::File beyond = as_file(data_frame(9, 3, 1, {1, 2}, 3));  // declared beyond the frame
  EXPECT_FALSE(download::parse_chunk(beyond));
  // An empty payload gives exactly the 21-byte header; dropping one byte leaves the fixed fields
  // incomplete.
  Bytes short_frame = data_frame(9, 3, 1, {});
  short_frame.pop_back();
  const reply::File short_reply = as_file(short_frame);  // 20 bytes
  EXPECT_FALSE(download::parse_chunk(short_reply));
  // A status frame is a File reply but not a data chunk, so it yields no chunk.
  const reply::File status = status_reply(1);
  EXPECT_FALSE(download::parse_chunk(status));
}

// ---- Names and numbers ---------------------------------------------------------------------------

TEST(DownloadText, FormatF64) {
  // Both zeros print "0"; integral values print with no fraction or exponent, even 1e21; fractions
  // print the shortest digits that round-trip, as 0.1 and 123456.789.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"}, {-0.0, "0"}, {120000.0, "120000"}, {1.5, "1.5"}, {0.1, "0.1"},
      {-2.25, "-2.25"}, {1e21, "1000000000000000000000"}, {123456.789, "123456.789"}, {240009.0, "240009"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_f64(value), text) << value;
}

TEST(DownloadText, CodecFromFileName) {
  struct Case {
    const char* name;
    std::optional<std::string> file_type;
    std::uint8_t codec;
  };
  // The cases show the rule: the file type is the part of the name before the first dot, taken
  // after its first underscore ("A_B_C.x" gives "B_C"; "a.b_c" has no underscore before its dot,
  // so none), trimmed of Unicode white space and upper-cased with full Unicode mapping (sharp s
  // becomes "SS"). An empty result gives no type and codec 3. Types "B", "C" and "8" give 0, "D"
  // gives 1, "9" gives 2, and any other type, including "DD" or a multi-byte letter, gives 3.
  const std::vector<Case> cases = {
      {"VOICE_d.bin", "D", 1},     {"A_B_C.x", "B_C", 3},   {"REC.bin", std::nullopt, 3}, {"rec_8", "8", 0},
      {"rec_b.adp", "B", 0},       {"rec_C.adp", "C", 0},   {"rec_9.op", "9", 2},         {"rec_.bin", std::nullopt, 3},
      {"rec_  .bin", std::nullopt, 3}, {"a.b_c", std::nullopt, 3}, {"rec_dd.bin", "DD", 3},  {"rec_x.bin", "X", 3},
      {"rec_\xc3\x9f.bin", "SS", 3},   // Unicode upper-casing: sharp s becomes two letters
      {"rec_\xc3\xa9", "\xc3\x89", 3},  // e acute: one letter, but more than one byte
      // Suffixes of Unicode white space only, as the names are trimmed of it: U+3000, U+00A0,
      // U+2003 with a tab.
      {"rec_\xe3\x80\x80.bin", std::nullopt, 3}, {"rec_\xc2\xa0", std::nullopt, 3},
      {"rec_\xe2\x80\x83\t.x", std::nullopt, 3},
      {"rec_\xc2\xa0" "d", "\xc2\xa0" "D", 3},  // white space beside a letter stays
  };
  for (const Case& c : cases) {
    // codec_from_file_name returns the optional type and the codec together as a pair.
    auto [file_type, codec] = download::codec_from_file_name(c.name);
    EXPECT_EQ(file_type, c.file_type) << c.name;
    EXPECT_EQ(codec, c.codec) << c.name;
  }
}

// ---- Tracked download -----------------------------------------------------------------------------

constexpr std::uint64_t kStart = 1'700'000'000'000;

// Builds a state holding one open tracked session, named by the constructor argument, whose
// progress reports land in a shared vector and whose outcome arrives on a one-shot receiver; id is
// the session id that open_session returned.
struct TrackedFixture {
  std::shared_ptr<ClientState> state = ClientState::create();
  EventRecorder rec{state};
  std::shared_ptr<std::vector<DownloadProgress>> progress = std::make_shared<std::vector<DownloadProgress>>();
  async::OneShotReceiver<DownloadOutcome> outcome;
  std::uint64_t id = 0;

  explicit TrackedFixture(std::string name = "VOICE_d.bin") {
    state->push_handle(rec.listener());
    auto [tx, rx] = async::oneshot<DownloadOutcome>();
    outcome = std::move(rx);
    DownloadSession initial;
    initial.name = std::move(name);
    // The initial overall limit is 120000 ms after kStart; DeadlinesFollowActivityAndDeclaredSize
    // shows a data packet can push it later from the declared size.
    initial.overall_deadline_ms = kStart + 120000.0;
    initial.start_ms = kStart;
    initial.last_activity_ms = kStart;
    // The listener holds its own copy of the shared pointer, so the progress vector stays alive
    // for as long as the listener does.
    auto sink = progress;
    auto listener = std::make_shared<const DownloadProgressListener>([sink](DownloadProgress p) { sink->push_back(p); });
    ClientStateGuard g = state->lock();
    // Opening the session also marks the lower-layer transfer as in flight, as OpenFailAndRemove
    // checks.
    id = download::open_session(*g, std::move(initial), std::move(tx), listener);
  }

  // Returns what handle_file_reply returns, which the lower-layer tests read as whether the idle
  // watch is to be re-armed.
  bool feed(const reply::File& reply, std::uint64_t now = kStart) {
    ClientStateGuard g = state->lock();
    return download::handle_file_reply(*g, reply, now);
  }
  // Runs f on the locked fields and returns its result; the guard is released only after f
  // returns, so f must not lock the state again.
  template <class F>
  auto with(F f) {
    ClientStateGuard g = state->lock();
    return f(*g);
  }
};

TEST(TrackedDownload, ShuffledPacketsWithDuplicatesCompleteWithTheJoinedFile) {
  TrackedFixture fx;
  const std::uint32_t n = 7;
  std::vector<Bytes> parts;
  Bytes whole;
  for (std::uint32_t i = 1; i <= n; ++i) {
    // Part i holds i bytes of value i, so the whole file is 1 + 2 + ... + 7 = 28 bytes.
    parts.push_back(Bytes(i, static_cast<std::uint8_t>(i)));
    whole.insert(whole.end(), parts.back().begin(), parts.back().end());
  }
  const auto total = static_cast<std::uint32_t>(whole.size());
  // Nine frames, seven distinct: packets 3 and 1 arrive twice, and the file becomes whole when
  // packet 4 arrives last.
  for (std::uint32_t index : {3u, 7u, 1u, 3u, 2u, 6u, 5u, 1u, 4u}) {
    fx.feed(data_reply(total, n, index, parts[index - 1]));
  }
  ASSERT_TRUE(fx.outcome.ready());
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  const DownloadedFile& file = **outcome;
  EXPECT_EQ(file.data, whole);
  EXPECT_EQ(file.name, "VOICE_d.bin");
  EXPECT_EQ(file.file_type, "D");
  EXPECT_EQ(file.codec, audio_file::kAdpcmDual);
  EXPECT_FALSE(file.suspicious);
  EXPECT_EQ(file.progress, (DownloadProgress{n, n, 100.0}));

  // One progress per new packet (duplicates report nothing), never falling, at most 99.
  ASSERT_EQ(fx.progress->size(), n);
  double last = -1;
  for (std::size_t i = 0; i < fx.progress->size(); ++i) {
    const DownloadProgress& p = (*fx.progress)[i];
    EXPECT_EQ(p.received, i + 1);
    EXPECT_EQ(p.total, n);
    EXPECT_GE(p.percent, last);
    EXPECT_LE(p.percent, 99.0);
    // Progress is floor(received x 100 / total) capped at 99: after 6 of 7 it is trunc(600 / 7) =
    // 85, and after 7 of 7 the listener sees 99 while the outcome carries 100.
    EXPECT_EQ(p.percent, std::min(99.0, std::trunc((i + 1) * 100.0 / n)));
    last = p.percent;
  }
  EXPECT_EQ(fx.rec.calls_under_lock(), 0u);
  // After completion the session stays in the state as Completed with both deadlines cleared.
  fx.with([](ClientStateFields& s) {
    ASSERT_TRUE(s.download);
    EXPECT_EQ(s.download->state, DownloadSessionState::Completed);
    EXPECT_FALSE(s.download->overall_deadline_ms);
    EXPECT_FALSE(s.download->idle_deadline_ms);
    EXPECT_TRUE(s.download_busy());  // a finished session that is still present keeps the client busy
  });
}

// floor(100 x received / total) exactly: a floating-point quotient times 100 falls one low for
// these ratios (29 / 50 x 100 = 57.99...).
TEST(TrackedDownload, PercentIsTheExactFloorOfTheRatio) {
  // Rows are received, total, expected percent.
  const std::vector<std::array<std::uint32_t, 3>> cases = {
      {29, 50, 58},   {29, 100, 29},  {57, 100, 57},  {58, 100, 58}, {87, 150, 58},
      {58, 200, 29},  {114, 200, 57}, {116, 200, 58}, {1, 3, 33},    {2, 3, 66},
  };
  for (const auto& [received, total, percent] : cases) {
    TrackedFixture fx;
    // Each packet is one byte and the declared total bytes equal the packet count, so only the
    // percentage is under test; packets 1 to received are fed.
    for (std::uint32_t i = 1; i <= received; ++i) fx.feed(data_reply(total, total, i, {7}));
    ASSERT_EQ(fx.progress->size(), received) << received << "/" << total;
    EXPECT_EQ(fx.progress->back().percent, percent) << received << "/" << total;
  }
}

TEST(TrackedDownload, DeadlinesFollowActivityAndDeclaredSize) {
  TrackedFixture fx;
  fx.feed(data_reply(2048, 2, 1, Bytes(1024, 1)), kStart + 500);
  fx.with([](ClientStateFields& s) {
    // start + 120000 + ceil(2048 * 1000 / 1024), later than the initial start + 120000
    EXPECT_EQ(s.download->overall_deadline_ms, kStart + 120000.0 + 2000.0);
    // The idle deadline counts the session's idle time, 120000 ms here, from the packet's arrival
    // at kStart + 500.
    EXPECT_EQ(s.download->idle_deadline_ms, kStart + 500 + 120000.0);
    EXPECT_EQ(s.download->last_activity_ms, kStart + 500.0);
  });
  // A duplicate only moves the idle deadline.
  fx.feed(data_reply(2048, 2, 1, Bytes(1024, 1)), kStart + 900);
  // The duplicate at kStart + 900 moves the idle deadline, while the progress stays at its single
  // 50 percent report.
  fx.with([](ClientStateFields& s) { EXPECT_EQ(s.download->idle_deadline_ms, kStart + 900 + 120000.0); });
  EXPECT_EQ(fx.progress->size(), 1u);
  EXPECT_EQ(fx.progress->at(0).percent, 50.0);
}

// The deadline that passed first names the timeout; at the same instant the overall limit does.
TEST(TrackedDownload, PassedDeadlineNamesTheOneThatPassedFirst) {
  struct Case {
    const char* what;
    std::optional<double> overall;
    std::optional<double> idle;
    double now;
    std::optional<std::string> message;
  };
  const std::string idle_text = "download idle timeout (30000ms)";
  const std::string overall_text = "download timed out (9000ms)";  // from start 1000
  // Traces: idle 5000 against overall 10000 at 25000 names the idle timeout, since it passed
  // first; 10000 and 10000 at 10000 is a tie and names the overall limit. The overall text reports
  // 10000 - 1000 = 9000 ms from the start; the idle text reports idle_ms.
  const Case cases[] = {
      {"neither passed", 10000.0, 5000.0, 4999.0, std::nullopt},
      {"no deadlines", std::nullopt, std::nullopt, 1e12, std::nullopt},
      {"idle passed alone", 10000.0, 5000.0, 5000.0, idle_text},
      {"overall passed alone", 10000.0, 20000.0, 10000.0, overall_text},
      {"both passed, idle first", 10000.0, 5000.0, 25000.0, idle_text},
      {"both passed, overall first", 10000.0, 12000.0, 25000.0, overall_text},
      {"both at one instant", 10000.0, 10000.0, 10000.0, overall_text},
      {"overall without idle", 10000.0, std::nullopt, 10000.0, overall_text},
  };
  for (const Case& c : cases) {
    DownloadSession session;
    session.start_ms = 1000.0;
    session.idle_ms = 30000.0;
    session.overall_deadline_ms = c.overall;
    session.idle_deadline_ms = c.idle;
    // A deadline counts as passed when now equals it: 4999 against an idle 5000 gives nothing,
    // 5000 gives the idle timeout.
    std::optional<DownloadFailure> failure = download::passed_deadline(session, c.now);
    ASSERT_EQ(failure.has_value(), c.message.has_value()) << c.what;
    if (!failure) continue;
    EXPECT_EQ(failure->kind, RingErrorKind::Timeout) << c.what;
    EXPECT_EQ(failure->message, *c.message) << c.what;
  }
}

TEST(TrackedDownload, LastPacketReportsNinetyNineThenCompletesAtHundred) {
  // "REC.bin" has no underscore, so the file gets no type and the codec for names without one.
  TrackedFixture fx("REC.bin");
  // A one-packet file: its only progress report is held at 99, and the outcome then carries 100.
  fx.feed(data_reply(3, 1, 1, {1, 2, 3}));
  ASSERT_EQ(fx.progress->size(), 1u);
  EXPECT_EQ(fx.progress->at(0).percent, 99.0);
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ((*outcome)->progress.percent, 100.0);
  EXPECT_FALSE((*outcome)->file_type);
  EXPECT_EQ((*outcome)->codec, audio_file::kUnknownCodec);
}

struct OutcomeCase {
  const char* name;
  std::vector<reply::File> frames;
  std::optional<RingError> failure;  // absent: the session stays active without an outcome
};

TEST(TrackedDownload, EndAndStatusFrames) {
  const Bytes p = {1, 2};
  // Each packet is 2 bytes of an 8-byte file in 4 packets, so three packets reach 6/8 bytes.
  auto packet = [&](std::uint32_t i) { return data_reply(8, 4, i, p); };
  // Cut to 20 bytes, one short of the 21-byte header, so the chunk cannot be parsed.
  Bytes truncated = data_frame(8, 4, 1, p);
  truncated.resize(20);
  // "end before any packet" reports 0/0 because no data packet has set the totals. "failure is
  // final" shows that after status 3 neither the unknown status 7 nor the end frame changes the
  // outcome already sent.
  const std::vector<OutcomeCase> cases = {
      {"end after 3 of 4", {packet(1), packet(2), packet(3), end_reply()},
       RingError(RingErrorKind::DataIntegrity, "device ended download but file is incomplete: packets=3/4, bytes=6/8")},
      {"end before any packet", {end_reply()},
       RingError(RingErrorKind::DataIntegrity, "device ended download but file is incomplete: packets=0/0, bytes=0/0")},
      {"status 1 goes on", {packet(1), status_reply(1)}, std::nullopt},
      {"status 3", {packet(1), status_reply(3)}, RingError(RingErrorKind::DeviceFailure, "device reported download failure (3)")},
      {"status 0", {status_reply(0)}, RingError(RingErrorKind::DeviceFailure, "device reported download failure (0)")},
      {"unknown status", {status_reply(7)},
       RingError(RingErrorKind::ProtocolMismatch, "device reported unknown download status (7)")},
      {"status truncated", {status_reply(std::nullopt)},
       RingError(RingErrorKind::ProtocolMismatch, "device reported unknown download status (truncated)")},
      {"truncated data", {as_file(truncated)},
       RingError(RingErrorKind::DataIntegrity, "file data chunk has invalid format or truncated payload")},
      {"content mismatch", {packet(2), data_reply(8, 4, 2, {9, 9})},
       RingError(RingErrorKind::DataIntegrity, "duplicate file packet content mismatch: packet=2")},
      {"index 0", {data_reply(8, 4, 0, p)},
       RingError(RingErrorKind::DataIntegrity, "file packet index out of range: current=0, total=4")},
      {"totals changed", {packet(1), data_reply(10, 5, 2, p)},
       RingError(RingErrorKind::DataIntegrity, "file total packet count changed during download: expected=4, actual=5")},
      {"wrong byte count at the last packet", {data_reply(9, 2, 1, p), data_reply(9, 2, 2, p)},
       RingError(RingErrorKind::DataIntegrity, "all file packets received but total byte count does not match")},
      {"failure is final", {packet(1), status_reply(3), status_reply(7), end_reply()},
       RingError(RingErrorKind::DeviceFailure, "device reported download failure (3)")},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrackedFixture fx;
    for (const reply::File& f : c.frames) fx.feed(f);
    // Without an expected failure, the waiter must still be empty and the session active.
    if (!c.failure) {
      EXPECT_FALSE(fx.outcome.ready());
      fx.with([](ClientStateFields& s) { EXPECT_TRUE(s.download->active()); });
      continue;
    }
    auto outcome = fx.outcome.try_take();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error(), *c.failure);
    // A failed session stays in the state as Failed with both deadlines cleared.
    fx.with([](ClientStateFields& s) {
      EXPECT_EQ(s.download->state, DownloadSessionState::Failed);
      EXPECT_FALSE(s.download->overall_deadline_ms);
      EXPECT_FALSE(s.download->idle_deadline_ms);
    });
  }
}

TEST(TrackedDownload, StatusAfterCompletionIsIgnored) {
  TrackedFixture fx;
  // One packet of one completes the file before the status and end frames arrive; both are then
  // ignored.
  fx.feed(data_reply(2, 1, 1, {4, 5}));
  fx.feed(status_reply(3));
  fx.feed(end_reply());
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  fx.with([](ClientStateFields& s) { EXPECT_EQ(s.download->state, DownloadSessionState::Completed); });
}

TEST(TrackedDownload, EndFrameCompletesAFileWhoseLastPacketCameFirst) {
  TrackedFixture fx;
  // Completion follows the set becoming whole, which here happens on packet 1, the second to
  // arrive, not on the packet with the last index.
  fx.feed(data_reply(3, 2, 2, {3}));  // the last packet, but the file is not yet whole
  EXPECT_FALSE(fx.outcome.ready());
  fx.feed(data_reply(3, 2, 1, {1, 2}));
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ((*outcome)->data, (Bytes{1, 2, 3}));
}

TEST(TrackedDownload, OpenFailAndRemove) {
  TrackedFixture fx;
  fx.with([&](ClientStateFields& s) {
    EXPECT_TRUE(s.lower_download.transfer_in_flight);
    // fail_session ignores an id that is not the current session's.
    download::fail_session(s, fx.id + 1, "other session");  // not this one
    EXPECT_TRUE(s.download);
    // Failing the current session removes it and clears the in-flight mark; the waiter gets a
    // Transport error prefixed with "failed to send DOWNLOAD_FILE: ".
    download::fail_session(s, fx.id, "link write refused");
    EXPECT_FALSE(s.download);
    EXPECT_FALSE(s.download_busy());  // the request never left: nothing is in flight
  });
  auto outcome = fx.outcome.try_take();
  ASSERT_TRUE(outcome && !outcome->ok());
  EXPECT_EQ(outcome->error(), RingError(RingErrorKind::Transport, "failed to send DOWNLOAD_FILE: link write refused"));

  // A new session replaces an old one, whose waiter closes without a value; ids grow.
  auto pair1 = async::oneshot<DownloadOutcome>();
  auto pair2 = async::oneshot<DownloadOutcome>();
  auto& [tx1, rx1] = pair1;
  auto& [tx2, rx2] = pair2;
  // The structured bindings are re-bound through init-captures, since lambdas before C++20 cannot
  // capture them directly.
  fx.with([&, &tx1 = tx1, &rx1 = rx1, &tx2 = tx2](ClientStateFields& s) {
    // The second open_session replaces the first session, closing its waiter without a value; ids
    // keep growing past the fixture's session.
    const std::uint64_t a = download::open_session(s, DownloadSession{}, std::move(tx1));
    const std::uint64_t b = download::open_session(s, DownloadSession{}, std::move(tx2));
    EXPECT_GT(b, a);
    EXPECT_GT(a, fx.id);
    EXPECT_TRUE(rx1.closed());
    // After the replacement, a remains stale, so removing it leaves session b in place.
    download::remove_session(s, a);  // stale id: nothing
    EXPECT_TRUE(s.download);
    download::remove_session(s, b);
    EXPECT_FALSE(s.download);
  });
  // Removing b closes its waiter without sending an outcome.
  EXPECT_TRUE(rx2.closed());
}

TEST(TrackedDownload, OutputsWithoutSessionOrListenerAreDropped) {
  auto state = ClientState::create();
  ClientStateGuard g = state->lock();
  DownloadOutputs outputs;
  outputs.push_back(download_output::Progress{DownloadProgress{1, 2, 50}});
  // With no session, a Progress output produces no event.
  download::finish_waiters(*g, std::move(outputs));
  EXPECT_TRUE(g->event_queue.empty());
  auto [tx, rx] = async::oneshot<DownloadOutcome>();
  download::open_session(*g, DownloadSession{}, std::move(tx));  // no progress listener
  outputs.clear();
  outputs.push_back(download_output::SendFrame{{1}});
  outputs.push_back(download_output::Progress{DownloadProgress{1, 2, 50}});
  // With a session but no progress listener, neither the SendFrame nor the Progress output queues
  // an event, and the waiter stays empty.
  download::finish_waiters(*g, std::move(outputs));
  EXPECT_TRUE(g->event_queue.empty());
  EXPECT_FALSE(rx.ready());
}

// ---- Lower-layer download -------------------------------------------------------------------------

struct BusyCase {
  const char* name;
  // Puts the fresh state into one condition that should make a new claim fail.
  std::function<void(ClientStateFields&)> setup;
  bool busy;
};

TEST(LowerDownload, BeginDownloadRefusesWhileBusy) {
  const std::vector<BusyCase> cases = {
      {"idle", [](ClientStateFields&) {}, false},
      {"completed tracked session still present",
       [](ClientStateFields& s) {
         DownloadSession d;
         d.state = DownloadSessionState::Completed;
         s.download = std::move(d);
       },
       true},
      {"single file claimed", [](ClientStateFields& s) { s.lower_download.mode = LowerDownloadMode::SingleFile; }, true},
      {"all files claimed", [](ClientStateFields& s) { s.lower_download.mode = LowerDownloadMode::AllFiles; }, true},
      {"transfer in flight", [](ClientStateFields& s) { s.lower_download.transfer_in_flight = true; }, true},
  };
  for (const BusyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = ClientState::create();
    {
      ClientStateGuard g = state->lock();
      c.setup(*g);
      // Set in every case so the idle case can show that a granted claim clears the flag.
      g->lower_download.error_reported = true;
    }
    // The member begin_download claims without arming an idle watch, unlike
    // download::begin_download, which also takes a context source and an idle time.
    auto result = state->begin_download(LowerDownloadMode::SingleFile);
    if (c.busy) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), RingError(RingErrorKind::StateConflict, "a download is already in progress"));
    } else {
      ASSERT_TRUE(result.ok());
      ClientStateGuard g = state->lock();
      EXPECT_EQ(g->lower_download.mode, LowerDownloadMode::SingleFile);
      EXPECT_FALSE(g->lower_download.error_reported);
    }
  }
}

// Collects the messages of the recorded Error events in the order they were raised.
std::vector<std::string> error_texts(const test::EventRecorder& rec) {
  std::vector<std::string> out;
  for (const ClientEvent& e : rec.events()) {
    if (auto* err = std::get_if<events::Error>(&e)) out.push_back(err->message);
  }
  return out;
}

TEST(LowerDownload, SingleFileProblemsRaiseOneErrorPerClaim) {
  auto state = ClientState::create();
  EventRecorder rec(state);
  state->push_handle(rec.listener());
  auto feed = [&](const reply::File& r) {
    ClientStateGuard g = state->lock();
    return download::handle_file_reply(*g, r, kStart);
  };
  ASSERT_TRUE(state->begin_download(LowerDownloadMode::SingleFile).ok());
  Bytes truncated = data_frame(4, 2, 1, {1, 2});
  // 19 bytes is short of the 21-byte header, so the chunk is unparseable.
  truncated.resize(19);
  // A data frame for a claimed download returns true, asking for the idle watch to be re-armed.
  EXPECT_TRUE(feed(data_reply(4, 2, 1, {1, 2})));
  // Same index, other bytes: the first problem of this claim raises an error prefixed "lower
  // layer: ".
  EXPECT_TRUE(feed(data_reply(4, 2, 1, {1, 3})));  // content mismatch
  // The claim has already reported, so the truncated chunk raises nothing more.
  EXPECT_TRUE(feed(as_file(truncated)));           // already reported: silent
  EXPECT_EQ(error_texts(rec), (std::vector<std::string>{"lower layer: duplicate file packet content mismatch: packet=1"}));
  // The end frame releases the claim and returns false, so the caller arms no new watch.
  EXPECT_FALSE(feed(end_reply()));  // the ring ends the transfer: released, no re-arm
  {
    ClientStateGuard g = state->lock();
    // Release also drops the stored packets and the reported flag, so a new claim starts clean.
    EXPECT_FALSE(g->download_busy());
    EXPECT_FALSE(g->lower_download.reassembly);
    EXPECT_FALSE(g->lower_download.error_reported);
  }
  // A new claim reports again.
  ASSERT_TRUE(state->begin_download(LowerDownloadMode::SingleFile).ok());
  // With the flag cleared by the release, the truncated chunk is reported under the new claim.
  EXPECT_TRUE(feed(as_file(truncated)));
  EXPECT_EQ(error_texts(rec).back(), "lower-layer file download received a truncated or invalid data chunk");
  // Status 1 keeps the claim; status 3 releases it.
  EXPECT_TRUE(feed(status_reply(1)));
  EXPECT_FALSE(feed(status_reply(3)));
  // All-files mode does not look at the chunks.
  ASSERT_TRUE(state->begin_download(LowerDownloadMode::AllFiles).ok());
  // In all-files mode the truncated chunk is not checked, so only the two earlier errors remain.
  EXPECT_TRUE(feed(as_file(truncated)));
  EXPECT_EQ(error_texts(rec).size(), 2u);
  // Status 0 also releases, and no listener was called while the state was locked.
  EXPECT_FALSE(feed(status_reply(0)));
  EXPECT_EQ(rec.calls_under_lock(), 0u);
}

TEST(LowerDownload, FramesOfATrackedDownloadKeepTheTransferInFlight) {
  TrackedFixture fx;
  // A status frame during a tracked download returns true, like a lower-layer frame.
  EXPECT_TRUE(fx.feed(status_reply(1)));
  // The end frame clears transfer_in_flight and returns false, but the tracked session remains.
  EXPECT_FALSE(fx.feed(end_reply()));  // released; the tracked session is untouched by that
  fx.with([](ClientStateFields& s) {
    EXPECT_FALSE(s.lower_download.transfer_in_flight);
    EXPECT_TRUE(s.download);
  });
  // A data frame marks the transfer in flight again and asks for a re-arm.
  EXPECT_TRUE(fx.feed(data_reply(4, 2, 1, {1, 2})));  // data sets it again
}

// Timers run on an io_context drained by hand and a ManualClock advanced by hand; the tests read
// clock.pending() as the number of armed watches.
struct IdleFixture {
  asio::io_context io;
  test::ManualClock clock;
  std::shared_ptr<test::ScriptedContextSource> ctx = std::make_shared<test::ScriptedContextSource>(io.get_executor(), clock);
  std::shared_ptr<RuntimeContextSource> source = ctx;
  std::shared_ptr<ClientState> state = ClientState::create();
  EventRecorder rec{state};

  IdleFixture() { state->push_handle(rec.listener()); }
  void advance(std::uint64_t ms) {
    // Draining first lets already posted work, such as arming a watch, run at the current time
    // before the clock moves; the second drain runs any watch task that came due.
    test::drain(io);
    clock.advance_ms(ms);
    test::drain(io);
  }
  bool busy() {
    ClientStateGuard g = state->lock();
    return g->download_busy();
  }
  // A file frame as the frame handler does it: the step under the lock, then the re-arm.
  void frame(const reply::File& r, std::uint64_t idle_ms = 10000) {
    bool rearm = false;
    {
      ClientStateGuard g = state->lock();
      rearm = download::handle_file_reply(*g, r, kStart);
    }
    // The re-arm happens after the guard is released, since arm_idle_watch takes the shared state
    // itself; an idle time of 0 skips it, as with a claim made with no watch.
    if (rearm && idle_ms != 0) download::arm_idle_watch(state, source, idle_ms);
    test::drain(io);
  }
};

TEST(LowerDownloadIdle, ReleasesAnIncompleteSingleFileAfterTheIdleTime) {
  IdleFixture fx;
  ASSERT_TRUE(download::begin_download(fx.state, fx.source, LowerDownloadMode::SingleFile, 10000).ok());
  // 9999 ms after a 10000 ms claim the watch has not fired.
  fx.advance(9999);
  EXPECT_TRUE(fx.busy());
  // The frame re-arms, so the idle time now counts from here, not from the claim.
  fx.frame(data_reply(4, 2, 1, {1, 2}));  // restarts the idle time
  // 19998 ms after the claim the claim still holds, and only the frame's watch remains pending.
  fx.advance(9999);
  EXPECT_TRUE(fx.busy());
  EXPECT_EQ(fx.clock.pending(), 1u);  // the earlier watch was cancelled
  // The frame's watch reaches its 10000 ms, releases the incomplete single-file claim and raises
  // one error naming the idle time.
  fx.advance(1);
  EXPECT_FALSE(fx.busy());
  EXPECT_EQ(error_texts(fx.rec),
            (std::vector<std::string>{"lower-layer file download idle timeout (10000ms), exclusive state released"}));
  EXPECT_EQ(fx.clock.pending(), 0u);
  ClientStateGuard g = fx.state->lock();
  EXPECT_FALSE(g->lower_download.idle_watch);
  EXPECT_FALSE(g->lower_download.reassembly);
}

TEST(LowerDownloadIdle, CompleteFilesAndOtherModesReleaseSilently) {
  for (LowerDownloadMode mode : {LowerDownloadMode::SingleFile, LowerDownloadMode::AllFiles}) {
    IdleFixture fx;
    ASSERT_TRUE(download::begin_download(fx.state, fx.source, mode, 500).ok());
    // The file of one packet is whole, yet without an end frame the claim lasts until the 500 ms
    // watch fires.
    fx.frame(data_reply(2, 1, 1, {1, 2}), 500);  // a whole file, but the ring never ends it
    fx.advance(500);
    // The idle release of a complete file, or of all-files mode, raises no error.
    EXPECT_FALSE(fx.busy());
    EXPECT_TRUE(error_texts(fx.rec).empty());
  }
}

TEST(LowerDownloadIdle, RingEndCancelsTheWatchAndZeroMeansNoWatch) {
  {
    IdleFixture fx;
    ASSERT_TRUE(download::begin_download(fx.state, fx.source, LowerDownloadMode::SingleFile, 10000).ok());
    test::drain(fx.io);
    EXPECT_EQ(fx.clock.pending(), 1u);
    // The end frame releases the claim and cancels its watch, leaving none pending.
    fx.frame(end_reply());
    EXPECT_EQ(fx.clock.pending(), 0u);
    EXPECT_FALSE(fx.busy());
    // A claim made later is not released by the cancelled watch.
    ASSERT_TRUE(fx.state->begin_download(LowerDownloadMode::AllFiles).ok());
    fx.advance(20000);
    EXPECT_TRUE(fx.busy());
  }
  {
    IdleFixture fx;
    // An idle time of 0 arms no watch at the claim or on frames, so the claim survives a million
    // milliseconds.
    ASSERT_TRUE(download::begin_download(fx.state, fx.source, LowerDownloadMode::SingleFile, 0).ok());
    fx.frame(data_reply(4, 2, 1, {1, 2}), 0);
    EXPECT_EQ(fx.clock.pending(), 0u);
    fx.advance(1'000'000);
    EXPECT_TRUE(fx.busy());  // only the ring or link loss release it
  }
}

TEST(LowerDownloadIdle, AWatchOvertakenByANewerGenerationDoesNothing) {
  IdleFixture fx;
  ASSERT_TRUE(download::begin_download(fx.state, fx.source, LowerDownloadMode::SingleFile, 100).ok());
  test::drain(fx.io);
  {
    // The generation moves on without the handle being cancelled (as when a newer watch is armed
    // and the old one has already woken up).
    ClientStateGuard g = fx.state->lock();
    // Bumping the generation makes the armed watch stale: when it fires at 100 ms it sees a newer
    // generation and leaves the claim in place.
    ++g->lower_download.idle_generation;
  }
  fx.advance(100);
  EXPECT_TRUE(fx.busy());
}

// ---- Link loss ------------------------------------------------------------------------------------

struct LossFixture {
  std::shared_ptr<ClientState> state = ClientState::create();
  EventRecorder rec{state};
  std::atomic<std::uint64_t> marker{9};
  std::vector<async::OneShotReceiver<CommandOutcome>> commands;
  async::OneShotReceiver<DownloadOutcome> download;
  async::OneShotReceiver<FileListOutcome> list;

  // A connected state on link 5, generation 3, with two pending commands, a tracked download, a
  // file list, a single-file claim that has reported an error, and finalised audio; the marker
  // starts at 9 so a cleared marker reads 0.
  LossFixture() {
    state->push_handle(rec.listener());
    ClientStateGuard g = state->lock();
    g->active_link = 5;
    g->set_connection_state(ConnectionState::Connected);
    g->app_connected = true;
    g->link_generation = 3;
    g->audio.recording_stream = 4;
    for (int i = 0; i < 2; ++i) {
      auto [tx, rx] = async::oneshot<CommandOutcome>();
      PendingCommand p;
      p.id = ++g->command_counter;
      p.waiter = std::move(tx);
      g->pending.push_back(std::move(p));
      commands.push_back(std::move(rx));
    }
    auto [dtx, drx] = async::oneshot<DownloadOutcome>();
    download::open_session(*g, DownloadSession{}, std::move(dtx));
    download = std::move(drx);
    auto [ltx, lrx] = async::oneshot<FileListOutcome>();
    file_list::open_session(*g, 1, std::move(ltx));
    list = std::move(lrx);
    g->lower_download.mode = LowerDownloadMode::SingleFile;
    g->lower_download.error_reported = true;
    g->audio.finalised = true;
  }
};

template <class T>
RingError error_of(async::OneShotReceiver<T>& rx) {
  // Returns the error carried by the receiver, or an Internal "no error" placeholder when there is
  // no value or it succeeded, so a comparison with the expected error then fails.
  auto v = rx.try_take();
  if (!v || v->ok()) return RingError(RingErrorKind::Internal, "no error");
  return v->error();
}

TEST(ConnectionLost, FailsEveryWaiterAndResetsTheState) {
  LossFixture fx;
  {
    ClientStateGuard g = fx.state->lock();
    // The report names link 5, the active one, and the last argument true asks for the marker to
    // be cleared.
    download::connection_lost(*g, fx.marker, LinkLossReport::link(5), true);
    EXPECT_TRUE(g->pending.empty());
    // The reset moves the link generation from 3 to 4 and the recording stream from 4 to 5, and
    // clears the claim, its reported flag, both sessions and the pending commands.
    EXPECT_EQ(g->link_generation, 4u);
    EXPECT_EQ(g->audio.recording_stream, 5u);
    EXPECT_FALSE(g->audio.finalised);
    EXPECT_FALSE(g->download);
    EXPECT_FALSE(g->file_list);
    EXPECT_FALSE(g->download_busy());
    EXPECT_FALSE(g->lower_download.error_reported);
    EXPECT_FALSE(g->app_connected);
    EXPECT_EQ(g->state, ConnectionState::Disconnected);
    EXPECT_EQ(g->active_link, 5u);  // the transport's report leaves the link record to the connect procedure
  }
  EXPECT_EQ(fx.marker.load(), 0u);
  // Commands and the file list fail with "connection lost", while the download waiter gets its own
  // "download aborted" text.
  for (auto& rx : fx.commands) EXPECT_EQ(error_of(rx), RingError(RingErrorKind::Cancelled, "connection lost"));
  EXPECT_EQ(error_of(fx.download), RingError(RingErrorKind::Cancelled, "connection lost, download aborted"));
  EXPECT_EQ(error_of(fx.list), RingError(RingErrorKind::Cancelled, "connection lost"));
  const auto events = fx.rec.events();
  ASSERT_FALSE(events.empty());
  // The state change to Disconnected is the last event raised.
  EXPECT_EQ(events.back(), ClientEvent(events::StateChange{ConnectionState::Disconnected}));
}

TEST(ConnectionLost, StaleReportOnlyLogs) {
  for (std::optional<std::uint64_t> current : {std::optional<std::uint64_t>(5), std::optional<std::uint64_t>()}) {
    LossFixture fx;
    ClientStateGuard g = fx.state->lock();
    g->active_link = current;
    const std::size_t logs_before = g->log_ring_small.size();
    // Link 4 is not the active link, whether that is 5 or none, so nothing is reset and only one
    // warning is logged.
    download::connection_lost(*g, fx.marker, LinkLossReport::link(4), true);
    EXPECT_EQ(g->pending.size(), 2u);
    EXPECT_EQ(g->link_generation, 3u);
    EXPECT_TRUE(g->download);
    EXPECT_EQ(fx.marker.load(), 9u);
    ASSERT_EQ(g->log_ring_small.size(), logs_before + 1);
    const LogEntry& entry = g->log_ring_small.records().back().entry;
    EXPECT_EQ(entry.level, LogLevel::Warn);
    EXPECT_EQ(entry.kind, LogEventKind::StateChange);
    // The warning reports the stale link and the current one, "none" when there is none.
    EXPECT_EQ(entry.message, std::string("event=stateChange discarded a disconnect callback from a stale link (reported=4, current=") +
                                 (current ? "5" : "none") + ")");
  }
}

TEST(ConnectionLost, ShutDownAndConnectAttemptForms) {
  {
    LossFixture fx;
    ClientStateGuard g = fx.state->lock();
    // A shut-down report clears the active link; with the last argument false the marker stays at
    // 9.
    download::connection_lost(*g, fx.marker, LinkLossReport::shut_down(), false);
    EXPECT_FALSE(g->active_link);
    EXPECT_EQ(fx.marker.load(), 9u);  // not asked to clear it
    EXPECT_EQ(g->state, ConnectionState::Disconnected);
  }
  {
    LossFixture fx;
    ClientStateGuard g = fx.state->lock();
    g->connect_attempt = 2;
    g->connecting_link = 8;
    g->state = ConnectionState::Connecting;
    // During a connect attempt the report leaves the state at Connecting and records the
    // connecting link 8 as dropped, while pending commands are still failed.
    download::connection_lost(*g, fx.marker, LinkLossReport::no_token(), true);
    EXPECT_EQ(g->state, ConnectionState::Connecting);  // the connect attempt decides
    EXPECT_EQ(g->dropped_link, 8u);
    EXPECT_TRUE(g->pending.empty());
  }
}

TEST(ConnectionLost, CancelsTheIdleWatch) {
  IdleFixture fx;
  ASSERT_TRUE(download::begin_download(fx.state, fx.source, LowerDownloadMode::SingleFile, 10000).ok());
  test::drain(fx.io);
  ASSERT_EQ(fx.clock.pending(), 1u);
  std::atomic<std::uint64_t> marker{0};
  {
    ClientStateGuard g = fx.state->lock();
    // Link loss cancels the armed idle watch along with the claim, so after a drain no timer
    // remains and the client is free.
    download::connection_lost(*g, marker, LinkLossReport::no_token(), true);
  }
  test::drain(fx.io);
  EXPECT_EQ(fx.clock.pending(), 0u);
  EXPECT_FALSE(fx.busy());
}

}  // namespace
}  // namespace ring
