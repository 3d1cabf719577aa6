// RingClient's file-list, download and recorded-audio bodies over FakeTransport, a scripted frame
// context and a manual clock: the frames they write, the file-list collection with its two
// limits, deleteFile's status byte, the tracked download's deadlines, failures and progress,
// the lower-layer downloads, and decodeDownloadedAudio's decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/tests/fixture.h"
#include "ring-core/tests/client/core_fixture.h"
#include "ringlink/src/native_api/client/client_api.h"
#include "ringlink/src/native_api/client/file_methods.h"
#include "ringlink/tests/client_fixture.h"

namespace ring {
namespace file_methods_test {

using namespace files;  // NOLINT
using napi::testing::FakeValue;
using test::FakeTransport;
using test::kRingId;
using Frame = std::vector<std::uint8_t>;

constexpr std::uint64_t kStartMs = 1700000000000;

using test::joined;
// Four bytes of `v` from test::le_bytes, the width of every count, index and size field in the
// frames built below.
Frame le32(std::uint32_t v) { return test::le_bytes(v, 4); }
// The string's characters with no terminator, so a name field is exactly its text; items[2].raw is
// compared against this.
Frame bytes_of(std::string_view s) { return Frame(s.begin(), s.end()); }

// One file-list item: total, index, size, name.
Frame list_item(std::uint8_t seq, std::uint32_t total, std::uint32_t index, std::string_view name,
                std::uint32_t size = 100) {
  // Header 00 seq 36 10, then total, index and size, then the name with no length before it, so
  // the name runs to the frame's end; list_item(5, 3, 1, "b") is 4 + 12 + 1 = 17 bytes.
  return joined({{0x00, seq, 0x36, 0x10}, le32(total), le32(index), le32(size), bytes_of(name)});
}
// The same header followed by a zero total; the tests show this alone completes a collection with
// an empty list.
Frame list_end(std::uint8_t seq) { return {0x00, seq, 0x36, 0x10, 0x00, 0x00, 0x00, 0x00}; }
// One download data packet.
Frame data_packet(std::uint32_t total_bytes, std::uint32_t total_packets, std::uint32_t index, const Frame& data) {
  // Header 00 00 36 11 00 with a zero sequence byte, then total bytes, total packets, packet
  // index, data length and the data. The tests number packets from 1.
  return joined({{0x00, 0x00, 0x36, 0x11, 0x00}, le32(total_bytes), le32(total_packets), le32(index),
               le32(static_cast<std::uint32_t>(data.size())), data});
}

// Drives the file bodies against one fake link per connect. `link` points into the core, `state`
// is the client's shared state, and `mu` guards what the tests and the reply or progress callbacks
// both touch.
class FileMethodsTest : public test::ClientBodyTest {
 protected:
  void SetUp() override {
    FakeNapiTest::SetUp();
    // The frame context starts at the same instant as now_ms, so the two clocks stay equal as
    // advance() moves them.
    context->set_now(kStartMs);
  }
  void TearDown() override {
    // The transport lives in the core that the client owns, so the raw pointer is cleared before
    // the client goes and never dangles.
    link = nullptr;  // goes with its core
    client.reset();
    ClientBodyTest::TearDown();
  }

  // Drops the client (and its link) for the next case of a table.
  void fresh() {
    link = nullptr;
    links.clear();
    client.reset();
    // The state snapshot is dropped too, so file_list_open never reads a previous case's client.
    state.reset();
    settle();
    // Each table case counts its deadlines from kStartMs again, as the timeout messages in the
    // tables expect.
    now_ms = kStartMs;
    context->set_now(kStartMs);
  }

  // APP_CONNECT is acknowledged; deleteFile is answered with `delete_reply` (a tail after
  // 00 seq 36); nothing else is answered.
  std::vector<Frame> reply_to(std::span<const std::uint8_t> w) {
    // Frames shorter than a header, or not starting with 00, get no reply.
    if (w.size() < 4 || w[0] != 0x00) return {};
    // APP_CONNECT is acknowledged with its own sequence byte.
    if (w[2] == 0xA0 && w[3] == 0x01) return {test::app_ack_reply(w[1])};
    // delete_reply is read under the same lock the tests set it with.
    std::lock_guard lock(mu);
    // The reply echoes the request's sequence byte w[1], with the tail after it; a tail of 12 01
    // gives 00 seq 36 12 01.
    if (w[2] == 0x36 && w[3] == 0x12 && delete_reply) return {joined({{0x00, w[1], 0x36}, *delete_reply})};
    return {};
  }

