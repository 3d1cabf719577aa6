// RingClient's recording bodies over FakeTransport on a manual clock: the frames of
// startRecording and their order, a start cut short by a failed write, pause and resume under the
// recording lock, the stop-stream compensation, the stereo check of stopRecording with its one
// `error` event, setLocalRecording's frame and answer, and the audio-overflow latch.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "napi/tests/fixture.h"
#include "ring-core/tests/client/core_fixture.h"
#include "ringlink/src/native_api/client/recording_methods.h"
#include "ringlink/tests/client_fixture.h"

namespace ring::recording_methods_test {

using namespace recording;  // NOLINT: the bodies under test
using test::FakeTransport;
using test::Outcome;
using test::TransportOp;
using RecFrame = std::vector<std::uint8_t>;

// This fixed clock value is set in SetUp and must appear as the 8-byte little-endian time field of
// kAppConnect.
constexpr std::uint64_t kRecNow = 1700000000123;
// The local UTC offset the scripted frame context gives, in hours (set in SetUp).
constexpr std::uint8_t kRecZoneHours = 0x03;

// The frame without its sequence byte.
RecFrame rec_unsequenced(RecFrame f) {
  // Byte index 1 is the sequence byte, so removing it lets expected frames match whatever number
  // the client assigned. For example, {00,05,71,01,01} becomes {00,71,01,01}. Frames shorter than
  // two bytes are returned unchanged.
  if (f.size() >= 2) f.erase(f.begin() + 1);
  return f;
}
// A live audio frame: 00 n 71 type length(16) seq(32) payload.
RecFrame audio_frame(std::uint8_t type, std::uint32_t seq, RecFrame payload) {
  // The length goes low byte first. For example, type 0x09, seq 2 and payload {12,34,56} give 00
  // 05 71 09 03 00 02 00 00 00 12 34 56. The 0x05 fills the sequence slot.
  RecFrame f{0x00, 0x05, 0x71, type, static_cast<std::uint8_t>(payload.size()),
             static_cast<std::uint8_t>(payload.size() >> 8)};
  RecFrame s = test::le_bytes(seq, 4);
  f.insert(f.end(), s.begin(), s.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Expected frames are stored without their sequence byte, so each starts 00 then the command byte.
// APP_CONNECT carries the clock, the zone-hours byte with a zero byte, and four zero bytes. Its
// zone byte 0x03 matches the 3 * 60 = 180 minute offset set in SetUp.
const RecFrame kAppConnect = test::joined({{0x00, 0xA0, 0x01}, test::le_bytes(kRecNow, 8), {kRecZoneHours, 0x00}, test::le_bytes(0, 4)});
// Stream on and stream off share subcommand 01 and differ only in the last byte, 01 or 00.
// stops_written looks for the 00 form.
const RecFrame kStreamMode = {0x00, 0x71, 0x02, 0x01};
const RecFrame kStreamPrepare = {0x00, 0x71, 0x03};
const RecFrame kStreamOn = {0x00, 0x71, 0x01, 0x01};
const RecFrame kStreamOff = {0x00, 0x71, 0x01, 0x00};

class RecordingMethodsTest : public test::ClientBodyTest {
 protected:
  // The clock and offset are set before the client is created. Connecting must finish
  // synchronously and open exactly one fake link. The recorder is attached to the core's state to
  // capture its events. written_base skips the frames written while connecting, so written() sees
  // only frames from the bodies under test.
  void SetUp() override {
    FakeNapiTest::SetUp();
    context->set_now(kRecNow);
    context->set_utc_offset_minutes(kRecZoneHours * 60);
    client = std::make_shared<NativeRingClientApi>(NativeRingClientOptions{}, nullptr, platform());
    auto connected = start(connect_body(client, std::tuple<std::string>(test::kRingId)));
    ASSERT_TRUE(connected->done() && connected->result->ok());
    ASSERT_EQ(links.size(), 1u);
    link = links[0];
    core = client->session->get();
    recorder = std::make_unique<test::EventRecorder>(core->state());
    core->state()->push_handle(recorder->listener());
    written_base = link->written().size();
  }
  // The raw link pointer is cleared before the core that owns it is released, and the test's
  // references are dropped before the base TearDown runs.
  void TearDown() override {
    link = nullptr;  // goes with its core
    core.reset();
    client.reset();
    ClientBodyTest::TearDown();
  }

  // The ring answers the local-recording frame with `local_ack`; nothing else is answered.
  ClientPlatform platform() {
    // A write whose bytes 2 and 3 are 71 05 gets a reply echoing the request's sequence byte w[1],
    // followed by local_ack. Every other write gets no reply.
    return fake_link_platform([this](std::span<const std::uint8_t> w) -> std::vector<FakeTransport::Frame> {
      if (w.size() >= 4 && w[2] == 0x71 && w[3] == 0x05) return {{0x00, w[1], 0x71, 0x05, local_ack}};
      return {};
    });
  }

  static void expect_error(const std::optional<CodedError>& error, std::string_view code, std::string_view message) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->message, message);
  }

  // The frames written since the client connected, without their sequence bytes.
  std::vector<RecFrame> written() {
    std::vector<RecFrame> all = link->written();
    std::vector<RecFrame> out;
    for (std::size_t i = written_base; i < all.size(); ++i) out.push_back(rec_unsequenced(all[i]));
    return out;
  }
  // Counts stream-off frames since written_base. The overflow test uses the count to see whether
  // the client wrote a stop of its own.
  std::size_t stops_written() {
    std::size_t n = 0;
    for (const RecFrame& f : written()) n += f == kStreamOff ? 1 : 0;
    return n;
  }
  std::vector<std::string> error_texts() {
    std::vector<std::string> out;
    for (const auto& e : recorder->events()) {
      if (const auto* error = std::get_if<events::Error>(&e)) out.push_back(error->message);
    }
    return out;
  }
  std::size_t audio_events() {
    std::size_t n = 0;
    for (const auto& e : recorder->events()) n += std::holds_alternative<events::Audio>(e) ? 1 : 0;
    return n;
  }
  std::uint64_t recording_stream() {
    // The stream counter is read under the state lock, and the guard is released before returning.
    ClientStateGuard g = core->state()->lock();
    const std::uint64_t stream = g->audio.recording_stream;
    g.release();
    return stream;
  }
  // settle runs the notification's processing to completion, so events and state can be checked
  // right after.
  void inject(RecFrame frame) {
    link->inject_notification(std::move(frame));
    settle();
  }
  // A stereo frame of three ADPCM bytes: left gets four samples, right two; two pairs go out.
  void inject_unpaired_stereo() { inject(audio_frame(0x09, 0, {0x12, 0x34, 0x56})); }
  // Each text scripts one failing WriteCommand outcome. Scripted outcomes are consumed in order by
  // the following writes.
  void fail_writes(std::initializer_list<const char*> texts) {
    for (const char* t : texts) link->script(TransportOp::WriteCommand, Outcome::fail(TransportError::plain(t)));
  }

  FakeTransport* link = nullptr;  // owned by the core
  // The byte the scripted ring answers setLocalRecording with. Each setLocalRecording case sets it
  // before calling.
  std::uint8_t local_ack = 0x01;
  std::size_t written_base = 0;
  std::unique_ptr<test::EventRecorder> recorder;
  std::shared_ptr<NativeRingClientApi> client;
  std::shared_ptr<RingClientCore> core;
};

// Left ends with 2 samples and right with 0, after the complete pairs have gone out.
constexpr const char* kUnpairedText =
    "recording stopped with an incomplete stereo stream: ADPCM stereo stream ended with unpaired channel samples: "
    "left=2, right=0";

// ---- startRecording -----------------------------------------------------------------------------

TEST_F(RecordingMethodsTest, StartWritesItsFourFramesInOrderAndRegistersANewStream) {
  // Setting the overflow latch beforehand shows that a start clears it. The stream counter and the
  // core's marker both advance by exactly one.
  client->audio_overflow->store(true);
  const std::uint64_t before = recording_stream();
  EXPECT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  EXPECT_EQ(written(), (std::vector<RecFrame>{kAppConnect, kStreamMode, kStreamPrepare, kStreamOn}));
  EXPECT_EQ(recording_stream(), before + 1);
  EXPECT_EQ(core->recording_marker()->load(), before + 1);
  EXPECT_FALSE(client->audio_overflow->load());

  // A second start is a new stream again.
  EXPECT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  // Each start writes its four frames again and advances the marker by one more, giving before + 2
  // and eight frames in all.
  EXPECT_EQ(core->recording_marker()->load(), before + 2);
  EXPECT_EQ(written().size(), 8u);
}

// The first write is scripted to succeed and the second to fail, so APP_CONNECT passes and stream
// mode fails. The start returns the transport error, but the marker it already advanced stays,
// equal to the stream counter.
TEST_F(RecordingMethodsTest, AFailedWriteEndsTheStartAndLeavesTheNewStreamRegistered) {
  link->script(TransportOp::WriteCommand, Outcome::ok());
  fail_writes({"write refused"});
  const std::uint64_t before = core->recording_marker()->load();
  expect_error(failure_of(start_recording_body(client, {})), "ERR_RING_TRANSPORT", "write refused");
  // The APP_CONNECT request went out, stream mode was tried; prepare and stream on never were.
  EXPECT_EQ(written(), (std::vector<RecFrame>{kAppConnect, kStreamMode}));
  EXPECT_NE(core->recording_marker()->load(), before);
  EXPECT_EQ(core->recording_marker()->load(), recording_stream());
}

// written_base is reset after close, so close's own frames are not counted. Each body then fails
// with ERR_RING_CANCELLED before any write.
TEST_F(RecordingMethodsTest, ClosedClientRefusesEveryRecordingMethodWithoutWriting) {
  auto closed = start(close_body(client, {}));
  ASSERT_TRUE(closed->done());
  written_base = link->written().size();
  expect_error(failure_of(start_recording_body(client, {})), "ERR_RING_CANCELLED", "RingClient is closed");
  expect_error(failure_of(pause_recording_body(client, {})), "ERR_RING_CANCELLED", "RingClient is closed");
  expect_error(failure_of(resume_recording_body(client, {})), "ERR_RING_CANCELLED", "RingClient is closed");
  expect_error(failure_of(stop_recording_body(client, {})), "ERR_RING_CANCELLED", "RingClient is closed");
  expect_error(failure_of(set_local_recording_body(client, {true, 1, 2})), "ERR_RING_CANCELLED",
               "RingClient is closed");
  EXPECT_TRUE(written().empty());
}

// ---- pauseRecording and resumeRecording ----------------------------------------------------------

TEST_F(RecordingMethodsTest, PauseAndResumeSwitchTheStreamAndLeaveTheSessionAlone) {
  // Pause writes only stream off and resume writes only stream on. Neither starts a new stream or
  // moves the marker, even when the pause's write fails.
  ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  const std::uint64_t stream = recording_stream();
  const std::uint64_t marker = core->recording_marker()->load();
  written_base = link->written().size();
  EXPECT_EQ(failure_of(pause_recording_body(client, {})), std::nullopt);
  EXPECT_EQ(failure_of(resume_recording_body(client, {})), std::nullopt);
  EXPECT_EQ(written(), (std::vector<RecFrame>{kStreamOff, kStreamOn}));
  EXPECT_EQ(recording_stream(), stream);
  EXPECT_EQ(core->recording_marker()->load(), marker);

  fail_writes({"paused write refused"});
  expect_error(failure_of(pause_recording_body(client, {})), "ERR_RING_TRANSPORT", "paused write refused");
  EXPECT_EQ(core->recording_marker()->load(), marker);
}

// The hung first write holds the recording lock. The pause started meanwhile neither writes nor
// finishes until the hang is released, and its stream-off lands after all four start frames.
TEST_F(RecordingMethodsTest, RecordingFramesOfTwoCallsNeverInterleave) {
  // The start's first write hangs: a pause called meanwhile waits for the recording lock.
  link->script(TransportOp::WriteCommand, Outcome::hang());
  auto starting = start(start_recording_body(client, {}));
  auto pausing = start(pause_recording_body(client, {}));
  EXPECT_FALSE(starting->done());
  EXPECT_FALSE(pausing->done());
  EXPECT_EQ(written(), (std::vector<RecFrame>{kAppConnect}));
  ASSERT_TRUE(link->release_hung(TransportOp::WriteCommand));
  settle();
  ASSERT_TRUE(starting->done() && pausing->done());
  EXPECT_TRUE(starting->result->ok());
  EXPECT_TRUE(pausing->result->ok());
  EXPECT_EQ(written(), (std::vector<RecFrame>{kAppConnect, kStreamMode, kStreamPrepare, kStreamOn, kStreamOff}));
}

// ---- stopRecording ------------------------------------------------------------------------------

TEST_F(RecordingMethodsTest, StopWritesStreamOffAndForgetsTheRecording) {
  // Without a start: an open stream with nothing waiting.
  EXPECT_EQ(failure_of(stop_recording_body(client, {})), std::nullopt);
  // A mono frame is delivered at once as one audio event.
  ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  inject(audio_frame(0x01, 0, {0x12, 0x34}));  // mono
  EXPECT_EQ(audio_events(), 1u);
  written_base = link->written().size();
  EXPECT_EQ(failure_of(stop_recording_body(client, {})), std::nullopt);
  EXPECT_EQ(written(), (std::vector<RecFrame>{kStreamOff}));
  // A successful stop resets the marker to 0.
  EXPECT_EQ(core->recording_marker()->load(), 0u);
  // Closed cleanly: stopping again succeeds; a late frame is dropped with one notice.
  EXPECT_EQ(failure_of(stop_recording_body(client, {})), std::nullopt);
  // Two late frames after finalisation give no audio events and only one error event between them.
  inject(audio_frame(0x01, 1, {0x12, 0x34}));
  inject(audio_frame(0x01, 2, {0x12, 0x34}));
  EXPECT_EQ(audio_events(), 1u);
  EXPECT_EQ(error_texts(), (std::vector<std::string>{"audio frame arrived after the recording stream was finalized; "
                                                     "it is dropped and not counted in that recording"}));
}

// A failed stream-off write is retried once, so two stream-off frames go out in every case. If the
// retry succeeds, the stop still fails with the first error and the marker is cleared. If both
// fail, the messages are joined with "; stop-stream compensation failed: " and the marker is kept.
// Classified errors carry their kind name as a prefix.
TEST_F(RecordingMethodsTest, AFailedStopFrameIsWrittenOnceMore) {
  struct Case {
    const char* name;
    std::vector<TransportError> failures;  // of the first writes
    const char* message;
    bool marker_cleared;
  };
  const Case cases[] = {
      {"second write succeeds", {TransportError::plain("link busy")}, "link busy", true},
      {"both fail",
       {TransportError::plain("link busy"), TransportError::plain("link gone")},
       "link busy; stop-stream compensation failed: link gone",
       false},
      {"classified failures",
       {TransportError::of(TransportErrorKind::GattTransient, "busy"),
        TransportError::of(TransportErrorKind::SessionInvalid, "gone")},
       "GattTransient: busy; stop-stream compensation failed: SessionInvalid: gone",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
    const std::uint64_t marker = core->recording_marker()->load();
    // Channels left unpaired: a failed stop makes no stereo check (no event, no stored text).
    inject_unpaired_stereo();
    // Clearing the recorder here means only the stop's events are checked, not the audio from the
    // injected frame.
    recorder->clear();
    written_base = link->written().size();
    // One failing outcome is scripted per entry. With a single entry the retry write is unscripted
    // and succeeds.
    for (const TransportError& e : c.failures) link->script(TransportOp::WriteCommand, Outcome::fail(e));
    expect_error(failure_of(stop_recording_body(client, {})), "ERR_RING_TRANSPORT", c.message);
    EXPECT_EQ(written(), (std::vector<RecFrame>{kStreamOff, kStreamOff}));
    EXPECT_EQ(core->recording_marker()->load(), c.marker_cleared ? 0u : marker);
    EXPECT_TRUE(error_texts().empty());
    // The next stop that gets through makes the check.
    expect_error(failure_of(stop_recording_body(client, {})), "ERR_RING_DATA_INTEGRITY", kUnpairedText);
  }
}

// stop_compensation_error keeps the first error's kind and appends the compensation error's text.
// For example, an 8-bit field given 300 stays InvalidArgument, although the second error is a
// transport one.
TEST_F(RecordingMethodsTest, CompensationErrorsKeepTheFirstErrorsKind) {
  const RingError argument = CommandArgError::value_out_of_range(300, 8);
  const RingError transport = TransportError::plain("link gone");
  const RingError timeout(RingErrorKind::Timeout, "too slow");
  struct Case {
    RingError first;
    RingErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {argument, RingErrorKind::InvalidArgument,
       "value 300 does not fit in a 8-bit command field; stop-stream compensation failed: link gone"},
      {transport, RingErrorKind::Transport, "link gone; stop-stream compensation failed: link gone"},
      {timeout, RingErrorKind::Timeout, "too slow; stop-stream compensation failed: link gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RingError joined = stop_compensation_error(c.first, transport);
    EXPECT_EQ(joined.kind(), c.kind);
    EXPECT_EQ(joined.to_string(), c.text);
  }
}

// Three stereo ADPCM bytes yield two complete pairs as one audio event and leave two left samples
// unpaired. The stop then fails with ERR_RING_DATA_INTEGRITY, emits one error event and resets the
// stream. Later stops keep failing with the same text but emit no further event. Only a new start
// clears the condition.
TEST_F(RecordingMethodsTest, UnpairedStereoFailsEveryStopWithOneEventUntilTheNextStart) {
  ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  inject_unpaired_stereo();
  ASSERT_EQ(audio_events(), 1u);  // the two complete pairs
  const std::uint64_t stream = recording_stream();

  expect_error(failure_of(stop_recording_body(client, {})), "ERR_RING_DATA_INTEGRITY", kUnpairedText);
  EXPECT_EQ(error_texts(), (std::vector<std::string>{kUnpairedText}));
  EXPECT_EQ(recording_stream(), stream + 1);  // the stream was reset
  // The stream stays finalised: a late frame is dropped.
  inject_unpaired_stereo();
  EXPECT_EQ(audio_events(), 1u);

  // Clearing the recorder shows that the repeated failure emits no second error event.
  recorder->clear();
  expect_error(failure_of(stop_recording_body(client, {})), "ERR_RING_DATA_INTEGRITY", kUnpairedText);
  EXPECT_TRUE(error_texts().empty());

  // A fresh start begins a clean stream, so the following stop succeeds with no error event.
  ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  EXPECT_EQ(failure_of(stop_recording_body(client, {})), std::nullopt);
  EXPECT_TRUE(error_texts().empty());
}

// A stop before the buffer overflows: the frames held behind a missing one come out with the
// gap's report before the stop resolves; a frame after the stop is still dropped with one error.
TEST_F(RecordingMethodsTest, StopReleasesTheFramesHeldBehindAGapBeforeItFinalisesTheStream) {
  struct Case {
    const char* name;
    RecFrame stereo_tail;  // a held stereo frame after the gap (none: mono)
    std::optional<const char*> failure;
  };
  const Case cases[] = {
      {"mono", {}, std::nullopt},
      // Left, right, left: the released run leaves two left samples unpaired.
      {"stereo ending unpaired", {0x12, 0x34, 0x56}, kUnpairedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
    recorder->clear();
    const bool stereo = !c.stereo_tail.empty();
    // An empty stereo_tail selects mono type 0x01; otherwise stereo type 0x09 is used.
    const std::uint8_t type = stereo ? 0x09 : 0x01;
    // Frame 0 is delivered at once. Frames 2 and 3 are held because frame 1 is missing, so only
    // one audio event exists before the stop.
    inject(audio_frame(type, 0, {0x70, 0x70}));
    inject(audio_frame(type, 2, {0x70, 0x70}));  // frame 1 never comes
    inject(audio_frame(type, 3, stereo ? c.stereo_tail : RecFrame{0x70, 0x70}));
    ASSERT_EQ(audio_events(), 1u);

    // The stop releases the held frames before finalising: audio, then the gap report, then audio,
    // then the stereo error when channels end unpaired.
    const std::optional<CodedError> failure = failure_of(stop_recording_body(client, {}));
    if (c.failure) {
      expect_error(failure, "ERR_RING_DATA_INTEGRITY", *c.failure);
    } else {
      EXPECT_EQ(failure, std::nullopt);
    }
    const RecFrame resumed = audio_frame(type, 2, {0x70, 0x70});
    std::vector<std::string> kinds;
    for (const ClientEvent& e : recorder->events()) {
      if (const auto* report = std::get_if<events::AudioDiscontinuity>(&e)) {
        EXPECT_EQ(*report, (events::AudioDiscontinuity{events::DiscontinuityReason::BufferedGapSkip, 1, 2, 1,
                                                       RecFrame(resumed.begin() + 3, resumed.end())}));
        kinds.emplace_back("gap");
      } else if (std::holds_alternative<events::Audio>(e)) {
        kinds.emplace_back("audio");
      } else if (const auto* error = std::get_if<events::Error>(&e)) {
        kinds.push_back(error->message);
      }
    }
    std::vector<std::string> want = {"audio", "gap", "audio"};
    if (c.failure) want.emplace_back(*c.failure);
    EXPECT_EQ(kinds, want);

    // The stream is finalised: a late frame is dropped and reported once.
    recorder->clear();
    // Frames 4 and 5 arrive after finalisation and are dropped. In the mono case they produce a
    // single notice between them; the stereo case does not check error texts here.
    inject(audio_frame(type, 4, {0x70, 0x70}));
    inject(audio_frame(type, 5, {0x70, 0x70}));
    EXPECT_EQ(audio_events(), 0u);
    if (!c.failure) {
      EXPECT_EQ(error_texts(), (std::vector<std::string>{"audio frame arrived after the recording stream was "
                                                         "finalized; it is dropped and not counted in that recording"}));
    }
  }
}

// Frame 2 is held behind the missing frame 1. On link loss it is discarded: no audio, no
// discontinuity report, and an empty pending buffer.
TEST_F(RecordingMethodsTest, ALinkLossStillDropsTheHeldFrames) {
  ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  inject(audio_frame(0x01, 0, {0x70}));
  inject(audio_frame(0x01, 2, {0x70}));  // held behind frame 1
  recorder->clear();
  link->inject_link_loss();
  settle();
  EXPECT_EQ(audio_events(), 0u);
  for (const ClientEvent& e : recorder->events()) EXPECT_FALSE(std::holds_alternative<events::AudioDiscontinuity>(e));
  // The pending buffer is inspected under the state lock, and the guard is released before the
  // test ends.
  ClientStateGuard g = core->state()->lock();
  EXPECT_TRUE(g->audio.buffer.pending.empty());
  g.release();
}

// ---- setLocalRecording ----------------------------------------------------------------------------

TEST_F(RecordingMethodsTest, SetLocalRecordingWritesItsFrameAndGivesTheRingsAnswer) {
  // The frame is 00 71 05, an enabled byte, then two 32-bit little-endian fields. NaN and
  // infinities become 0, and other values are truncated toward zero and wrapped modulo 2^32. For
  // example, 4294967297.0 becomes 01 00 00 00, -1.0 becomes FF FF FF FF, 2.9 becomes 02 00 00 00,
  // and -2147483649.0 becomes FF FF FF 7F. The answer is true only when the ring replies 0x01.
  constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    bool enabled;
    double first;
    double second;
    std::uint8_t ack;
    RecFrame frame;
  };
  const Case cases[] = {
      {true, 4294967297.0, -1.0, 0x01,
       {0x00, 0x71, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {false, kNaNValue, 2.9, 0x00, {0x00, 0x71, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
      {true, -2147483649.0, -kInf, 0x01, {0x00, 0x71, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // The scripted ring must reply with this case's byte, so local_ack is set before the body
    // runs.
    local_ack = c.ack;
    written_base = link->written().size();
    auto task = start(set_local_recording_body(client, {c.enabled, c.first, c.second}));
    ASSERT_TRUE(task->done());
    ASSERT_TRUE(task->result->ok()) << task->result->error().message;
    EXPECT_EQ(task->result->value(), c.ack == 0x01);
    EXPECT_EQ(written(), (std::vector<RecFrame>{c.frame}));
  }
}

// ---- The audio-overflow latch ---------------------------------------------------------------------

TEST_F(RecordingMethodsTest, AfterAnOverflowStopOnlyAStartOrAWrittenResumeRearmsIt) {
  // An audio listener makes emitted audio pass through its queue of 8, so the ninth item
  // overflows. The overflow writes one stream-off and sets the latch. While the latch is set,
  // further overflows write no more stops. Nothing drains the queue here, so each later single
  // emit overflows again.
  auto added = client->events->add_listener(env, "audio", n(fake.function("onAudio")), false);
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  emit_audio(*core, 8 + 1);  // the queue holds 8: the ninth overflows
  EXPECT_EQ(stops_written(), 1u);
  EXPECT_TRUE(client->audio_overflow->load());
  emit_audio(*core, 2);
  EXPECT_EQ(stops_written(), 1u);

  // A resume whose write fails leaves the latch set.
  fail_writes({"resume refused"});
  expect_error(failure_of(resume_recording_body(client, {})), "ERR_RING_TRANSPORT", "resume refused");
  EXPECT_TRUE(client->audio_overflow->load());
  emit_audio(*core, 1);
  EXPECT_EQ(stops_written(), 1u);

  // A resume whose write succeeds clears the latch, so the next overflow writes a second stop.
  EXPECT_EQ(failure_of(resume_recording_body(client, {})), std::nullopt);
  EXPECT_FALSE(client->audio_overflow->load());
  emit_audio(*core, 1);
  EXPECT_EQ(stops_written(), 2u);

  // A pause does not re-arm it; a start does.
  EXPECT_EQ(failure_of(pause_recording_body(client, {})), std::nullopt);
  emit_audio(*core, 1);
  EXPECT_EQ(stops_written(), 3u);  // the pause's own stream-off
  // A successful start clears the latch again, so the next overflow writes the fourth stop.
  ASSERT_EQ(failure_of(start_recording_body(client, {})), std::nullopt);
  emit_audio(*core, 1);
  EXPECT_EQ(stops_written(), 4u);
}

}  // namespace ring::recording_methods_test
