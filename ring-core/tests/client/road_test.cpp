// The command road of RingClientCore: gates per reply kind, the two timed phases, the clean-up
// on every way out, the late-reply rule, the handshake, and the smaller operations around it.
#include <gtest/gtest.h>

#include <limits>

#include <asio/detached.hpp>

#include "ring-core/src/client/commands.h"
#include "ring-core/src/client/download.h"
#include "ring-core/tests/client/core_fixture.h"

namespace ring {
namespace {

using test::FakeTransport;
using test::Outcome;
using test::TransportOp;

// Each test gets a fresh core from SetUp. battery and version start a command for a given link
// generation and return a handle whose done and result are checked after settling.
class Road : public test::CoreFixture {
 protected:
  void SetUp() override { make_core(); }

  auto battery(std::uint64_t gen) { return start(core->send_command(cmd::QueryBattery{0}, "battery", gen, 0)); }
  auto version(std::uint64_t gen) {
    return start(core->send_command(cmd::QueryVersion{true}, "version", gen, 0));
  }
};

// Sequence byte of the n-th written frame.
std::uint8_t seq_of(const FakeTransport::Frame& f) { return f.at(1); }

// Both battery queries share the "battery" gate, so the second waits at the gate: one frame
// written and one pending record.
TEST_F(Road, SameKindCommandsAreWrittenOneAfterTheOther) {
  const auto gen = generation();
  auto first = battery(gen);
  auto second = battery(gen);
  ASSERT_EQ(transport->written().size(), 1u) << "the second battery query waits for the first one's reply";
  EXPECT_EQ(pending_count(), 1u);

  // The reply matches its command only by echoing the sequence byte of the written frame.
  transport->inject_notification(test::battery_reply(seq_of(transport->written()[0]), 40));
  settle();
  ASSERT_TRUE(first->done());
  ASSERT_TRUE(first->result->ok());
  EXPECT_EQ(first->result->value().get<reply::Battery>()->percent, 40);
  ASSERT_EQ(transport->written().size(), 2u) << "written only once the first command ended";
  EXPECT_FALSE(second->done());

  transport->inject_notification(test::battery_reply(seq_of(transport->written()[1]), 41));
  settle();
  ASSERT_TRUE(second->done() && second->result->ok());
  EXPECT_EQ(second->result->value().get<reply::Battery>()->percent, 41);
  EXPECT_EQ(pending_count(), 0u);
}

// The ring acknowledges the user record with the bare 4-byte header, or with a status byte.
TEST_F(Road, UserRecordAcknowledgementWithOrWithoutStatusByteCompletesTheCommand) {
  // The empty tail and the 0x00 status both give ok true, while 0x01 gives ok false. All three
  // still complete the command successfully, because the status is reported inside the reply and
  // not as an error.
  struct Case {
    std::vector<std::uint8_t> tail;  // after the header 00 <seq> 37 23
    bool ok;
  };
  for (const Case& c : {Case{{}, true}, Case{{0x00}, true}, Case{{0x01}, false}}) {
    const auto gen = generation();
    auto call = start(
        core->send_command(cmd::SetGomoreUser{30, 1, 175, 70, 190, 60, 45}, "gomoreUserAck", gen, std::nullopt));
    ASSERT_FALSE(transport->written().empty());
    // The ack echoes the sequence byte of the last frame, since each loop iteration writes a new
    // command.
    std::vector<std::uint8_t> ack = {0x00, seq_of(transport->written().back()), 0x37, 0x23};
    ack.insert(ack.end(), c.tail.begin(), c.tail.end());
    transport->inject_notification(ack);
    settle();
    ASSERT_TRUE(call->done()) << c.tail.size();
    ASSERT_TRUE(call->result->ok()) << c.tail.size();
    const auto* reply = call->result->value().get<reply::GomoreUserAck>();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->ok, c.ok);
  }
}

// The refused write ends the first command at once, which frees the gate so the second writes
// straight away. written() counts the refused frame as well, which gives the total of two.
TEST_F(Road, FailedCommandFreesItsGateForTheNextOfTheSameKind) {
  transport->script(TransportOp::WriteCommand, Outcome::fail(TransportError::plain("write refused")));
  const auto gen = generation();
  auto first = battery(gen);
  auto second = battery(gen);
  ASSERT_TRUE(first->done());
  EXPECT_EQ(first->result->error(), RingError(TransportError::plain("write refused")));
  EXPECT_EQ(transport->written().size(), 2u);
  EXPECT_EQ(pending_count(), 1u) << "only the second command waits; the failed one left no record";
  EXPECT_FALSE(second->done());
}

// Different kinds use different gates, so both frames are written before any reply.
TEST_F(Road, DifferentKindsOverlapAndEachReplyFindsItsOwnCommand) {
  const auto gen = generation();
  auto bat = battery(gen);
  auto ver = version(gen);
  ASSERT_EQ(transport->written().size(), 2u) << "both written before any reply";
  EXPECT_EQ(pending_count(), 2u);
  const auto frames = transport->written();
  // Replies in the other order.
  transport->inject_notification(test::version_reply(seq_of(frames[1]), 0, "2.1"));
  transport->inject_notification(test::battery_reply(seq_of(frames[0]), 77));
  settle();
  ASSERT_TRUE(bat->done() && bat->result->ok());
  ASSERT_TRUE(ver->done() && ver->result->ok());
  EXPECT_EQ(bat->result->value().get<reply::Battery>()->percent, 77);
  EXPECT_EQ(ver->result->value().get<reply::Version>()->text, "2.1");
}

// The default 5000 ms reply timeout is exact: not done at 4999 ms, done at 5000 ms. The timer is
// then gone from the clock.
TEST_F(Road, ReplyTimeoutRemovesTheRecordAndNamesTheKind) {
  auto bat = battery(generation());
  advance_ms(4999);
  EXPECT_FALSE(bat->done());
  advance_ms(1);
  ASSERT_TRUE(bat->done());
  EXPECT_EQ(bat->result->error(), RingError(RingErrorKind::Timeout, "timed out waiting for battery response (5000ms)"));
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(clock.pending(), 0u);
  // A reply after the time-out only raises its events.
  transport->inject_notification(test::battery_reply(seq_of(transport->written()[0]), 12));
  settle();
  EXPECT_EQ(events_of(1).size(), 1u);
}

TEST_F(Road, LateReplyToAnEchoedCommandIsDroppedAndTheCommandEndsByItsTimeout) {
  auto bat = battery(generation());
  const std::uint8_t seq = seq_of(transport->written()[0]);
  // uint8 arithmetic wraps, for example seq 250 gives other 3. The point is a sequence byte that
  // can never equal the pending one.
  const std::uint8_t other = static_cast<std::uint8_t>(seq + 9);
  transport->inject_notification(test::battery_reply(other, 20));
  settle();
  EXPECT_FALSE(bat->done());
  EXPECT_EQ(pending_count(), 1u);
  std::vector<std::string> messages;
  for (auto& r : logs()) messages.push_back(r.entry.message);
  // The mismatch is logged exactly once, and the command keeps waiting.
  EXPECT_EQ(messages, (std::vector<std::string>{"late response dropped: seq=Some(" + std::to_string(other) +
                                                ") kind=battery rx=Some(18)/Some(0) does not match pending expect_seq=Some(" +
                                                std::to_string(seq) + ") (GAP.md 应答帧 byte1 回显)"}));
  // The dropped reply did not restart or shorten the timer; the command still ends at 5000 ms.
  advance_ms(5000);
  ASSERT_TRUE(bat->done());
  EXPECT_EQ(bat->result->error(), RingError(RingErrorKind::Timeout, "timed out waiting for battery response (5000ms)"));
}

// The write timeout also uses the 5000 ms command timeout. When it fires, the hung write is
// cancelled, so hung_count drops to zero and no pending record remains.
TEST_F(Road, WriteTimeoutAbandonsTheWriteAndFreesTheGate) {
  transport->script(TransportOp::WriteCommand, Outcome::hang());
  auto bat = battery(generation());
  EXPECT_EQ(transport->hung_count(TransportOp::WriteCommand), 1u);
  advance_ms(5000);
  ASSERT_TRUE(bat->done());
  EXPECT_EQ(bat->result->error(), RingError(RingErrorKind::Timeout, "timed out writing battery command (5000ms)"));
  EXPECT_EQ(transport->hung_count(TransportOp::WriteCommand), 0u) << "the write was abandoned";
  EXPECT_EQ(pending_count(), 0u);
  // Gate and transport lock are free again.
  auto next = battery(generation());
  EXPECT_EQ(transport->written().size(), 2u);
  // The transport lock taken for the write must be released on the timeout path too, or every
  // later write would block.
  EXPECT_FALSE(core->transport_lock().mutex().is_locked());
  (void)next;
}

// When a reply has been recorded by the time the command looks at its timer's outcome, the reply
// decides the result.
TEST_F(Road, ReplyArrivingAfterTheTimerFiredButBeforeTheRecordWasRemovedWins) {
  auto bat = battery(generation());
  const std::uint8_t seq = seq_of(transport->written()[0]);
  // The reply timer fires (its completion is queued) ...
  clock.advance_ms(5000);
  // ... and the ring's reply is handled before the command looks at the timer's outcome.
  transport->inject_notification(test::battery_reply(seq, 63));
  settle();
  ASSERT_TRUE(bat->done());
  ASSERT_TRUE(bat->result->ok()) << bat->result->error().to_string();
  EXPECT_EQ(bat->result->value().get<reply::Battery>()->percent, 63);
}

// A command timeout of 0 arms no finite timer, so even advancing the clock to kNever ends nothing.
// Only a link loss ends the command, with Cancelled.
TEST_F(Road, ZeroCommandTimeoutWaitsUntilTheLinkIsLost) {
  ClientConfig config;
  config.command_timeout_ms = 0;
  make_core(config);
  mark_connected();
  auto bat = battery(generation());
  EXPECT_EQ(clock.pending_finite(), 0u) << "no timer can fire";
  clock.advance(async::Clock::kNever);
  settle();
  EXPECT_FALSE(bat->done());
  transport->inject_link_loss(std::nullopt);
  settle();
  ASSERT_TRUE(bat->done());
  EXPECT_EQ(bat->result->error(), RingError(RingErrorKind::Cancelled, "connection lost"));
}

// A link loss moves the generation on. Both send_command and write_frame then refuse the old
// generation with the same Cancelled text, and nothing reaches the transport.
TEST_F(Road, StaleGenerationIsRefusedBeforeAnythingIsWritten) {
  const auto old = generation();
  transport->inject_link_loss(std::nullopt);  // the link generation moves on
  settle();
  auto bat = battery(old);
  ASSERT_TRUE(bat->done());
  EXPECT_EQ(bat->result->error(),
            RingError(RingErrorKind::Cancelled, "the link was replaced before this command could be sent"));
  EXPECT_TRUE(transport->written().empty());
  auto frame = start(core->write_frame({0x00, 0x01, 0x12, 0x00}, old));
  EXPECT_EQ(frame->result->error(),
            RingError(RingErrorKind::Cancelled, "the link was replaced before this command could be sent"));
}

// Connect is held hanging to show that waiting commands are discarded when the attempt starts, not
// when it finishes.
TEST_F(Road, NewConnectAttemptDiscardsWaitingCommands) {
  auto bat = battery(generation());
  transport->script(TransportOp::Connect, Outcome::hang());
  auto conn = start(core->connect("ring"));
  ASSERT_TRUE(bat->done());
  EXPECT_EQ(bat->result->error(),
            RingError(RingErrorKind::Cancelled, "a new connect attempt discarded this pending command"));
  EXPECT_EQ(pending_count(), 0u);
  transport->release_hung(TransportOp::Connect);
  settle();
  ASSERT_TRUE(conn->done() && conn->result->ok());
}

// The first battery is written and waits for its reply, while the second waits at the gate.
TEST_F(Road, CancellingACommandLeavesNoRecordAndAFreeGate) {
  auto waiting_reply = battery(generation());
  auto waiting_gate = battery(generation());
  ASSERT_EQ(pending_count(), 1u);
  // Abandon the one waiting at the gate, then the one waiting for its reply.
  waiting_gate->probe->abort();
  settle();
  EXPECT_TRUE(waiting_gate->probe->done);
  waiting_reply->probe->abort();
  settle();
  EXPECT_TRUE(waiting_reply->probe->done);
  // Aborting at either stage leaves no record, no timer and an unlocked gate.
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_FALSE(core->command_gate("battery")->is_locked());
  auto next = battery(generation());
  // The two frames are the first command's and next's.
  EXPECT_EQ(transport->written().size(), 2u) << "the abandoned second command never wrote; the next one does";
  EXPECT_EQ(pending_count(), 1u);
  (void)next;
}

// The echo responder answers every write, so the handshake and both commands complete without
// injected replies.
TEST_F(Road, HandshakeRunsOnceForTwoCommandsAndAgainOnANewLink) {
  transport->set_auto_responder(FakeTransport::echo_responder({0x32}));
  auto body = [](std::shared_ptr<RingClientCore> c) -> asio::awaitable<RingResult<ParsedResponse>> {
    RING_CO_TRY(gen, co_await c->app_connect_handshake());
    co_return co_await c->send_command(cmd::QueryBattery{0}, "battery", *gen, 0);
  };
  auto a = start(body(core));
  auto b = start(body(core));
  ASSERT_TRUE(a->done() && a->result->ok());
  ASSERT_TRUE(b->done() && b->result->ok());
  // Two concurrent handshake calls share one handshake frame, and each command still writes its
  // own 0x12 frame.
  EXPECT_EQ(written_with(0xA0).size(), 1u);
  EXPECT_EQ(written_with(0x12).size(), 2u);

  auto conn = start(core->connect("ring"));
  ASSERT_TRUE(conn->done() && conn->result->ok());
  auto c = start(body(core));
  ASSERT_TRUE(c->done() && c->result->ok());
  EXPECT_EQ(written_with(0xA0).size(), 2u) << "a new link runs the handshake again";
}

TEST_F(Road, HandshakeAcceptsALongSystemControlReply) {
  // The responder answers only frames whose third byte is 0xA0, with a 64-byte frame that echoes
  // the sequence byte and leaves every byte after the fourth at zero.
  transport->set_auto_responder([](std::span<const std::uint8_t> w) {
    std::vector<FakeTransport::Frame> out;
    if (w.size() >= 4 && w[2] == 0xA0) {
      FakeTransport::Frame f(64, 0);
      f[1] = w[1];
      f[2] = 0xA0;
      f[3] = 0x01;
      out.push_back(f);
    }
    return out;
  });
  auto gen = start(core->app_connect_handshake());
  ASSERT_TRUE(gen->done());
  ASSERT_TRUE(gen->result->ok()) << gen->result->error().to_string();
  // A successful handshake returns the current link generation and sets app_connected.
  EXPECT_EQ(gen->result->value(), generation());
  ClientStateGuard g = core->state()->lock();
  EXPECT_TRUE(g->app_connected);
  g.release();
}

// An active download claim makes the handshake fail with StateConflict before anything is written.
TEST_F(Road, HandshakeRefusedWhileADownloadRuns) {
  auto claimed = download::begin_download(core->state(), context, LowerDownloadMode::SingleFile, 0);
  ASSERT_TRUE(claimed.ok());
  auto gen = start(core->app_connect_handshake());
  ASSERT_TRUE(gen->done());
  EXPECT_EQ(gen->result->error(),
            RingError(RingErrorKind::StateConflict,
                      "cannot run the APP_CONNECT handshake while a download is already in progress"));
  EXPECT_TRUE(transport->written().empty());
}

TEST_F(Road, SetHidChecksItsBytesThenWritesTheConfiguredNameAndSize) {
  struct Case {
    std::uint8_t touch, gesture, system;
    const char* error;
  };
  // A 0xFF in either touch or gesture is refused with the same text, and so is any system above 3.
  // Every case fails before writing.
  const Case cases[] = {
      {0x04, 0xFF, 0, "SET_HID 0xFF is not close; vendor switch falls through to 0. Use 0x00. Migration: setHid(0x04, 0x00)"},
      {0xFF, 0x00, 0, "SET_HID 0xFF is not close; vendor switch falls through to 0. Use 0x00. Migration: setHid(0x04, 0x00)"},
      {0x04, 0x00, 4, "SET_HID system must be 0 (Android), 1 (iOS), 2 (HarmonyOS), or 3 (Windows); got 4"},
      {0x04, 0x00, 255, "SET_HID system must be 0 (Android), 1 (iOS), 2 (HarmonyOS), or 3 (Windows); got 255"},
  };
  for (const Case& c : cases) {
    auto r = start(core->set_hid(c.touch, c.gesture, c.system, generation()));
    ASSERT_TRUE(r->done());
    EXPECT_EQ(r->result->error(), RingError(RingErrorKind::InvalidArgument, c.error));
  }
  EXPECT_TRUE(transport->written().empty());

  ClientConfig config;
  config.hid_device_name = "desk";
  config.hid_width = 1920;
  config.hid_height = 1080;
  // A fresh core with a custom name and size; the earlier refusals left nothing behind to count.
  make_core(config);
  auto ok = start(core->set_hid(0x04, 0x00, 3, generation()));
  ASSERT_TRUE(ok->done() && ok->result->ok());
  ASSERT_EQ(transport->written().size(), 1u);
  const auto f = transport->written()[0];
  const std::string frame_text(f.begin(), f.end());
  EXPECT_NE(frame_text.find("desk"), std::string::npos);
  // Height then width, 16-bit little-endian, at the end of the frame.
  ASSERT_GE(f.size(), 4u);
  // Example: 1080 = 0x0438, so the fourth-from-last byte is 0x38 and the next is 0x04.
  EXPECT_EQ(f[f.size() - 4] | (f[f.size() - 3] << 8), 1080);
  EXPECT_EQ(f[f.size() - 2] | (f[f.size() - 1] << 8), 1920);
  EXPECT_EQ(pending_count(), 0u) << "no reply is awaited";
}

TEST_F(Road, StopRecordingStreamClearsOnlyItsOwnMarker) {
  struct Case {
    std::optional<std::uint64_t> stream;
    std::uint64_t marker_before, marker_after;
  };
  // The stored marker is cleared only when the stream equals it. Stream 7 against marker 8 keeps
  // 8, stream 8 against marker 8 clears to 0, no stream keeps 8, and 0 against 0 stays 0.
  const Case cases[] = {{7, 8, 8}, {8, 8, 0}, {std::nullopt, 8, 8}, {0, 0, 0}};
  for (const Case& c : cases) {
    core->recording_marker()->store(c.marker_before);
    auto r = start(commands::stop_recording_stream(core, generation(), c.stream));
    ASSERT_TRUE(r->done() && r->result->ok());
    EXPECT_EQ(core->recording_marker()->load(), c.marker_after);
  }
  ASSERT_EQ(transport->written().size(), 4u);
  // Every case writes the same five-byte frame; only the sequence byte differs.
  for (const auto& f : transport->written()) EXPECT_EQ(f, (FakeTransport::Frame{0x00, f[1], 0x71, 0x01, 0x00}));

  // A failed write leaves the marker alone.
  transport->script(TransportOp::WriteCommand, Outcome::fail(TransportError::plain("gone")));
  core->recording_marker()->store(9);
  auto failed = start(commands::stop_recording_stream(core, generation(), 9));
  EXPECT_FALSE(failed->result->ok());
  EXPECT_EQ(core->recording_marker()->load(), 9u);
}

// The responder acknowledges only the handshake. The request still succeeds, so it does not wait
// for a reply to its 0x36 frame.
TEST_F(Road, FileListRequestRunsTheHandshakeThenWritesTheRequest) {
  transport->set_auto_responder([](std::span<const std::uint8_t> w) {
    std::vector<FakeTransport::Frame> out;
    if (w.size() >= 4 && w[2] == 0xA0) out.push_back(test::app_ack_reply(w[1]));
    return out;
  });
  auto r = start(file_list::request(core));
  ASSERT_TRUE(r->done() && r->result->ok());
  const auto frames = transport->written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][2], 0xA0);
  EXPECT_EQ(frames[1], (FakeTransport::Frame{0x00, frames[1][1], 0x36, 0x10}));
}

