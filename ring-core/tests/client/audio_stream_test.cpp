// The live audio stream: the reorder buffer (order, repeats, restarts, resets, gap skips) and
// the frame step (breaks, channel changes, errors, decoding, finalisation).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ring-core/src/client/audio_stream.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/tests/support/event_recorder.h"

namespace ring {
namespace {

using test::EventRecorder;

// Reply bytes of an audio frame (the frame from byte 3 on).
Bytes audio_bytes(std::uint32_t seq, const Bytes& payload, std::uint8_t type = 1) {
  Bytes r = {type, static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8)};
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

reply::Audio audio_reply(std::uint32_t seq, const Bytes& payload, std::uint8_t type = 1) {
  return reply::Audio{type, audio_bytes(seq, payload, type)};
}

// ---- Reorder buffer --------------------------------------------------------------------------------

struct Push {
  std::uint32_t seq;
  Bytes released;  // what this push must release
  std::optional<events::AudioDiscontinuity> report = std::nullopt;  // raw is filled in by the test
  bool break_before = false;  // mark a stream break before this push
};

struct ReorderCase {
  const char* name;
  std::optional<std::uint32_t> max_buffered;
  std::optional<std::uint32_t> first_seq;
  std::vector<Push> pushes;
  int notifications;
};

events::AudioDiscontinuity gap(std::uint32_t expected, std::uint32_t observed, std::uint32_t skipped) {
  return {events::DiscontinuityReason::BufferedGapSkip, expected, observed, skipped, {}};
}
events::AudioDiscontinuity restart(std::uint32_t expected, std::uint32_t observed) {
  return {events::DiscontinuityReason::OldSequenceRestart, expected, observed, std::nullopt, {}};
}

// Each frame's payload is its sequence number's low byte, so released bytes name the frames.
TEST(AudioReorderBuffer, TableOfArrivals) {
  const std::vector<ReorderCase> cases = {
      {"1, 3, 2", {}, {}, {{1, {1}}, {3, {}}, {2, {2, 3}}}, 0},
      {"repeat of a pending frame", {}, {}, {{1, {1}}, {3, {}}, {3, {}}, {2, {2, 3}}}, 0},
      {"recent repeat is dropped", {}, {}, {{10, {10}}, {11, {11}}, {12, {12}}, {11, {}}, {13, {13}}}, 0},
      {"overflow skips the gap", 2, 5, {{7, {}}, {8, {}}, {9, {7, 8, 9}, gap(5, 9, 2)}, {5, {}}, {6, {}}, {10, {10}}}, 1},
      {"overflow after an in-order start", 1, {}, {{1, {1}}, {3, {}}, {4, {3, 4}, gap(2, 4, 1)}}, 1},
      {"frame from behind restarts", {}, {}, {{300, {44}}, {301, {45}}, {0, {0}, restart(302, 0)}, {1, {1}}}, 1},
      {"frame from behind after a break resets", {}, {}, {{300, {44}}, {0, {0}, std::nullopt, true}, {1, {1}}}, 1},
      {"frame from behind with a first sequence is dropped", {}, 300, {{300, {44}}, {0, {}}, {301, {45}}}, 0},
      {"after a break with a first sequence the reset waits for it", {}, 300,
       {{300, {44}}, {0, {}, std::nullopt, true}, {300, {44}}}, 1},
      {"late skipped frame is dropped", 1, {}, {{1, {1}}, {3, {}}, {4, {3, 4}, gap(2, 4, 1)}, {2, {}}, {5, {5}}}, 1},
      {"late skipped frame after a break resets when before the anchor", 1, {},
       {{1, {1}}, {3, {}}, {4, {3, 4}, gap(2, 4, 1)}, {2, {2}, std::nullopt, true}, {3, {3}}}, 2},
      {"recent repeat after a break is still dropped above the anchor", {}, {},
       {{10, {10}}, {11, {11}}, {12, {12}}, {11, {}, std::nullopt, true}, {13, {13}}}, 0},
      {"recent repeat of the anchor after a break resets", {}, {},
       {{10, {10}}, {11, {11}}, {10, {10}, std::nullopt, true}}, 1},
      {"sequence numbers wrap", {}, {}, {{0xFFFFFFFEu, {0xFE}}, {0, {}}, {0xFFFFFFFFu, {0xFF, 0}}}, 0},
  };
  for (const ReorderCase& c : cases) {
    SCOPED_TRACE(c.name);
    int notified = 0;
    auto made = audio_stream::make_buffer(c.max_buffered, c.first_seq, [&] { ++notified; });
    ASSERT_TRUE(made.ok());
    AudioReorderBuffer b = std::move(*made);
    Bytes out;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      SCOPED_TRACE(i);
      const Push& p = c.pushes[i];
      if (p.break_before) b.stream_break = true;
      const Bytes raw = audio_bytes(p.seq, {static_cast<std::uint8_t>(p.seq)});
      auto pushed = audio_stream::push(b, raw, out);
      ASSERT_TRUE(pushed.ok());
      EXPECT_EQ(out, p.released);
      EXPECT_EQ(pushed->released, !p.released.empty());
      std::optional<events::AudioDiscontinuity> expected = p.report;
      if (expected) expected->raw = raw;
      EXPECT_EQ(pushed->discontinuity, expected);
    }
    EXPECT_EQ(notified, c.notifications);
    EXPECT_LE(b.pending.size(), b.max_buffered);
  }
}

TEST(AudioReorderBuffer, EmptyPayloadsAdvanceWithoutReleasing) {
  auto b = *audio_stream::make_buffer({}, {}, nullptr);
  Bytes out;
  auto first = audio_stream::push(b, audio_bytes(1, {}), out);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->released);
  EXPECT_EQ(b.next, 2u);
  EXPECT_EQ(b.delivered_since_anchor, 1u);
}

