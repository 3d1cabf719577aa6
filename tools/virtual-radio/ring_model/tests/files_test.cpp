// The ring's storage: the file list, downloads of WAV-derived recordings read back by the
// module's download and recorded-file code, download-all, delete and format, and the download
// faults as the module's tracked download sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ring-core/src/client/client_state.h"
#include "ring-core/src/client/download.h"
#include "ring-core/src/protocol/audio_file.h"
#include "ring-core/src/protocol/codec.h"
#include "ring-core/src/protocol/parser.h"
#include "tools/virtual-radio/ring_model/tests/fake_host.h"

namespace vradio::ring_model::test {
namespace {

using nlohmann::json;
namespace cmd = ring::cmd;
namespace reply = ring::reply;

constexpr std::size_t kToneFrames = 1600;  // 0.2 s at 8000 Hz

// The 100-byte packet size sets the packet counts below: 800 mono bytes make 8 packets and 1600
// dual bytes make 16. The names pick the codec: "_8" is mono and "_d" is dual, while "NOTE.txt",
// with no "_", holds five plain bytes.
json storage_scenario() {
  return {
      {"storage", {{"packetSize", 100}, {"packetIntervalMs", 5}}},
      {"files",
       {{{"name", "VOICE_8.bin"}, {"wavHex", tone_wav_hex(kToneFrames, 1)}},
        {{"name", "talk_d.bin"}, {"wavHex", tone_wav_hex(kToneFrames, 2)}},
        {{"name", "NOTE.txt"}, {"hex", "68656c6c6f"}}}},
  };
}

// The sequence byte defaults to 7, and the ring echoes it as byte 1 of its replies, as in the end
// frame 00 07 36 1D.
Bytes encode(const ring::CommandRequest& request, std::uint8_t seq = 7) {
  auto frame = ring::codec::encode_command(request, ring::FrameContext{1'765'000'000'000ull, seq, 0});
  EXPECT_TRUE(frame.ok());
  return *frame;
}

// The module's tracked download, fed with the frames the ring sent.
struct TrackedDownload {
  std::shared_ptr<ring::ClientState> state = ring::ClientState::create();
  ring::async::OneShotReceiver<ring::DownloadOutcome> outcome;