// write_frame has its own timeout text, distinct from send_command's "writing <kind> command".
TEST_F(Road, WriteFrameTimesOutWithItsOwnText) {
  transport->script(TransportOp::WriteCommand, Outcome::hang());
  auto r = start(core->write_frame({0x00, 0x05, 0x12, 0x00}, generation()));
  advance_ms(5000);
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(), RingError(RingErrorKind::Timeout, "timed out trying to write a command frame (5000ms)"));
}

// With debug on, each written frame gives one log record carrying its length and hex bytes.
TEST_F(Road, WrittenFramesAreLoggedWhenDebugIsOn) {
  ClientConfig config;
  config.debug = true;
  make_core(config);
  auto r = start(core->write_frame({0x00, 0x05, 0x12, 0x00}, generation()));
  ASSERT_TRUE(r->done() && r->result->ok());
  auto records = logs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entry.message, "event=tx Uint8Array(length=4, hex=00051200)");
}

// end_scan changes the state only from Scanning. From Connected it succeeds and leaves the state
// alone.
TEST_F(Road, EndScanReturnsAScanningSessionToIdleAndLeavesOthersAlone) {
  {
    ClientStateGuard g = core->state()->lock();
    g->set_connection_state(ConnectionState::Scanning);
    g.release();
  }
  auto r = start(core->end_scan());
  ASSERT_TRUE(r->done() && r->result->ok());
  EXPECT_EQ(core->state()->lock()->state, ConnectionState::Idle);

  mark_connected();
  r = start(core->end_scan());
  ASSERT_TRUE(r->result->ok());
  EXPECT_EQ(core->state()->lock()->state, ConnectionState::Connected);

  {
    ClientStateGuard g = core->state()->lock();
    g->set_connection_state(ConnectionState::Scanning);
    g.release();
  }
  // A stop-scan failure is returned as a transport error, and the state stays Scanning.
  transport->script(TransportOp::StopScan, Outcome::fail(TransportError::plain("adapter off")));
  r = start(core->end_scan());
  EXPECT_EQ(r->result->error(), RingError(TransportError::plain("adapter off")));
  EXPECT_EQ(core->state()->lock()->state, ConnectionState::Scanning);
}

