// Frame dispatch: events per frame, the two matching passes, the echo list and the late-reply
// drop with its log text.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ring-core/src/client/dispatch.h"
#include "ring-core/tests/support/event_recorder.h"
#include "ring-core/tests/support/manual_clock.h"
#include "ring-core/tests/support/scripted_context.h"

namespace ring {
namespace {

using Frame = std::vector<std::uint8_t>;

// Pairs a pending command's id with the receiving end of its one-shot, so a test can check whether
// dispatch completed that command.
struct Waiting {
  std::uint64_t id;
  async::OneShotReceiver<CommandOutcome> rx;
};

class Dispatch : public ::testing::Test {
 protected:
  asio::io_context ctx;
  test::ManualClock clock;
  std::shared_ptr<test::ScriptedContextSource> context =
      std::make_shared<test::ScriptedContextSource>(ctx.get_executor(), clock);
  std::shared_ptr<ClientState> state = ClientState::create();
  test::EventRecorder events{state};

  void SetUp() override { state->push_handle(events.listener()); }

  // A pending command as the command road records it for a written frame.
  Waiting expect(std::string kind, const Frame& written, std::optional<std::uint8_t> subtype = std::nullopt) {
    auto [tx, rx] = async::oneshot<CommandOutcome>();
    PendingCommand p;
    p.expected_kind = std::move(kind);
    p.waiter = std::move(tx);
    p.expected_subtype = subtype;
    if (written.size() >= 2) p.seq = written[1];
    if (written.size() >= 3) p.cmd = written[2];
    if (written.size() >= 4) p.sub = written[3];
    p.requires_echo = p.cmd && p.sub && dispatch::requires_echo_match(*p.cmd, *p.sub);
    ClientStateGuard g = state->lock();
    // Ids come from the state's counter under the lock, so they grow in the order commands were
    // queued.
    p.id = ++g->command_counter;
    const std::uint64_t id = p.id;
    g->pending.push_back(std::move(p));
    g.release();
    return {id, std::move(rx)};
  }

  // Feeds one received frame straight into dispatch, with no transport involved.
  void frame(Frame f) { dispatch::handle_frame(state, context, 0, std::move(f)); }

  std::vector<std::uint64_t> pending_ids() {
    std::vector<std::uint64_t> ids;
    ClientStateGuard g = state->lock();
    for (auto& p : g->pending) ids.push_back(p.id);
    g.release();
    return ids;
  }

  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (auto& r : state->take_logs()) out.push_back(r.entry.message);
    return out;
  }
};

std::optional<ParsedResponse> outcome_of(Waiting& w) {
  auto o = w.rx.try_take();
  // Returns empty while the receiver holds nothing yet, or when it holds an error.
  if (!o || !o->ok()) return std::nullopt;
  return o->value();
}

TEST_F(Dispatch, UnsolicitedBatteryReportRaisesEventsAndCompletesNothing) {
  auto w = expect("battery", {0x00, 42, 0x12, 0x00});  // even a record with the same number
  frame({0x00, 42, 0x12, 0x00, 88});
  // In these tests every frame raises the index-18 event first and then its decoded event; here
  // the matching pending command still stays pending.
  EXPECT_EQ(events.ids(), (std::vector<std::uint8_t>{18, 1}));
  EXPECT_EQ(std::get<events::Battery>(events.events()[1]).percent, 88);
  EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{w.id}));
  EXPECT_FALSE(w.rx.ready());
}

// Battery is on the echo list, so a reply whose sequence differs from the pending one is not
// matched by kind. It is logged as late with both the frame's and the pending command's numbers.
TEST_F(Dispatch, EchoedCommandDropsAReplyWithTheWrongSequenceAsLate) {
  auto w = expect("battery", {0x00, 7, 0x12, 0x00});
  frame({0x00, 9, 0x12, 0x00, 50});
  EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{w.id})) << "the command stays pending";
  EXPECT_FALSE(w.rx.ready());
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"late response dropped: seq=Some(9) kind=battery rx=Some(18)/Some(0) does not "
                                      "match pending expect_seq=Some(7) (GAP.md 应答帧 byte1 回显)"}));
  // The events still went out.
  EXPECT_EQ(events.ids(), (std::vector<std::uint8_t>{18, 1}));
}

// Step is not on the echo list, so the second pass matches by kind despite seq 9 against 7. It
// completes the command and logs one Error record whose only argument is its message.
TEST_F(Dispatch, CommandOutsideTheEchoListIsMatchedByKindWithALogRecord) {
  auto w = expect("step", {0x00, 7, 0x35, 0x00});
  frame({0x00, 9, 0x35, 0x00, 0x10, 0x00, 0x00});
  EXPECT_TRUE(pending_ids().empty());
  auto reply = outcome_of(w);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is<reply::Step>());
  auto records = state->take_logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entry.message, "unverified echo, matched by kind: seq=Some(9) kind=step");
  EXPECT_EQ(records[0].entry.level, LogLevel::Error);
  EXPECT_EQ(records[0].entry.kind, LogEventKind::Error);
  EXPECT_EQ(records[0].entry.args, (std::vector<std::string>{records[0].entry.message}));
}