  // A command_timeout_ms of 0 is used in the tables as "no idle limit".
  void connected(std::uint32_t command_timeout_ms = 5000) {
    NativeRingClientOptions options;
    options.command_timeout_ms = command_timeout_ms;
    client = std::make_shared<NativeRingClientApi>(
        options, nullptr, fake_link_platform([this](std::span<const std::uint8_t> w) { return reply_to(w); }));
    auto done = start(connect_body(client, std::tuple<std::string>(kRingId)));
    // The connect body must finish at once, since the fake acknowledges synchronously.
    ASSERT_TRUE(done->done() && done->result->ok());
    // The newest fake link is the one this connect created.
    link = links.back();
    // The state is kept so file_list_open can inspect the collection after the body ends.
    state = client->session->get()->state();
  }
  // Runs the handshake once (requestFileList writes APP_CONNECT and the list request).
  void handshaken() {
    auto done = start(request_file_list_body(client, {}));
    // Completes without any answer to the list request; only the handshake and the write matter
    // here.
    ASSERT_TRUE(done->done() && done->result->ok());
  }

  // Moves the manual clock and the frame context's wall clock together.
  void advance(std::uint64_t ms) {
    now_ms += ms;
    context->set_now(now_ms);
    // settle() then runs whatever became due at the new time.
    clock.advance_ms(ms);
    settle();
  }
  void inject(Frame f) {
    link->inject_notification(std::move(f));
    settle();
  }
  // The sequence byte of the last frame written with this command and sub-command.
  std::uint8_t last_seq(std::uint8_t cmd, std::uint8_t sub) {
    // The scan runs newest first, so the sequence of the latest request wins; list items only
    // count when they carry it.
    auto all = link->written();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->size() >= 4 && (*it)[2] == cmd && (*it)[3] == sub) return (*it)[1];
    }
    // The failure is recorded and 0 returned, so the test goes on to its next check.
    ADD_FAILURE() << "nothing written with " << int(cmd) << " " << int(sub);
    return 0;
  }
  // Written frames without their sequence byte.
  std::vector<Frame> written_unsequenced() {
    std::vector<Frame> out;
    for (Frame f : link->written()) {
      // Byte 1 is the sequence counter; removing it makes frames comparable across runs, so 00 07
      // 36 10 becomes 00 36 10.
      if (f.size() >= 2) f.erase(f.begin() + 1);
      out.push_back(std::move(f));
    }
    return out;
  }
  bool file_list_open() {
    // The collection's presence is read under the state lock, which is released before the result
    // is returned.
    ClientStateGuard g = state->lock();
    const bool open = g->file_list.has_value();
    g.release();
    return open;
  }
  template <class T>
  static const CodedError& error_of(const std::shared_ptr<test::Task<MethodResult<T>>>& task) {
    // A static blank error lets a caller keep comparing fields after an unexpected success without
    // a null access.
    static const CodedError none("", "");
    EXPECT_TRUE(task->done());
    // Both a pending task and a success count as "no failure".
    if (!task->done() || task->result->ok()) {
      ADD_FAILURE() << "no failure";
      return none;
    }
    return task->result->error();
  }

  // Mirrors the total time advanced, so the frame context can be set absolutely.
  std::uint64_t now_ms = kStartMs;
  FakeTransport* link = nullptr;  // owned by the core
  std::shared_ptr<NativeRingClientApi> client;
  std::shared_ptr<ClientState> state;
  std::mutex mu;
  // A tail appended after 00 seq 36 to answer deleteFile; when empty, deleteFile gets no answer.
  std::optional<Frame> delete_reply;
};

// ---- listFilesFull ----------------------------------------------------------------------------------