// The events are cleared first, so the only event counted is the one disconnect raises.
TEST_F(Road, DisconnectEndsWaitersDeliversQueuedEventsAndClosesTheStream) {
  mark_connected();
  auto bat = battery(generation());
  events->clear();
  auto r = start(core->disconnect());
  ASSERT_TRUE(r->done() && r->result->ok());
  ASSERT_TRUE(bat->done());
  EXPECT_EQ(bat->result->error(), RingError(RingErrorKind::Cancelled, "connection lost"));
  EXPECT_EQ(transport->call_count(TransportOp::Close), 1u);
  // Exactly one event: a state change of id 0 to Disconnected.
  ASSERT_EQ(events->ids(), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(std::get<events::StateChange>(events->events()[0]).state, ConnectionState::Disconnected);
  // Nothing is delivered any more.
  transport->inject_notification(test::battery_reply(1, 50));
  settle();
  // After disconnect, notifications are no longer turned into events.
  EXPECT_EQ(events->size(), 1u);
}

TEST_F(Road, DisconnectGivesTheCloseFailure) {
  transport->script(TransportOp::Close, Outcome::fail(TransportError::plain("close failed")));
  core->recording_marker()->store(5);
  auto r = start(core->disconnect());
  ASSERT_TRUE(r->done());
  EXPECT_EQ(r->result->error(), RingError(TransportError::plain("close failed")));
  // Closing failed, so the recording marker is kept at 5.
  EXPECT_EQ(core->recording_marker()->load(), 5u) << "the marker is kept when closing failed";
}

TEST_F(Road, DisconnectFromAListenerOnTheDeliveringThreadDoesNotWaitForItself) {
  // A listener that shuts the core down on its own (delivering) thread, running the shut-down to
  // its end on a private io_context.
  std::optional<RingResult<void>> inner;
  std::weak_ptr<RingClientCore> weak = core;
  core->state()->push_handle(std::make_shared<const EventListener>([&inner, weak](ClientEvent e) {
    // Only the first battery event acts; inner guards against a second shut-down if another
    // battery event is delivered.
    if (!std::holds_alternative<events::Battery>(e) || inner) return;
    asio::io_context local;
    auto store = [](std::shared_ptr<RingClientCore> c, std::optional<RingResult<void>>* out) -> asio::awaitable<void> {
      out->emplace(co_await c->disconnect());
    };
    asio::co_spawn(local, store(weak.lock(), &inner), asio::detached);
    local.run();
  }));
  transport->inject_notification(test::battery_reply(1, 50));
  // inner is set once inject_notification returns, so disconnect completes inside the listener
  // call that is delivering, without waiting on that delivery.
  ASSERT_TRUE(inner.has_value()) << "the shut-down returned inside the listener";
  EXPECT_TRUE(inner->ok());
}

TEST(RoadConstruction, ZeroAudioBufferIsRefusedAndInstallsNothing) {
  asio::io_context ctx;
  test::ManualClock clock;
  auto transport = std::make_shared<FakeTransport>(&clock);
  auto context = std::make_shared<test::ScriptedContextSource>(ctx.get_executor(), clock);
  ClientConfig config;
  config.audio_max_buffered = 0;
  // The invalid config is refused before any listener is attached to the transport, so a failed
  // create leaves the transport untouched.
  auto made = RingClientCore::create(transport, config, context);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), RingError(RingErrorKind::InvalidArgument, "maxBuffered must be a positive integer, got 0"));
  EXPECT_FALSE(transport->has_notify_listener());
  EXPECT_FALSE(transport->has_disconnect_listener());
  EXPECT_FALSE(transport->has_reconnecting_listener());

  // 1 is the smallest accepted buffer size, and this create attaches all three listeners.
  config.audio_max_buffered = 1;
  ASSERT_TRUE(RingClientCore::create(transport, config, context).ok());
  EXPECT_TRUE(transport->has_notify_listener());
  EXPECT_TRUE(transport->has_disconnect_listener());
  EXPECT_TRUE(transport->has_reconnecting_listener());
}