// The first pass looks for an exact sequence match and takes the newer command with seq 4; the
// older one with seq 3 stays pending.
TEST_F(Dispatch, ExactSequenceMatchIsPreferredOverAnOlderCommandOfTheSameKind) {
  auto older = expect("step", {0x00, 3, 0x35, 0x00});
  auto newer = expect("step", {0x00, 4, 0x35, 0x00});
  frame({0x00, 4, 0x35, 0x00, 1, 0, 0});
  EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{older.id}));
  EXPECT_TRUE(outcome_of(newer));
  EXPECT_TRUE(log_messages().empty()) << "an exact match logs nothing";
}

// Each reply goes to the pending command of its own kind, whatever the queue order.
TEST_F(Dispatch, DifferentKindsCompleteTheirOwnCommandsInAnyOrder) {
  auto bat = expect("battery", {0x00, 1, 0x12, 0x00});
  auto ver = expect("version", {0x00, 2, 0x11, 0x00});
  frame({0x00, 2, 0x11, 0x00, '1', '.', '2'});
  EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{bat.id}));
  frame({0x00, 1, 0x12, 0x00, 30});
  EXPECT_TRUE(pending_ids().empty());
  ASSERT_TRUE(outcome_of(bat));
  auto v = outcome_of(ver);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<reply::Version>()->text, "1.2");
}

TEST_F(Dispatch, HardwareVersionIsNotCompletedByAFirmwareReplyButTheEventIsRaised) {
  // The command expects sub-type 1 while the reply carries 0, so it is not completed; the Version
  // event still carries the reply text.
  auto hw = expect("version", {0x00, 5, 0x11, 0x01}, 1);
  frame({0x00, 5, 0x11, 0x00, '3', '.', '0'});
  EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{hw.id}));
  EXPECT_EQ(events.ids(), (std::vector<std::uint8_t>{18, 4}));
  EXPECT_EQ(std::get<events::Version>(events.events()[1]).text, "3.0");
}

// A key frame only raises its Key event; the pending key command with the same seq is left
// waiting.
TEST_F(Dispatch, KeyWithAPendingCommandsSequenceNeverCompletesIt) {
  auto w = expect("key", {0x00, 6, 0x61, 0x00});
  frame({0x00, 6, 0x61, 0x00, 0x02});
  EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{w.id}));
  EXPECT_EQ(events.ids(), (std::vector<std::uint8_t>{18, 5}));
  EXPECT_EQ(std::get<events::Key>(events.events()[1]).key_code, 2);
}

// The first frame shares the seq but has a different command byte, so the handshake command stays
// pending. Only the frame whose command and sub match the written ones completes it.
TEST_F(Dispatch, SystemControlCompletesTheHandshakeOnlyForA0_01) {
  auto w = expect("appConnect", {0x00, 8, 0xA0, 0x01});
  Frame other(64, 0);  // a system-control reply of command 0x37, sub 0xA0
  other[1] = 8;
  other[2] = 0x37;
  other[3] = 0xA0;
  frame(other);
  EXPECT_EQ(pending_ids(), (std::vector<std::uint64_t>{w.id}));
  Frame handshake(64, 0);
  handshake[1] = 8;
  handshake[2] = 0xA0;
  handshake[3] = 0x01;
  frame(handshake);
  EXPECT_TRUE(pending_ids().empty());
  auto r = outcome_of(w);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<reply::SystemControl>());
}

// The pending entry is removed before the frame arrives, so dispatch finds nothing to complete
// and, unlike the late case, logs no drop.
TEST_F(Dispatch, ReplyWhoseWaiterIsGoneOnlyRaisesItsEvents) {
  {
    auto w = expect("battery", {0x00, 1, 0x12, 0x00});
    ClientStateGuard g = state->lock();
    g->remove_pending(w.id);
    g.release();
  }
  frame({0x00, 1, 0x12, 0x00, 30});
  EXPECT_EQ(events.ids(), (std::vector<std::uint8_t>{18, 1}));
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(Dispatch, EventsOfAFrameComeInOrderAndReceivedFramesAreLoggedInDebug) {
  // The state is replaced by one built from these settings, which logs each received frame in hex.
  // frame() uses the new state, and a new recorder is attached because the fixture's recorder
  // stays on the old state.
  state = ClientState::create(ClientSettings{true, "desktop", 0, 0, nullptr});
  test::EventRecorder rec(state);
  state->push_handle(rec.listener());
  frame({0x00, 3, 0x12, 0x01, 0x01});  // charging-state report
  EXPECT_EQ(rec.ids(), (std::vector<std::uint8_t>{18, 2}));
  auto msgs = log_messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0], "event=rx Uint8Array(length=5, hex=0003120101)");
  // No listener was called while the state lock was held.
  EXPECT_EQ(rec.calls_under_lock(), 0u);
}