TEST(AudioReorderBuffer, ConfigurationAndMalformedFrames) {
  auto zero = audio_stream::make_buffer(0, {}, nullptr);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().to_string(), "maxBuffered must be a positive integer, got 0");
  auto b = *audio_stream::make_buffer({}, {}, nullptr);
  EXPECT_EQ(b.max_buffered, 64u);
  Bytes out = {9};
  auto header = audio_stream::push(b, Bytes{1, 2, 0, 0, 0, 0}, out);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().to_string(), "audio frame header incomplete: need at least 6 bytes, got 5");
  Bytes short_payload = audio_bytes(7, {1, 2, 3});
  short_payload.pop_back();
  auto payload = audio_stream::push(b, short_payload, out);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().to_string(), "audio frame payload incomplete: seq=7, declared=3, available=2");
  EXPECT_FALSE(b.next);  // nothing was taken
}

// ---- Frame step ------------------------------------------------------------------------------------

struct StreamFixture {
  std::shared_ptr<ClientState> state = ClientState::create();
  EventRecorder rec{state};
  std::uint64_t now = 1'700'000'000'000;

  explicit StreamFixture(std::optional<std::uint32_t> max_buffered = {}, std::optional<std::uint32_t> first_seq = {}) {
    state->push_handle(rec.listener());
    ClientStateGuard g = state->lock();
    auto flag = g->audio_restart;
    g->audio.buffer = *audio_stream::make_buffer(max_buffered, first_seq, [flag] { flag->store(true); });
    g->reset_session();
  }
  void feed(const reply::Audio& r, std::uint64_t step_ms = 20) {
    now += step_ms;
    ClientStateGuard g = state->lock();
    audio_stream::handle_frame(*g, r, now);
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const ClientEvent& e : rec.events()) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : of<events::Error>()) out.push_back(e.message);
    return out;
  }
};

TEST(AudioFrameStep, MonoFramesDecodeWithStateCarriedAcrossFrames) {
  StreamFixture fx;
  fx.feed(audio_reply(1, {0x70}));
  fx.feed(audio_reply(2, {0x70}));
  const auto audio = fx.of<events::Audio>();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0], (events::Audio{{11, 13}, 1}));
  adpcm::DecoderState state;
  adpcm::decode_block(state, Bytes{0x70});
  EXPECT_EQ(audio[1].pcm, adpcm::decode_block(state, Bytes{0x70}));
  EXPECT_NE(audio[1].pcm, audio[0].pcm);
  EXPECT_EQ(fx.rec.calls_under_lock(), 0u);
}

