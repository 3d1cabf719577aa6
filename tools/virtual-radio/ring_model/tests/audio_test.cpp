// Live audio: the ring's stream frames decoded by the module's audio stream step, against the
// model's own reconstruction and the WAV they came from; and the audio faults as the module's
// reorder buffer and frame step see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ring-core/src/client/audio_stream.h"
#include "ring-core/src/protocol/codec.h"
#include "ring-core/src/protocol/parser.h"
#include "ring-core/tests/support/event_recorder.h"
#include "tools/virtual-radio/ring_model/tests/fake_host.h"

namespace vradio::ring_model::test {
namespace {

using nlohmann::json;
namespace cmd = ring::cmd;
namespace events = ring::events;

// Length of the test tone in sample frames; the WAV is written at 8000 Hz, so this is 0.2 s of
// audio.
constexpr std::size_t kToneFrames = 1600;
// Sequence number the ring gives the first stream frame of a recording; the tests subtract it so
// every case reads as offsets from 0.
constexpr std::uint32_t kFirstSeq = 1000;

// With the default 40-byte frames, the expectations below count 80 samples per mono frame and 40
// sample frames per dual frame, one stream frame every 20 ms.
json audio_scenario(unsigned channels, std::uint32_t frame_bytes = 40) {
  return {{"audio",
           {{"wavHex", tone_wav_hex(kToneFrames, channels)},
            {"frameBytes", frame_bytes},
            {"intervalMs", 20},
            {"firstSeq", kFirstSeq}}}};
}

// Every command carries the same fixed timestamp and sequence 3; the tests read only the ring's
// notifications, not what it echoes back.
Bytes encode(const ring::CommandRequest& request) {
  auto frame = ring::codec::encode_command(request, ring::FrameContext{1'765'000'000'000ull, 3, 0});
  EXPECT_TRUE(frame.ok());
  return *frame;
}

// What startRecording writes, and the stream switch. The frames the ring sends stay in
// `ring.host.notes`.
void start_recording(Ring& ring) {
  // The three writes go in this order, and the tests rely on frames flowing right after the last
  // one with no further write.
  for (const Bytes& frame : {encode(cmd::RecordingSub02{1}), encode(cmd::RecordingSub03{}), encode(cmd::RecordingSub01{1})}) {
    ring.model->on_write(kTx, frame, false);
  }
}
void stream_switch(Ring& ring, bool on) {
  // true becomes byte 1 and false byte 0; pausing keeps the recording's place, so switching back
  // on continues the same sequence.
  ring.model->on_write(kTx, encode(cmd::RecordingSub01Byte{static_cast<std::uint8_t>(on)}), false);
}

// The module's live audio path: the client state's audio stream fed frame by frame, with the
// arrival times of the fake host's clock.
struct ModuleStream {
  std::shared_ptr<ring::ClientState> state = ring::ClientState::create();
  ring::test::EventRecorder rec{state};