// A one-byte frame has no sequence or command, so dispatch goes straight to matching by kind. It
// logs seq as None, and the reply parses as Unknown.
TEST_F(Dispatch, ShortFrameSkipsStraightToMatchingByKindWithUnknownHeader) {
  auto w = expect("unknown", {});
  frame({0x00});
  auto r = outcome_of(w);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<reply::Unknown>());
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"unverified echo, matched by kind: seq=None kind=unknown"}));
}

// Scanning all 65536 command and sub pairs finds 13 that need an echo match, and each listed pair
// is one of them, so the list is exactly that set.
TEST(DispatchRules, EchoListHoldsExactlyItsPairs) {
  const std::pair<std::uint8_t, std::uint8_t> listed[] = {{0x11, 0x00}, {0x11, 0x01}, {0x12, 0x00}, {0x12, 0x01},
                                                          {0xA0, 0x01}, {0xF2, 0x46}, {0x37, 0x01}, {0x37, 0x04},
                                                          {0x36, 0x10}, {0x36, 0x14}, {0x36, 0x17}, {0x85, 0x02},
                                                          {0x85, 0x03}};
  int count = 0;
  for (int c = 0; c < 256; ++c) {
    for (int s = 0; s < 256; ++s) {
      if (dispatch::requires_echo_match(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(s))) ++count;
    }
  }
  EXPECT_EQ(count, 13);
  for (auto [c, s] : listed) EXPECT_TRUE(dispatch::requires_echo_match(c, s)) << int(c) << "/" << int(s);
}

// Compares a pending command with a parsed reply and the frame's cmd and sub bytes. Kind and
// command byte must agree, 0x35 and 0xB1 ignore the sub byte, and a recorded sub-type must equal
// the reply's. A frame without a command byte fits only a command that recorded none.
TEST(DispatchRules, ReplyMatchesTable) {
  auto make = [](std::string kind, std::optional<std::uint8_t> cmd, std::optional<std::uint8_t> sub,
                 std::optional<std::uint8_t> subtype = std::nullopt) {
    PendingCommand p;
    p.expected_kind = std::move(kind);
    p.cmd = cmd;
    p.sub = sub;
    p.expected_subtype = subtype;
    return p;
  };
  const ParsedResponse step = reply::Step{5, 0, 0, {}};
  const ParsedResponse wifi = reply::WifiAck{2, {}};
  const ParsedResponse bat1 = reply::Battery{1, 1, std::nullopt, ChargingState::Charging};
  const ParsedResponse file12 = reply::File{0x12, {}};
  const ParsedResponse hr = reply::HeartRate{70, {}};
  struct Case {
    const char* name;
    PendingCommand command;
    const ParsedResponse* reply;
    std::optional<std::uint8_t> cmd, sub;
    bool fits;
  };
  const Case cases[] = {
      {"kind differs", make("battery", 0x12, 0x00), &step, 0x12, 0x00, false},
      {"command byte differs", make("step", 0x34, 0x00), &step, 0x35, 0x00, false},
      {"0x35 ignores the sub-command", make("step", 0x35, 0x00), &step, 0x35, 0x07, true},
      {"0xB1 ignores the sub-command", make("wifiAck", 0xB1, 0x01), &wifi, 0xB1, 0x02, true},
      {"other commands compare it", make("battery", 0x12, 0x00, 1), &bat1, 0x12, 0x01, false},
      {"battery sub-type", make("battery", 0x12, 0x01, 1), &bat1, 0x12, 0x01, true},
      {"battery sub-type differs", make("battery", 0x12, 0x01, 0), &bat1, 0x12, 0x01, false},
      {"file sub-type", make("file", 0x36, 0x12, 0x12), &file12, 0x36, 0x12, true},
      {"sub-type on a kind without one", make("heartRate", std::nullopt, std::nullopt, 1), &hr, 0x31, 0x00, false},
      {"unknown frame command", make("heartRate", 0x31, 0x00), &hr, std::nullopt, std::nullopt, false},
      {"no command byte recorded", make("heartRate", std::nullopt, std::nullopt), &hr, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // Prints the case name on failure, since the table's rows are otherwise indistinguishable in
    // the output.
    EXPECT_EQ(dispatch::reply_matches(c.command, *c.reply, c.cmd, c.sub), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace ring