  // The session is opened before any frame is fed, with start and last activity at the same fixed
  // time; the outcome receiver stays empty while the download is still waiting.
  explicit TrackedDownload(const std::string& name) {
    auto [tx, rx] = ring::async::oneshot<ring::DownloadOutcome>();
    outcome = std::move(rx);
    ring::DownloadSession initial;
    initial.name = name;
    initial.start_ms = 1'700'000'000'000.0;
    initial.last_activity_ms = initial.start_ms;
    ring::ClientStateGuard g = state->lock();
    ring::download::open_session(*g, std::move(initial), std::move(tx));
  }
  void feed(const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) {
      const ring::ParsedResponse parsed = ring::parser::parse_response(f);
      const reply::File* file = parsed.get<reply::File>();
      // A reply that is not a file reply stops this helper and prints the frame in hex.
      ASSERT_NE(file, nullptr) << to_hex(f);
      ring::ClientStateGuard g = state->lock();
      ring::download::handle_file_reply(*g, *file, 1'700'000'000'000ull);
    }
  }
};

std::vector<std::int16_t> samples_of(const json& reconstruction) {
  return reconstruction.at("samples").get<std::vector<std::int16_t>>();
}

TEST(RingModelFiles, ListThenDownloadRecordingsMonoAndDual) {
  Ring ring(storage_scenario());
  // Listing with sequence 33 lets each reply's byte 1 be checked against it.
  const auto list = ring.write(encode(cmd::ListFiles{}, 33));
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> names;
  // There is one reply per file, each carrying the total of 3 and its own index in list order.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ring::ParsedResponse parsed = ring::parser::parse_response(list[i]);
    ASSERT_TRUE(parsed.is<reply::FileList>());
    const ring::FileListItem* item = parsed.get<reply::FileList>()->item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(list[i][1], 33);
    EXPECT_EQ(item->total, 3u);
    EXPECT_EQ(item->index, i);
    names.push_back(item->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"VOICE_8.bin", "talk_d.bin", "NOTE.txt"}));
  const ring::ParsedResponse note = ring::parser::parse_response(list[2]);
  // The plain file's size is its five bytes.
  EXPECT_EQ(note.get<reply::FileList>()->item()->size, 5u);

  struct Expect {
    std::string name;
    unsigned channels;
    std::uint32_t packets;
  };
  // Mono: 1600 samples in 800 bytes; dual: 1600 frames in 1600 bytes.
  for (const Expect& e : {Expect{"VOICE_8.bin", 1, 8}, Expect{"talk_d.bin", 2, 16}}) {
    SCOPED_TRACE(e.name);
    // 10 s is far more than the packets need at one every 5 ms.
    const auto frames = ring.write(encode(cmd::DownloadFile{e.name}), 10'000);
    ASSERT_EQ(frames.size(), e.packets + 1);  // the data packets, then the end frame
    // The end frame closes the download and echoes sequence 7.
    EXPECT_EQ(frames.back(), (Bytes{0x00, 7, 0x36, 0x1D}));
    TrackedDownload download(e.name);
    download.feed(frames);
    auto outcome = download.outcome.try_take();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok()) << outcome->error().to_string();
    ring::DownloadedFile file = std::move(**outcome);
    // The codec follows the file name through recording_channels: "_8" is mono and "_d" is dual.
    EXPECT_EQ(file.codec, e.channels == 1 ? ring::audio_file::kAdpcmMono : ring::audio_file::kAdpcmDual);
    auto decoded = ring::audio_file::decode_downloaded(std::move(file).to_recorded());
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(decoded->channels, e.channels);
    EXPECT_EQ(decoded->sample_rate, 8000u);

    // Two independent decoders agree sample for sample; the result follows the WAV.
    const json model = ring.control({{"op", "fileReconstruction"}, {"name", e.name}});
    EXPECT_EQ(decoded->pcm, samples_of(model));
    EXPECT_EQ(decoded->pcm.size(), kToneFrames * e.channels);
    EXPECT_GT(snr_db(tone(kToneFrames, e.channels), decoded->pcm), 20.0);
  }
}

TEST(RingModelFiles, PlainFilesUnknownNamesDownloadAllDeleteAndFormat) {
  Ring ring(storage_scenario());
  // A plain file comes back byte for byte, in one packet.
  const auto note = ring.write(encode(cmd::FileContent{"NOTE.txt"}), 1000);
  // Five bytes fit in one 100-byte packet, which is followed by the end frame.
  ASSERT_EQ(note.size(), 2u);
  TrackedDownload download("NOTE.txt");
  download.feed(note);
  auto outcome = download.outcome.try_take();
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ((*outcome)->data, (Bytes{'h', 'e', 'l', 'l', 'o'}));

  // An unknown name: status 0 at once.
  const auto unknown = ring.write(encode(cmd::DownloadFile{"NOPE.bin"}));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0], (Bytes{0x00, 7, 0x36, 0x1A, 0x00}));

  // Download-all: every file's packets in list order, then one end frame.
  const auto all = ring.write(encode(cmd::DownloadAllFiles{}), 10'000);
  // 8 mono packets, 16 dual packets, 1 plain packet, then the single end frame.
  ASSERT_EQ(all.size(), 8u + 16u + 1u + 1u);
  EXPECT_EQ(all.back(), (Bytes{0x00, 7, 0x36, 0x1D}));
  EXPECT_EQ(ring.control({{"op", "state"}})["downloading"], false);

  // Deleting one file and then formatting leaves the storage empty.
  ring.write(encode(cmd::DeleteFile{"talk_d.bin"}));
  ring.write(encode(cmd::FormatFs{}));
  EXPECT_TRUE(ring.control({{"op", "state"}})["files"].empty());
  const auto empty = ring.write(encode(cmd::ListFiles{}));
  // Empty storage still answers the list request with one frame, marked empty.
  ASSERT_EQ(empty.size(), 1u);
  const ring::ParsedResponse end = ring::parser::parse_response(empty[0]);
  ASSERT_TRUE(end.is<reply::FileList>());
  EXPECT_TRUE(end.get<reply::FileList>()->is_empty());
}

struct DownloadFaultCase {
  const char* name;
  json fault;
  std::size_t frames;           // what the ring sends in all
  int drops;                    // links dropped
  std::optional<std::string> failure;  // the tracked download's failure; nullopt: still waiting
};