TEST_F(FileMethodsTest, ListFilesFullCollectsTheListOnceAndSorted) {
  // No handshaken() here: the first listFilesFull runs the handshake itself.
  connected();
  // An empty store: the end frame gives an empty list.
  auto empty = start(list_files_full_body(client, {}));
  ASSERT_FALSE(empty->done());
  // An end frame carrying the latest request's sequence completes the collection with no items.
  inject(list_end(last_seq(0x36, 0x10)));
  ASSERT_TRUE(empty->done() && empty->result->ok());
  EXPECT_TRUE(empty->result->value().empty());

  // Three distinct entries: a repeated (index, name) counts once; equal indexes sort by name bytes.
  auto full = start(list_files_full_body(client, {}));
  const std::uint8_t seq = last_seq(0x36, 0x10);
  inject(list_item(seq, 3, 1, "b_8.bin"));
  inject(list_item(seq, 3, 1, "b_8.bin"));
  inject(list_item(static_cast<std::uint8_t>(seq + 1), 3, 7, "late.bin"));  // another request's item
  inject(list_item(seq, 3, 0, "z_8.bin"));
  // Only two distinct items of the three announced have arrived: (1, b_8) repeated once, and (0,
  // z_8).
  ASSERT_FALSE(full->done());
  // The third distinct item completes the list. Sorting puts index 0 first, then orders index 1 by
  // byte: 'B' (0x42) before 'b' (0x62).
  inject(list_item(seq, 3, 1, "B_8.bin"));
  ASSERT_TRUE(full->done() && full->result->ok()) << full->result->error().message;
  const auto& items = full->result->value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].index, 0u);
  EXPECT_EQ(items[0].name, "z_8.bin");
  EXPECT_EQ(items[1].name, "B_8.bin");
  EXPECT_EQ(items[2].name, "b_8.bin");
  EXPECT_EQ(items[2].total, 3u);
  EXPECT_EQ(items[2].size, 100u);
  EXPECT_EQ(items[2].raw, bytes_of("b_8.bin"));
  // The collection state is cleared on success, so a new listFilesFull is not refused.
  EXPECT_FALSE(file_list_open());
  // Both requests were written after one handshake.
  auto frames = written_unsequenced();
  // APP_CONNECT once, then the two list requests: the second call on the same link skips the
  // handshake.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0][1], 0xA0);
  EXPECT_EQ(frames[1], (Frame{0x00, 0x36, 0x10}));
  EXPECT_EQ(frames[2], (Frame{0x00, 0x36, 0x10}));
}

TEST_F(FileMethodsTest, ASecondListFilesFullIsRefusedWhileOneRuns) {
  connected();
  auto first = start(list_files_full_body(client, {}));
  auto second = start(list_files_full_body(client, {}));
  // The refusal is immediate, and the running collection continues untouched.
  const CodedError& refused = error_of(second);
  EXPECT_EQ(refused.code, "ERR_RING_STATE_CONFLICT");
  EXPECT_EQ(refused.message, "a file list request is already in progress");
  ASSERT_FALSE(first->done());
  inject(list_item(last_seq(0x36, 0x10), 1, 0, "only.bin"));
  ASSERT_TRUE(first->done() && first->result->ok());
  EXPECT_EQ(first->result->value().size(), 1u);
}