TEST(AudioFrameStep, GapSkipRestartsTheDecoders) {
  StreamFixture fx(2, 5);
  fx.feed(audio_reply(5, {0x70}));
  fx.feed(audio_reply(7, {0x70}));
  fx.feed(audio_reply(8, {0x70}));
  fx.feed(audio_reply(9, {0x70}));
  fx.feed(audio_reply(6, {0x70}));  // dropped: inside the skipped range
  const auto audio = fx.of<events::Audio>();
  ASSERT_EQ(audio.size(), 2u);
  adpcm::DecoderState fresh;
  EXPECT_EQ(audio[1].pcm, adpcm::decode_block(fresh, Bytes{0x70, 0x70, 0x70}));  // from predictor 0, index 0
  const auto gaps = fx.of<events::AudioDiscontinuity>();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].reason, events::DiscontinuityReason::BufferedGapSkip);
  EXPECT_EQ(gaps[0].expected_seq, 5u + 1);  // frame 5 was delivered, so 6 was expected
  EXPECT_EQ(gaps[0].observed_seq, 9u);
  EXPECT_EQ(gaps[0].skipped_packet_count, 1u);
  EXPECT_EQ(gaps[0].raw, audio_bytes(9, {0x70}));
}

TEST(AudioFrameStep, FrameFromBehindIsARestartWithoutPauseAndANewStreamAfterOne) {
  {
    StreamFixture fx;
    fx.feed(audio_reply(299, {0x70}));
    fx.feed(audio_reply(0, {0x70}));
    const auto reports = fx.of<events::AudioDiscontinuity>();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, events::DiscontinuityReason::OldSequenceRestart);
    EXPECT_EQ(reports[0].expected_seq, 300u);
    EXPECT_EQ(reports[0].observed_seq, 0u);
    EXPECT_FALSE(reports[0].skipped_packet_count);
    const auto audio = fx.of<events::Audio>();
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[1].pcm, (std::vector<std::int16_t>{11, 13}));  // decoded from the initial state
  }
  {
    StreamFixture fx;
    fx.feed(audio_reply(299, {0x70}));
    fx.feed(audio_reply(0, {0x70}), 2000);  // after a pause: a new stream, no report
    EXPECT_TRUE(fx.of<events::AudioDiscontinuity>().empty());
    const auto audio = fx.of<events::Audio>();
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[1].pcm, (std::vector<std::int16_t>{11, 13}));
    fx.feed(audio_reply(1, {0x70}));
    EXPECT_EQ(fx.of<events::Audio>().size(), 3u);
  }
  {
    StreamFixture fx;
    fx.feed(audio_reply(299, {0x70}));
    fx.feed(reply::Audio{4, audio_bytes(0, {}, 4)});  // a break frame
    fx.feed(audio_reply(0, {0x70}));
    EXPECT_TRUE(fx.of<events::AudioDiscontinuity>().empty());
    EXPECT_EQ(fx.of<events::Audio>().size(), 2u);
  }
}

TEST(AudioFrameStep, ChannelCountChangeResetsTheStream) {
  StreamFixture fx;
  fx.feed(audio_reply(1, {0x70, 0x70}, 9));
  fx.feed(audio_reply(2, {0x70}, 1));
  EXPECT_EQ(fx.errors(), (std::vector<std::string>{"channel type changed on the same recording stream: expected=2, actual=1"}));
  {
    ClientStateGuard g = fx.state->lock();
    EXPECT_FALSE(g->audio.buffer.next);  // a new stream starts with the next frame
    EXPECT_FALSE(g->audio.channel_count);
  }
  fx.feed(audio_reply(50, {0x70}, 8));  // mono of type 8 starts the new stream
  const auto audio = fx.of<events::Audio>();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].channels, 2u);
  EXPECT_EQ(audio[1], (events::Audio{{11, 13}, 1}));
}