TEST(RoadConstruction, DefaultsAreThoseOfARingClientWithoutOptions) {
  const ClientConfig c;
  EXPECT_EQ(c.connect_timeout_ms, 10000u);
  EXPECT_EQ(c.connect_retry_backoff_ms, 1000u);
  EXPECT_EQ(c.command_timeout_ms, 5000u);
  EXPECT_EQ(c.download_idle_release_ms, 10000u);
  EXPECT_EQ(c.connect_max_attempts, 3u);
  EXPECT_EQ(c.hid_device_name, "desktop");
  EXPECT_FALSE(c.debug);
  EXPECT_FALSE(c.audio_max_buffered.has_value());
}

// Starting from Disconnected, a reconnecting notice raises a state change (id 0) to Connected. A
// second notice raises nothing, and giving up raises id 17 with the reason text.
TEST_F(Road, ReconnectListenersMoveTheStateAndReportGivingUp) {
  {
    ClientStateGuard g = core->state()->lock();
    g->set_connection_state(ConnectionState::Disconnected);
    g.release();
  }
  events->clear();
  transport->inject_reconnecting();
  transport->inject_reconnecting();  // already connected: nothing more
  transport->inject_reconnect_gave_up("tried 5 times");
  ASSERT_EQ(events->ids(), (std::vector<std::uint8_t>{0, 17}));
  EXPECT_EQ(std::get<events::StateChange>(events->events()[0]).state, ConnectionState::Connected);
  EXPECT_EQ(std::get<events::ReconnectGaveUp>(events->events()[1]).reason, "tried 5 times");
}

TEST_F(Road, ReplyCheckOperationsGiveTheCheckedReply) {
  // The responder answers only frames whose third byte is 0xB1, with status byte 0x01, which
  // expect_wifi_ack reports as true.
  transport->set_auto_responder([](std::span<const std::uint8_t> w) {
    std::vector<FakeTransport::Frame> out;
    if (w.size() >= 3 && w[2] == 0xB1) out.push_back({0x00, w[1], 0xB1, 0x01});
    return out;
  });
  auto wifi = start(commands::expect_wifi_ack(core, cmd::OpenWifi{}));
  ASSERT_TRUE(wifi->done());
  ASSERT_TRUE(wifi->result->ok()) << wifi->result->error().to_string();
  EXPECT_TRUE(wifi->result->value());
}

}  // namespace
}  // namespace ring