  // `max_buffered` limits how many out-of-order frames the reorder buffer holds; nullopt leaves
  // the module's default.
  explicit ModuleStream(std::optional<std::uint32_t> max_buffered = {}) {
    state->push_handle(rec.listener());
    ring::ClientStateGuard g = state->lock();
    // The restart callback only raises the state's audio_restart flag; the lambda keeps its own
    // copy of that handle rather than a reference into the locked state.
    auto flag = g->audio_restart;
    g->audio.buffer = *ring::audio_stream::make_buffer(max_buffered, {}, [flag] { flag->store(true); });
    g->reset_session();
  }
  // Each note must parse as an audio reply; an ASSERT failure stops only this helper and prints
  // the frame in hex.
  void feed(const std::vector<FakeHost::Note>& notes) {
    for (const FakeHost::Note& n : notes) {
      const ring::ParsedResponse parsed = ring::parser::parse_response(n.value);
      const ring::reply::Audio* audio = parsed.get<ring::reply::Audio>();
      ASSERT_NE(audio, nullptr) << to_hex(n.value);
      ring::ClientStateGuard g = state->lock();
      // Arrival time is a fixed epoch plus the fake host's millisecond clock, so gaps between
      // notes, such as a 2000 ms pause, reach the module unchanged.
      ring::audio_stream::handle_frame(*g, *audio, 1'700'000'000'000ull + static_cast<std::uint64_t>(n.at));
    }
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const ring::ClientEvent& e : rec.events()) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::int16_t> pcm() const {
    std::vector<std::int16_t> out;
    for (const events::Audio& a : of<events::Audio>()) out.insert(out.end(), a.pcm.begin(), a.pcm.end());
    return out;
  }
};

std::vector<std::int16_t> reconstruction(Ring& ring) {
  // The model's own decode of what it has sent, independent of the module's decoder.
  return ring.control({{"op", "audioReconstruction"}}).at("samples").get<std::vector<std::int16_t>>();
}

std::uint32_t stream_seq(const Bytes& frame) {
  // The stream sequence is the little-endian 32-bit value in bytes 6 to 9: bytes e8 03 00 00 give
  // 1000.
  return static_cast<std::uint32_t>(frame[6]) | static_cast<std::uint32_t>(frame[7]) << 8 |
         static_cast<std::uint32_t>(frame[8]) << 16 | static_cast<std::uint32_t>(frame[9]) << 24;
}

TEST(RingModelAudio, StreamDecodesInOrderToTheModelsSamplesMonoAndDual) {
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    Ring ring(audio_scenario(channels));
    start_recording(ring);
    ring.host.advance(200);  // ten frames, one every 20 ms
    stream_switch(ring, false);
    ring.host.advance(500);  // paused: nothing
    // The 500 ms pause added nothing to the ten frames.
    EXPECT_EQ(ring.host.notes.size(), 10u);
    stream_switch(ring, true);  // resumes the same stream
    // 5000 ms is far more than the 800 ms that 40 dual frames need, so the source runs out and
    // streaming ends by itself.
    ring.host.advance(5000);
    EXPECT_EQ(ring.control({{"op", "state"}})["streaming"], false);  // the source ended

    // 1600 mono samples at 80 per frame give 20 frames; 1600 dual sample frames at 40 per frame
    // give 40.
    const std::size_t frames = channels == 1 ? kToneFrames / 80 : kToneFrames / 40;
    ASSERT_EQ(ring.host.notes.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const Bytes& f = ring.host.notes[i].value;
      // Byte 3 is the channel type stamped on each frame: 1 for mono, 9 for dual.
      EXPECT_EQ(f[3], channels == 1 ? 1 : 9);
      // Sequence numbers continue without a gap across the pause.
      EXPECT_EQ(stream_seq(f), kFirstSeq + i);
    }
    ModuleStream module;
    module.feed(ring.host.notes);
    // The frames arrived in order, so the module reports no discontinuity and no error.
    EXPECT_TRUE(module.of<events::AudioDiscontinuity>().empty());
    EXPECT_TRUE(module.of<events::Error>().empty());
    const std::vector<std::int16_t> pcm = module.pcm();
    // Two independent decoders must agree sample for sample; the SNR check then ties both to the
    // original tone, which the coding only approximates.
    EXPECT_EQ(pcm, reconstruction(ring));
    EXPECT_EQ(pcm.size(), kToneFrames * channels);
    EXPECT_GT(snr_db(tone(kToneFrames, channels), pcm), 20.0);
  }
}

TEST(RingModelAudio, ANewRecordingStartsAfreshWhileStreamOffStops) {
  Ring ring(audio_scenario(1));
  start_recording(ring);
  ring.host.advance(100);
  stream_switch(ring, false);
  const std::size_t sent = ring.host.notes.size();
  ring.host.advance(1000);
  EXPECT_EQ(ring.host.notes.size(), sent);
  // Cleared so that the module below sees only the new recording's frames, starting from a fresh
  // decoder.
  ring.host.notes.clear();
  start_recording(ring);  // a new recording: sequence numbers and the coder start over
  ring.host.advance(20);
  ASSERT_EQ(ring.host.notes.size(), 1u);
  // The new recording starts over at kFirstSeq instead of continuing the old count.
  EXPECT_EQ(stream_seq(ring.host.notes[0].value), kFirstSeq);
  ModuleStream module;
  module.feed(ring.host.notes);
  // Equality shows that the model's coder and the module's decoder both start fresh for the new
  // recording.
  EXPECT_EQ(module.pcm(), reconstruction(ring));
}

// One fault injected into a mono stream, with what the ring then sends and what the module
// reports.
struct AudioFaultCase {
  const char* name;
  json fault;
  std::vector<std::uint32_t> order;  // stream sequence numbers as sent, minus the first
  std::vector<events::AudioDiscontinuity> discontinuities;  // raw left empty
  bool samples_match;              // the module still decodes exactly the model's samples
  std::vector<std::string> errors;
};

events::AudioDiscontinuity gap(std::uint32_t expected, std::uint32_t observed, std::uint32_t skipped) {
  // Offsets are shifted by kFirstSeq; `skipped` counts the frames passed over.
  return {events::DiscontinuityReason::BufferedGapSkip, kFirstSeq + expected, kFirstSeq + observed, skipped, {}};
}
events::AudioDiscontinuity restart(std::uint32_t expected, std::uint32_t observed) {
  // A frame older than the expected one restarts the sequence, so no skipped count applies.
  return {events::DiscontinuityReason::OldSequenceRestart, kFirstSeq + expected, kFirstSeq + observed, std::nullopt, {}};
}

TEST(RingModelAudio, FaultsAsTheModuleSeesThem) {
  // In "drop two frames", frames 5 and 6 never go out; frames 7 to 10 wait in the four-frame
  // buffer, and frame 11 forces a skip of 2 from 5. In "repeat late", frame 2 is re-sent after 10
  // and read as a restart from 11, and frames 3 to 10 are then skipped when 15 arrives. In
  // "channel change", there are 35 frames: five mono frames cover 400 samples, and the remaining
  // 1200 go out 40 per frame as type-9 frames.
  const std::vector<AudioFaultCase> cases = {
      {"drop two frames", {{"kind", "audioDrop"}, {"at", 5}, {"count", 2}},
       {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {gap(5, 11, 2)}, false, {}},
      {"reorder", {{"kind", "audioReorder"}, {"at", 4}},
       {0, 1, 2, 3, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {}, true, {}},
      {"repeat at once", {{"kind", "audioRepeat"}, {"at", 3}, {"count", 2}},
       {0, 1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {}, true, {}},
      {"repeat late", {{"kind", "audioRepeat"}, {"at", 2}, {"lag", 8}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {restart(11, 2), gap(3, 15, 8)}, false, {}},
      {"pause", {{"kind", "audioPause"}, {"at", 6}, {"ms", 2000}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {}, true, {}},
      {"channel change", {{"kind", "audioChannel"}, {"at", 5}, {"type", 9}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34},
       {}, false, {"channel type changed on the same recording stream: expected=1, actual=2"}},
  };
  for (const AudioFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(audio_scenario(1));
    // The fault is added before recording starts, so its "at" index counts from the first frame of
    // this stream.
    ring.control({{"op", "addFault"}, {"fault", c.fault}});
    start_recording(ring);
    // 10 s covers every case, including the 2000 ms pause.
    ring.host.advance(10'000);
    std::vector<std::uint32_t> order;
    for (const FakeHost::Note& n : ring.host.notes) order.push_back(stream_seq(n.value) - kFirstSeq);
    EXPECT_EQ(order, c.order);

    // A four-frame reorder buffer decides at which arrival each gap above is skipped.
    ModuleStream module(4);
    module.feed(ring.host.notes);
    auto found = module.of<events::AudioDiscontinuity>();
    // raw is cleared because the expected cases leave it empty.
    for (auto& d : found) d.raw.clear();
    EXPECT_EQ(found, c.discontinuities);
    std::vector<std::string> errors;
    for (const auto& e : module.of<events::Error>()) errors.push_back(e.message);
    EXPECT_EQ(errors, c.errors);
    // Samples are compared only in cases where no frame was lost and the channel type stayed the
    // same.
    if (c.samples_match) {
      EXPECT_EQ(module.pcm(), reconstruction(ring));
    }
  }
}

TEST(RingModelAudio, PauseDelaysTheFrameAndTheLinkLossStopsTheStream) {
  Ring ring(audio_scenario(1));
  ring.control({{"op", "addFault"}, {"fault", {{"kind", "audioPause"}, {"at", 2}, {"ms", 2000}}}});
  start_recording(ring);
  ring.host.advance(3000);
  ASSERT_GE(ring.host.notes.size(), 4u);
  // Frames are normally 20 ms apart; the pause at index 2 holds that frame back by 2000 ms.
  EXPECT_EQ(ring.host.notes[1].at - ring.host.notes[0].at, 20);
  EXPECT_EQ(ring.host.notes[2].at - ring.host.notes[1].at, 2000);
  // With no linked client the stream stops: nothing more is sent, and no work stays scheduled.
  ring.model->on_links_changed(0);
  const std::size_t sent = ring.host.notes.size();
  ring.host.advance(3000);
  EXPECT_EQ(ring.host.notes.size(), sent);
  EXPECT_TRUE(ring.host.idle());
}

}  // namespace
}  // namespace vradio::ring_model::test