TEST(AudioFrameStep, DualFramesPairAcrossFrames) {
  StreamFixture fx;
  fx.feed(audio_reply(1, {0x70, 0x70, 0x70}, 9));  // left, right, left: 2 left samples wait
  fx.feed(audio_reply(2, {0x70}, 9));              // right
  const auto audio = fx.of<events::Audio>();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].pcm.size(), 4u);
  EXPECT_EQ(audio[1].pcm.size(), 4u);
  ClientStateGuard g = fx.state->lock();
  EXPECT_TRUE(g->audio.stereo.left_pending.empty());
  EXPECT_TRUE(g->audio.stereo.right_pending.empty());
}

TEST(AudioFrameStep, ErrorsResetTheStreamAndIgnoredTypesChangeNothing) {
  StreamFixture fx;
  fx.feed(audio_reply(1, {0x70}));
  Bytes header = {1, 1, 0, 5, 0, 0};  // 9-byte frame: 6 bytes from the type byte on
  fx.feed(reply::Audio{1, header});
  EXPECT_EQ(fx.errors(), (std::vector<std::string>{"audio frame header incomplete: need at least 6 bytes, got 5"}));
  {
    ClientStateGuard g = fx.state->lock();
    EXPECT_FALSE(g->audio.buffer.next);
    EXPECT_EQ(g->audio.mono, adpcm::DecoderState{});
  }
  fx.feed(reply::Audio{3, audio_bytes(9, {0x70}, 3)});  // type 3: ignored
  EXPECT_TRUE(fx.of<events::Audio>().size() == 1u);
  ClientStateGuard g = fx.state->lock();
  EXPECT_FALSE(g->audio.buffer.next);
}

TEST(AudioFrameStep, FramesAfterFinalisationAreReportedOnce) {
  StreamFixture fx;
  {
    ClientStateGuard g = fx.state->lock();
    g->audio.finalised = true;
  }
  fx.feed(audio_reply(1, {0x70}));
  fx.feed(audio_reply(2, {0x70}));
  EXPECT_EQ(fx.errors(), (std::vector<std::string>{"audio frame arrived after the recording stream was finalized; it is "
                                                    "dropped and not counted in that recording"}));
  EXPECT_TRUE(fx.of<events::Audio>().empty());
}

// What the stop releases: each gap among the held frames is skipped as an overflow would skip
// it (the decoders restarted for the run after it), and however many gaps there are, one report
// (naming the first gap, counting every sequence number given up) and one `audio` event with every
// run, in sequence order.
TEST(AudioFrameStep, FramesHeldBehindAGapAreReleasedAtTheStop) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> arrivals;
    std::size_t delivered;         // frames delivered before the stop
    std::uint32_t expected;        // the first gap's missing sequence number
    std::uint32_t observed;        // the first frame after it
    std::uint32_t skipped;         // missing sequence numbers, all gaps together
    std::vector<std::size_t> runs;  // frames released per run, one 0x70 byte each
  };
  // Every other frame lost from frame 2 on: `gaps` gaps, one frame after each.
  const auto every_other = [](std::uint32_t gaps) {
    std::vector<std::uint32_t> seqs = {1, 2};
    for (std::uint32_t i = 1; i <= gaps; ++i) seqs.push_back(2 + 2 * i);
    return seqs;
  };
  const Case cases[] = {
      {"nothing held", {1, 2, 3}, 3, 0, 0, 0, {}},
      {"one missing frame", {1, 2, 4, 5, 6}, 2, 3, 4, 1, {3}},
      {"five missing frames", {10, 16, 17}, 1, 11, 16, 5, {2}},
      {"two gaps, released in sequence order", {1, 7, 4, 3}, 1, 2, 3, 3, {2, 1}},
      {"a gap across the wrap of the sequence number", {0xFFFFFFFEu, 1, 2}, 1, 0xFFFFFFFFu, 1, 2, {2}},
      {"twelve gaps", every_other(12), 2, 3, 4, 12, std::vector<std::size_t>(12, 1)},
      {"sixty gaps", every_other(60), 2, 3, 4, 60, std::vector<std::size_t>(60, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture fx;
    for (std::uint32_t seq : c.arrivals) fx.feed(audio_reply(seq, {0x70}));
    ASSERT_EQ(fx.of<events::Audio>().size(), c.delivered);  // one event per frame delivered in order
    ASSERT_TRUE(fx.of<events::AudioDiscontinuity>().empty());
    const std::size_t before = fx.rec.events().size();
    {
      ClientStateGuard g = fx.state->lock();
      audio_stream::release_held(*g);
      EXPECT_TRUE(g->audio.buffer.pending.empty());
    }
    std::vector<ClientEvent> events = fx.rec.events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.runs.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 2u);
    const auto* report = std::get_if<events::AudioDiscontinuity>(&events[0]);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(*report, (events::AudioDiscontinuity{events::DiscontinuityReason::BufferedGapSkip, c.expected,
                                                   c.observed, c.skipped, audio_bytes(c.observed, {0x70})}));
    // Each run decoded from the initial decoder state.
    events::Audio heard{{}, 1};
    std::size_t frames = c.delivered;
    for (std::size_t run : c.runs) {
      adpcm::DecoderState fresh;
      const std::vector<std::int16_t> pcm = adpcm::decode_block(fresh, Bytes(run, 0x70));
      heard.pcm.insert(heard.pcm.end(), pcm.begin(), pcm.end());
      frames += run;
    }
    const auto* audio = std::get_if<events::Audio>(&events[1]);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(*audio, heard);
    EXPECT_EQ(frames, c.arrivals.size());  // every frame that arrived is heard
  }
}