TEST(RingModelFiles, DownloadFaultsAtPacketK) {
  // "at" counts packets from 1, and the fault takes that packet's place. A stall at 3 sends
  // packets 1 and 2. An early end at 4 sends three packets and the end frame, leaving 300 of 800
  // bytes. A failure at 2 sends one packet and then the status. A drop at 5 sends four packets and
  // drops the link. A fault on NOTE.txt leaves VOICE_8.bin whole: 8 packets and the end frame.
  const std::vector<DownloadFaultCase> cases = {
      {"stall", {{"kind", "downloadStall"}, {"at", 3}}, 2, 0, std::nullopt},
      {"early end", {{"kind", "downloadEarlyEnd"}, {"at", 4}}, 4, 0,
       "device ended download but file is incomplete: packets=3/8, bytes=300/800"},
      {"failure", {{"kind", "downloadFail"}, {"at", 2}, {"status", 3}}, 2, 0, "device reported download failure (3)"},
      {"drop", {{"kind", "downloadDrop"}, {"at", 5}}, 4, 1, std::nullopt},
      {"another file is untouched", {{"kind", "downloadStall"}, {"at", 1}, {"file", "NOTE.txt"}}, 9, 0, ""},
  };
  for (const DownloadFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(storage_scenario());
    ring.control({{"op", "addFault"}, {"fault", c.fault}});
    // 60 s lets every scheduled packet go out, so a stall shows as nothing further sent.
    const auto frames = ring.write(encode(cmd::DownloadFile{"VOICE_8.bin"}), 60'000);
    EXPECT_EQ(frames.size(), c.frames);
    EXPECT_EQ(ring.host.drops, c.drops);
    // Even a stalled or dropped download leaves no scheduled work behind.
    EXPECT_TRUE(ring.host.idle());
    TrackedDownload download("VOICE_8.bin");
    download.feed(frames);
    auto outcome = download.outcome.try_take();
    // nullopt means the tracked download is still waiting, an empty string means it succeeded, and
    // anything else is the exact failure text.
    if (!c.failure) {
      EXPECT_FALSE(outcome.has_value());
    } else if (c.failure->empty()) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(outcome->ok());
    } else {
      ASSERT_TRUE(outcome.has_value());
      ASSERT_FALSE(outcome->ok());
      EXPECT_EQ(outcome->error().to_string(), *c.failure);
    }
    // The fault is spent: the next download runs whole.
    EXPECT_EQ(ring.write(encode(cmd::DownloadFile{"VOICE_8.bin"}), 60'000).size(), 9u);
  }
}

TEST(RingModelFiles, ScenarioErrorsNameTheKey) {
  // An unreadable WAV is rejected.
  EXPECT_THROW(make_ring_model({{"files", {{{"name", "X.bin"}, {"wavHex", "00"}}}}}), std::invalid_argument);
  // A WAV is rejected for a name that recording_channels maps to no codec, here one without "_".
  EXPECT_THROW(make_ring_model({{"files", {{{"name", "PLAIN.bin"}, {"wavHex", tone_wav_hex(8, 1)}}}}}), std::invalid_argument);
  // A packet size of 0 is rejected.
  EXPECT_THROW(make_ring_model({{"storage", {{"packetSize", 0}}}}), std::invalid_argument);
  try {
    // 101 percent is out of range, and the message must name the key.
    make_ring_model({{"battery", {{"percent", 101}}}});
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("percent"), std::string::npos) << e.what();
  }
  // Case is ignored: "c" reads as "C", which is mono.
  EXPECT_EQ(recording_channels("REC_c.bin"), 1u);
  // Without a dot, the code runs to the end of the name.
  EXPECT_EQ(recording_channels("REC_D"), 2u);
  // "B_C" lies between the first "_" and the first "." and is more than one character.
  EXPECT_EQ(recording_channels("A_B_C.x"), std::nullopt);
  EXPECT_EQ(recording_channels("REC.bin"), std::nullopt);
  // "9" is none of the codes.
  EXPECT_EQ(recording_channels("REC_9.bin"), std::nullopt);
}

}  // namespace
}  // namespace vradio::ring_model::test