TEST_F(FileMethodsTest, ListFilesFullTimesOutIdleOrInTotal) {
  struct Case {
    const char* name;
    std::uint32_t command_timeout_ms;
    // Each item is injected after one more second, and items of 5 are announced.
    std::uint32_t items;           // items that arrive, one per second, of 5 announced
    // With the 1000ms per item, "stall after 2 of 5" fails at 2000 + 5000, and "3 of 5" fails at
    // 3000 + 57000 = 60000, the total limit.
    std::uint64_t quiet_until_ms;  // time after the last item until the failure
    const char* message;
  };
  const Case cases[] = {
      {"stall after 2 of 5", 5000, 2, 5000,
       "timed out waiting for file list (no new entry for 5000ms, received 2/5)"},
      {"no idle limit, nothing came", 0, 0, 60000, "timed out waiting for file list (total limit 60000ms, received 0/0)"},
      {"no idle limit, 3 of 5", 0, 3, 60000 - 3000,
       "timed out waiting for file list (total limit 60000ms, received 3/5)"},
      {"idle limit beyond the total limit", 90000, 1, 60000 - 1000,
       "timed out waiting for file list (total limit 60000ms, received 1/5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    connected(c.command_timeout_ms);
    handshaken();
    auto list = start(list_files_full_body(client, {}));
    const std::uint8_t seq = last_seq(0x36, 0x10);
    for (std::uint32_t i = 0; i < c.items; ++i) {
      advance(1000);
      inject(list_item(seq, 5, i, "f" + std::to_string(i)));
    }
    // One millisecond before the deadline the list is still pending; the deadline millisecond
    // itself fails it.
    advance(c.quiet_until_ms - 1);
    EXPECT_FALSE(list->done());
    advance(1);
    const CodedError& e = error_of(list);
    EXPECT_EQ(e.code, "ERR_RING_TIMEOUT");
    EXPECT_EQ(e.message, c.message);
    // A timeout also clears the collection state.
    EXPECT_FALSE(file_list_open());
  }
}

TEST_F(FileMethodsTest, AListCompletingAsTheTimerFiresResolves) {
  connected(5000);
  handshaken();
  auto list = start(list_files_full_body(client, {}));
  const std::uint8_t seq = last_seq(0x36, 0x10);
  // The idle timer expires, and before anything runs the last item completes the list.
  clock.advance_ms(5000);
  link->inject_notification(list_item(seq, 1, 0, "just-in-time.bin"));
  // Running both together, the completion wins and the list resolves instead of timing out.
  settle();
  ASSERT_TRUE(list->done());
  ASSERT_TRUE(list->result->ok()) << list->result->error().message;
  ASSERT_EQ(list->result->value().size(), 1u);
  EXPECT_EQ(list->result->value()[0].name, "just-in-time.bin");
}

TEST_F(FileMethodsTest, AFailedListWriteLeavesNoSession) {
  connected();
  handshaken();
  // The next command write fails with this error; the transport error text passes through
  // unchanged.
  link->script(test::TransportOp::WriteCommand, test::Outcome::fail(TransportError::plain("radio gone")));
  auto failed = start(list_files_full_body(client, {}));
  const CodedError& e = error_of(failed);
  EXPECT_EQ(e.code, "ERR_RING_TRANSPORT");
  EXPECT_EQ(e.message, "radio gone");
  EXPECT_FALSE(file_list_open());
  // The next collection is not refused.
  auto next = start(list_files_full_body(client, {}));
  inject(list_end(last_seq(0x36, 0x10)));
  ASSERT_TRUE(next->done() && next->result->ok());
}

// ---- deleteFile, file state and memory, requestFileList ----------------------------------------

TEST_F(FileMethodsTest, DeleteFileReadsTheStatusByte) {
  struct Case {
    const char* name;
    // For example, 12 01 becomes the reply 00 seq 36 12 01, with the status in the fifth byte.
    std::optional<Frame> reply;  // tail after 00 seq 36; none: the ring does not answer
    std::optional<TransportError> write_failure;
    const char* code;  // "" for success
    const char* message;
  };
  const Case cases[] = {
      {"status 1", Frame{0x12, 0x01}, std::nullopt, "", ""},
      {"status 0", Frame{0x12, 0x00}, std::nullopt, "ERR_RING_DEVICE_FAILURE", "delete file failed"},
      {"status 2", Frame{0x12, 0x02}, std::nullopt, "ERR_RING_PROTOCOL_MISMATCH", "delete file returned unknown status 2"},
      {"status missing", Frame{0x12}, std::nullopt, "ERR_RING_PROTOCOL_MISMATCH",
       "delete file response missing status byte"},
      // A file reply of another sub-command completes nothing: the wait times out, prefixed.
      {"another sub-command", Frame{0x14, 0x01}, std::nullopt, "ERR_RING_TIMEOUT",
       "delete file: timed out waiting for file response (1000ms)"},
      {"no answer", std::nullopt, std::nullopt, "ERR_RING_TIMEOUT",
       "delete file: timed out waiting for file response (1000ms)"},
      {"transport error", Frame{0x12, 0x01}, TransportError::plain("link write failed"), "ERR_RING_TRANSPORT",
       "link write failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    connected(1000);
    handshaken();
    {
      std::lock_guard lock(mu);
      // Set before the call, so the reply is ready the moment the delete request is written.
      delete_reply = c.reply;
    }
    if (c.write_failure) link->script(test::TransportOp::WriteCommand, test::Outcome::fail(*c.write_failure));
    auto deleted = start(delete_file_body(client, {std::string("REC_8.bin")}));
    // Enough for the unanswered cases to reach their 1000ms deadline; the answered cases are done
    // before this.
    advance(1000);
    ASSERT_TRUE(deleted->done());
    // An empty code marks the success case.
    if (*c.code == '\0') {
      EXPECT_TRUE(deleted->result->ok()) << deleted->result->error().message;
    } else {
      const CodedError& e = error_of(deleted);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
    }
    // The delete request is the last frame recorded in every case, including the scripted write
    // failure.
    EXPECT_EQ(written_unsequenced().back(), joined({{0x00, 0x36, 0x12}, bytes_of("REC_8.bin")}));
  }
}

TEST_F(FileMethodsTest, WriteOnlyFileCommandsWriteTheirFrames) {
  connected();
  {
    std::lock_guard lock(mu);
    delete_reply = Frame{0x12, 0x01};
  }
  // ASSERT_TRUE inside the lambda only leaves the lambda, so later calls still run.
  auto ok = [](auto task) {
    ASSERT_TRUE(task->done());
    EXPECT_TRUE(task->result->ok()) << task->result->error().message;
  };
  // Without a handshake: the current link as it is.
  ok(start(get_file_state_body(client, {})));
  ok(start(get_file_memory_body(client, {})));
  // With the handshake (once per link).
  ok(start(request_file_list_body(client, {})));
  // An empty name writes only the 00 36 12 header.
  ok(start(delete_file_body(client, {std::string()})));
  const std::vector<Frame> expected = {
      {0x00, 0x36, 0x17}, {0x00, 0x36, 0x14}, {}, {0x00, 0x36, 0x10}, {0x00, 0x36, 0x12},
  };
  auto frames = written_unsequenced();
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (expected[i].empty()) {
      EXPECT_EQ(frames[i][1], 0xA0);  // APP_CONNECT
    } else {
      EXPECT_EQ(frames[i], expected[i]) << i;
    }
  }
}

// ---- downloadFileFull ------------------------------------------------------------------------------

using Progress = std::vector<DownloadProgress>;

class DownloadFullTest : public FileMethodsTest {
 protected:
  // A connected, handshaken client and a download of `name` with its progress recorded.
  std::shared_ptr<test::Task<MethodResult<DownloadedAudioFile>>> download(std::string name = "REC_8.bin") {
    connected();
    handshaken();
    // Progress may be reported from the client's callbacks, so it is appended under mu, the lock
    // reports() reads it with.
    auto listener = std::make_shared<const DownloadProgressListener>([this](DownloadProgress p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    });
    // The typed call, not the body, so the result carries the decoded DownloadedAudioFile.
    return start(download_file_full(client, std::move(name), listener));
  }
  Progress reports() {
    std::lock_guard lock(mu);
    return progress;
  }
  Progress progress;
};

TEST_F(DownloadFullTest, ASilentRingTimesOutAfterTheTotalLimit) {
  auto task = download();
  // The download request is 36 11 followed by the name's bytes.
  EXPECT_EQ(written_unsequenced().back(), joined({{0x00, 0x36, 0x11}, bytes_of("REC_8.bin")}));
  advance(119999);
  // With no packet, only the 120000ms total limit applies; at one millisecond short of it, nothing
  // has failed yet.
  EXPECT_FALSE(task->done());
  advance(1);
  const CodedError& e = error_of(task);
  EXPECT_EQ(e.code, "ERR_RING_TIMEOUT");
  EXPECT_EQ(e.message, "download timed out (120000ms)");
  // No packet arrived, so no progress was ever reported.
  EXPECT_TRUE(reports().empty());
}

TEST_F(DownloadFullTest, ADeclaredSizeWidensTheTotalLimit) {
  // 10240 bytes in 80 packets: start + 120000 + 10000; the packets keep the idle limit away.
  auto task = download();
  inject(data_packet(10240, 80, 1, Frame(128, 0x11)));
  // Packets at 0, 50000 and 100000 keep the idle limit from firing; the failure comes at 100000 +
  // 29999 + 1 = 130000, the widened total.
  advance(50000);
  inject(data_packet(10240, 80, 2, Frame(128, 0x11)));
  advance(50000);
  inject(data_packet(10240, 80, 3, Frame(128, 0x11)));
  advance(29999);
  EXPECT_FALSE(task->done());
  advance(1);
  const CodedError& e = error_of(task);
  EXPECT_EQ(e.code, "ERR_RING_TIMEOUT");
  EXPECT_EQ(e.message, "download timed out (130000ms)");
}

TEST_F(DownloadFullTest, AStalledDownloadFailsIdleAfterTheLastPacket) {
  auto task = download();
  advance(5000);
  // Announcing 1024000 bytes pushes the total limit out, leaving the idle limit from this packet
  // at 5000 to fail first at 125000.
  inject(data_packet(1024000, 8000, 1, Frame(128, 0x22)));  // total limit far away
  advance(119999);
  EXPECT_FALSE(task->done());
  advance(1);
  const CodedError& e = error_of(task);
  EXPECT_EQ(e.code, "ERR_RING_TIMEOUT");
  EXPECT_EQ(e.message, "download idle timeout (120000ms)");
}

TEST_F(DownloadFullTest, AFailedRequestWriteRejectsWithTheWriteError) {
  connected();
  handshaken();
  link->script(test::TransportOp::WriteCommand, test::Outcome::fail(TransportError::plain("write refused")));
  // A null progress listener is accepted.
  auto task = start(download_file_full(client, "REC_8.bin", nullptr));
  const CodedError& e = error_of(task);
  EXPECT_EQ(e.code, "ERR_RING_TRANSPORT");
  EXPECT_EQ(e.message, "write refused");
  // No download is left busy: the next one runs.
  auto next = start(download_file_full(client, "REC_8.bin", nullptr));
  // Pending rather than refused: the failed request released the download claim.
  EXPECT_FALSE(next->done());
}

TEST_F(DownloadFullTest, ALostLinkAbortsTheDownload) {
  auto task = download();
  // One of two packets arrived, so the loss interrupts a download in progress.
  inject(data_packet(256, 2, 1, Frame(128, 0x33)));
  link->inject_link_loss();
  settle();
  const CodedError& e = error_of(task);
  EXPECT_EQ(e.code, "ERR_RING_CANCELLED");
  EXPECT_EQ(e.message, "connection lost, download aborted");
}

TEST_F(DownloadFullTest, ProgressRisesToNinetyNineThenTheCompletionReportsHundred) {
  auto task = download("VOICE_8.bin");
  const Frame p1(100, 0x17), p2(100, 0x71), p3(56, 0x08);
  // Packet 2 arrives first, and its repeat is ignored without a report.
  inject(data_packet(256, 3, 2, p2));
  inject(data_packet(256, 3, 2, p2));  // a repeated packet reports nothing
  inject(data_packet(256, 3, 1, p1));
  ASSERT_FALSE(task->done());
  // The last distinct packet completes the download.
  inject(data_packet(256, 3, 3, p3));
  ASSERT_TRUE(task->done());
  ASSERT_TRUE(task->result->ok()) << task->result->error().message;
  const Progress seen = reports();
  // Each distinct packet raises the count: 1/3, 2/3 and 3/3 report 33.0, 66.0 and 99.0, and only
  // completion reports 100.0.
  const Progress expected = {{1, 3, 33.0}, {2, 3, 66.0}, {3, 3, 99.0}, {3, 3, 100.0}};
  EXPECT_EQ(seen, expected);

  const DownloadedAudioFile& file = task->result->value();
  EXPECT_EQ(file.name, "VOICE_8.bin");
  // The data is joined in packet-index order p1, p2, p3, not in arrival order.
  EXPECT_EQ(file.data, joined({p1, p2, p3}));
  EXPECT_EQ(file.codec_kind, "adpcm-mono");
  EXPECT_FALSE(file.suspicious);
  // 256 bytes of mono ADPCM give 512 samples, two per byte as in the decode table below. The _8
  // name gives adpcm-mono, 8000 Hz and file type "8".
  EXPECT_EQ(file.pcm.size(), 512u);
  EXPECT_EQ(file.channels, 1u);
  EXPECT_EQ(file.sample_rate, 8000u);
  EXPECT_EQ(file.file_type, std::optional<std::string>("8"));
}

TEST_F(DownloadFullTest, FinishedFilesAreDecodedByTheirName) {
  struct Case {
    const char* name;
    Frame data;
    const char* code;  // "" for success
    const char* codec_kind;
    std::uint32_t channels;
    std::optional<std::string> file_type;
  };
  const Case cases[] = {
      {"REC_d.bin", Frame(4, 0x80), "", "adpcm-dual", 2, "D"},
      {"REC.bin", Frame(4, 0x80), "ERR_RING_DATA_INTEGRITY", "", 0, std::nullopt},
      {"REC_9.bin", Frame(4, 0x80), "ERR_RING_DATA_INTEGRITY", "", 0, std::nullopt},
      {"REC_D.bin", Frame(3, 0x80), "ERR_RING_DATA_INTEGRITY", "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto task = download(c.name);
    // A single packet, 1 of 1, completes the download at once.
    inject(data_packet(static_cast<std::uint32_t>(c.data.size()), 1, 1, c.data));
    ASSERT_TRUE(task->done());
    if (*c.code != '\0') {
      EXPECT_EQ(error_of(task).code, c.code);
      continue;
    }
    ASSERT_TRUE(task->result->ok()) << task->result->error().message;
    EXPECT_EQ(task->result->value().codec_kind, c.codec_kind);
    EXPECT_EQ(task->result->value().channels, c.channels);
    EXPECT_EQ(task->result->value().file_type, c.file_type);
  }
  // The odd dual file names its channel counts.
  fresh();
  auto odd = download("REC_D.bin");
  // Three dual bytes give the left=4, right=2 that the message names.
  inject(data_packet(3, 1, 1, Frame(3, 0x80)));
  EXPECT_EQ(error_of(odd).message,
            "ADPCM stereo file left/right sample counts differ, cannot interleave to PCM: left=4, right=2");
}

TEST_F(FileMethodsTest, AnotherDownloadIsRefusedWithTheConflictOrTheHandshakeText) {
  // getFileContent claims the download on a link whose handshake never ran.
  connected();
  // getFileContent claims the download without running the handshake on this link.
  auto content = start(get_file_content_body(client, {std::string("A_8.bin")}));
  ASSERT_TRUE(content->done() && content->result->ok());
  // downloadFileFull needs the handshake, which cannot run while that claim is held, so it is
  // refused with the handshake text.
  auto refused = start(download_file_full(client, "B_8.bin", nullptr));
  EXPECT_EQ(error_of(refused).code, "ERR_RING_STATE_CONFLICT");
  EXPECT_EQ(error_of(refused).message,
            "cannot run the APP_CONNECT handshake while a download is already in progress");

  // After the handshake: downloadFile claims it, and every other download is refused.
  fresh();
  connected();
  // downloadFile runs the handshake, as the frame order in the next test shows, and then holds the
  // claim.
  auto first = start(download_file_body(client, {std::string("A_8.bin")}));
  ASSERT_TRUE(first->done() && first->result->ok());
  auto full = start(download_file_full(client, "B_8.bin", nullptr));
  auto all = start(download_all_files_body(client, {}));
  // downloadFileFull and downloadAllFiles get the same refusal text.
  for (const CodedError* e : {&error_of(full), &error_of(all)}) {
    EXPECT_EQ(e->code, "ERR_RING_STATE_CONFLICT");
    EXPECT_EQ(e->message, "a download is already in progress");
  }
}

TEST_F(FileMethodsTest, LowerLayerDownloadsWriteTheirRequests) {
  connected();
  // getFileContent: no handshake, the same bytes as downloadFile.
  ASSERT_TRUE(start(get_file_content_body(client, {std::string("A_8.bin")}))->result->ok());
  // The ring's end-of-transfer frame, with a zero sequence byte, releases the download claim so
  // the next download can start.
  inject({0x00, 0x00, 0x36, 0x1D});  // the ring ends the transfer
  ASSERT_TRUE(start(download_file_body(client, {std::string("A_8.bin")}))->result->ok());
  inject({0x00, 0x00, 0x36, 0x1D});
  ASSERT_TRUE(start(download_all_files_body(client, {}))->result->ok());
  auto frames = written_unsequenced();
  // Expected in order: the getFileContent request, the APP_CONNECT that downloadFile adds,
  // downloadFile's identical request, and downloadAllFiles' 36 1A 01 with no second handshake.
  ASSERT_EQ(frames.size(), 4u);
  const Frame request = joined({{0x00, 0x36, 0x11}, bytes_of("A_8.bin")});
  EXPECT_EQ(frames[0], request);
  EXPECT_EQ(frames[1][1], 0xA0);
  EXPECT_EQ(frames[2], request);
  EXPECT_EQ(frames[3], (Frame{0x00, 0x36, 0x1A, 0x01}));
}

// ---- decodeDownloadedAudio ------------------------------------------------------------------------

TEST(DecodeDownloadedAudio, DecodesOrRefusesWithItsTexts) {
  struct Case {
    const char* name;
    NativeDownloadResult file;
    std::optional<std::uint32_t> rate;
    napi_status status;  // napi_ok for success
    std::string message;
    std::size_t samples = 0;  // the decoded fields, for a success
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
  };
  // A REC_8.bin file of `bytes` bytes of 0x80, with no file type, under the given codec name.
  auto file = [](std::string codec, std::size_t bytes, bool suspicious = false) {
    return NativeDownloadResult{"REC_8.bin", Frame(bytes, 0x80), std::nullopt, std::move(codec), suspicious};
  };
  const Case cases[] = {
      {"mono", file("adpcm-mono", 10), std::nullopt, napi_ok, "", 20, 1, 8000},
      {"mono at 16000", file("adpcm-mono", 10), 16000u, napi_ok, "", 20, 1, 16000},
      {"empty mono", file("adpcm-mono", 0), std::nullopt, napi_ok, "", 0, 1, 8000},
      {"dual", file("adpcm-dual", 10), std::nullopt, napi_ok, "", 20, 2, 8000},
      {"capitals", file("ADPCM-MONO", 10), std::nullopt, napi_invalid_arg, "unknown codecKind"},
      {"unknown", file("unknown", 10), std::nullopt, napi_generic_failure,
       "unrecognized ring offline recording codec: unknown"},
      {"suspicious", file("adpcm-mono", 10, true), std::nullopt, napi_generic_failure,
       "ring offline recording file is incomplete, refusing to decode: REC_8.bin"},
      {"rate 0", file("adpcm-mono", 3), 0u, napi_generic_failure,
       "decoded ring audio metadata is invalid: channels=1, sampleRate=0, pcmSamples=6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_downloaded_audio(c.file, c.rate);
    if (c.status != napi_ok) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().status, c.status);
      EXPECT_EQ(decoded.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->pcm.size(), c.samples);
    EXPECT_EQ(decoded->channels, c.channels);
    EXPECT_EQ(decoded->sample_rate, c.sample_rate);
  }
}


// ---- Result objects -------------------------------------------------------------------------------

class FileResultObjectsTest : public napi::testing::FakeNapiTest {
 protected:
  void TearDown() override {
    fake.collect_all();  // the external memory goes back while the table is still loaded
    FakeNapiTest::TearDown();
  }
  // The property names in definition order, so the key order itself is checked.
  std::vector<std::string> own_keys(FakeValue* o) {
    std::vector<std::string> out;
    for (const auto& p : o->properties) out.push_back(p.name);
    return out;
  }
};

TEST_F(FileResultObjectsTest, DownloadedAudioFileHasSevenKeysOrFileTypeEighth) {
  const std::vector<std::string> seven = {"name", "data", "codecKind", "suspicious", "pcm", "channels", "sampleRate"};
  DownloadedAudioFile file{"REC_8.bin", {1, 2, 3}, "adpcm-mono", false, {5, -5, 6, -6, 7, -7}, 1, 8000, "8"};
  // The file has a type set, so fileType follows the seven keys as an eighth.
  auto with_type = downloaded_audio_file_object(env, file);
  ASSERT_TRUE(with_type.ok()) << with_type.error().message;
  FakeValue* o = v(*with_type);
  std::vector<std::string> eight = seven;
  eight.push_back("fileType");
  EXPECT_EQ(own_keys(o), eight);
  EXPECT_EQ(text(o->get("fileType")), "8");
  EXPECT_EQ(text(o->get("name")), "REC_8.bin");
  EXPECT_TRUE(o->get("data")->is_buffer);
  EXPECT_EQ(Frame(o->get("data")->data(), o->get("data")->data() + o->get("data")->length()), (Frame{1, 2, 3}));
  EXPECT_EQ(text(o->get("codecKind")), "adpcm-mono");
  EXPECT_FALSE(o->get("suspicious")->boolean);
  EXPECT_EQ(o->get("pcm")->typedarray_type, napi_int16_array);
  EXPECT_EQ(o->get("pcm")->typedarray_length, 6u);
  EXPECT_EQ(o->get("channels")->number, 1);
  EXPECT_EQ(o->get("sampleRate")->number, 8000);
  // 7 is the N-API writable, enumerable and configurable attributes together, on every key.
  for (const auto& p : o->properties) EXPECT_EQ(p.attributes, 7) << p.name;

  file.file_type.reset();
  auto without = downloaded_audio_file_object(env, std::move(file));
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(own_keys(v(*without)), seven);
  // Without a file type, the key is absent rather than set to undefined.
  EXPECT_EQ(v(*without)->find("fileType"), nullptr);

  // A host without external buffers gets copies of the bytes and samples.
  fake.fail["napi_create_external_arraybuffer"] = napi_no_external_buffers_allowed;
  fake.fail["napi_create_external_buffer"] = napi_no_external_buffers_allowed;
  auto copied = downloaded_audio_file_object(env, DownloadedAudioFile{"a", {9}, "unknown", true, {1, 2}, 1, 8000, {}});
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(v(*copied)->get("pcm")->typedarray_length, 2u);
  EXPECT_EQ(v(*copied)->get("data")->length(), 1u);
  EXPECT_TRUE(v(*copied)->get("suspicious")->boolean);
}

TEST_F(FileResultObjectsTest, FileListArrayHoldsOneEntryPerItemInOrder) {
  // Fields in key order: index, total, size, name, raw. The second raw keeps a trailing 0 that the
  // name "b" does not.
  auto array = file_list_array(env, {FileListItem{0, 2, 10, "a", {'a'}}, FileListItem{1, 2, 20, "b", {'b', 0}}});
  ASSERT_TRUE(array.ok()) << array.error().message;
  FakeValue* a = v(*array);
  ASSERT_EQ(a->elements.size(), 2u);
  EXPECT_EQ(own_keys(a->elements[0]), (std::vector<std::string>{"index", "total", "size", "name", "raw"}));
  EXPECT_EQ(text(a->elements[1]->get("name")), "b");
  EXPECT_EQ(a->elements[1]->get("size")->number, 20);
  EXPECT_EQ(a->elements[1]->get("raw")->length(), 2u);

  auto empty = file_list_array(env, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(v(*empty)->elements.empty());

  // The creation failure turns into an error with this message, even for an empty list.
  fake.fail["napi_create_array_with_length"] = napi_generic_failure;
  auto failed = file_list_array(env, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to create napi Array");
}

}  // namespace file_methods_test
}  // namespace ring