// After a break, a frame from behind the configured first sequence number starts the stream again
// at that number and is held behind it: the stop still releases it, as the nearest frame ahead
// (the whole way round).
TEST(AudioFrameStep, AFrameHeldBehindTheFirstSequenceNumberIsReleasedAtTheStop) {
  StreamFixture fx({}, 10);
  fx.feed(audio_reply(10, {0x70}));
  fx.feed(audio_reply(9, {0x70}), 2000);
  ASSERT_EQ(fx.of<events::Audio>().size(), 1u);
  {
    ClientStateGuard g = fx.state->lock();
    audio_stream::release_held(*g);
    EXPECT_TRUE(g->audio.buffer.pending.empty());
  }
  EXPECT_EQ(fx.of<events::AudioDiscontinuity>(),
            (std::vector<events::AudioDiscontinuity>{{events::DiscontinuityReason::BufferedGapSkip, 10, 9, 0xFFFFFFFFu,
                                                      audio_bytes(9, {0x70})}}));
  EXPECT_EQ(fx.of<events::Audio>(), (std::vector<events::Audio>{{{11, 13}, 1}, {{11, 13}, 1}}));
}

TEST(AudioFrameStep, HeldDualFramesAreReleasedWithTheStereoDecoderRestarted) {
  StreamFixture fx;
  fx.feed(audio_reply(1, {0x70, 0x70}, 9));
  fx.feed(audio_reply(3, {0x70, 0x70, 0x70}, 9));  // held: left, right, left
  {
    ClientStateGuard g = fx.state->lock();
    audio_stream::release_held(*g);
    // The stop's stereo check sees what the last run left unpaired.
    EXPECT_EQ(g->audio.stereo.left_pending.size(), 2u);
    EXPECT_TRUE(g->audio.stereo.right_pending.empty());
    EXPECT_EQ(g->audio.channel_count, 2u);
  }
  const auto audio = fx.of<events::Audio>();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1], audio[0]);  // one pair of each, decoded from the initial state both times
  EXPECT_EQ(fx.of<events::AudioDiscontinuity>().size(), 1u);
}

TEST(AudioFrameStep, ParsedAudioRepliesFeedTheStep) {
  // The reply the parser makes keeps the frame from byte 3 on.
  Bytes frame = {0x00, 0x01, 0x71};
  Bytes r = audio_bytes(1, {0x70});
  frame.insert(frame.end(), r.begin(), r.end());
  ParsedResponse parsed = parser::parse_response(frame);
  ASSERT_TRUE(parsed.is<reply::Audio>());
  StreamFixture fx;
  {
    ClientStateGuard g = fx.state->lock();
    audio_stream::handle_frame(*g, *parsed.get<reply::Audio>(), fx.now);
  }
  EXPECT_EQ(fx.of<events::Audio>(), (std::vector<events::Audio>{{{11, 13}, 1}}));
}

}  // namespace
}  // namespace ring
