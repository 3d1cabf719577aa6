/*
 * Checks decoding of downloaded ring recordings into PCM by codec code: ADPCM mono and dual files,
 * their sample rate and channel count, and the error texts for bad lengths, bad rates, Opus
 * without a decoder and unknown codecs. A dual file must match the live stereo decoder fed in
 * chunks. Files marked suspicious are refused before decoding, and codec names map to codes and
 * back.
 */
#include "ring-core/src/protocol/audio_file.h"

#include <gtest/gtest.h>

#include <string>

#include "ring-core/src/protocol/adpcm.h"
#include "ring-core/tests/protocol/reply_hex.h"

namespace ring::audio_file {
namespace {

using test::hex;
using Samples = std::vector<std::int16_t>;

// Expected error for an Opus file when no Opus decoder has been set.
const char* const kOpusText =
    "OPUS file decoder is not configured: call setOpusFileDecoder(decoder) first. Ring OPUS file container "
    "(raw Opus packets or Ogg), frame size, sample rate, and channel count need confirmation from a "
    "real-device sample.";

// A null `error` means the case must succeed; otherwise only the message is compared and the other
// result fields are ignored.
struct DecodeCase {
  const char* name;
  const char* bytes;
  std::uint8_t codec;
  std::optional<std::uint32_t> rate;
  // success
  Samples pcm;
  std::uint32_t channels;
  std::uint32_t sample_rate;
  // failure (when set)
  const char* error;
};

TEST(RecordedAudio, FilesOfEachCodec) {
  // With no rate given, these cases expect 8000. Dual bytes alternate left then right, so an odd
  // length leaves left two samples ahead. pcmSamples=6 for sample rate 0 shows that decoding runs
  // before the metadata check, and code 7 reports as "unknown" like kUnknownCodec.
  const DecodeCase cases[] = {
      {"empty mono file", "", kAdpcmMono, std::nullopt, {}, 1, 8000, nullptr},
      {"mono file", "70 07", kAdpcmMono, std::nullopt, {11, 13, 14, 37}, 1, 8000, nullptr},
      {"mono file at a given rate", "70", kAdpcmMono, 16000u, {11, 13}, 1, 16000, nullptr},
      // left 70 07 -> 11 13 14 37, right 70 00 -> 11 13 14 15
      {"dual file", "70 70 07 00", kAdpcmDual, std::nullopt, {11, 11, 13, 13, 14, 14, 37, 15}, 2, 8000, nullptr},
      {"empty dual file", "", kAdpcmDual, 44100u, {}, 2, 44100, nullptr},
      {"dual file of odd length", "70 70 07", kAdpcmDual, std::nullopt, {}, 0, 0,
       "ADPCM stereo file left/right sample counts differ, cannot interleave to PCM: left=4, right=2"},
      {"dual file of one byte", "70", kAdpcmDual, std::nullopt, {}, 0, 0,
       "ADPCM stereo file left/right sample counts differ, cannot interleave to PCM: left=2, right=0"},
      {"sample rate 0", "70 07 00", kAdpcmMono, 0u, {}, 0, 0,
       "decoded ring audio metadata is invalid: channels=1, sampleRate=0, pcmSamples=6"},
      {"opus", "70", kOpus, std::nullopt, {}, 0, 0, kOpusText},
      {"unknown codec", "70", kUnknownCodec, std::nullopt, {}, 0, 0,
       "unrecognized ring offline recording codec: unknown"},
      {"codec code out of range", "70", 7, std::nullopt, {}, 0, 0,
       "unrecognized ring offline recording codec: unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    const auto result = decode(bytes, c.codec, c.rate);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->pcm, c.pcm);
      EXPECT_EQ(result->channels, c.channels);
      EXPECT_EQ(result->sample_rate, c.sample_rate);
    }
  }
}

TEST(RecordedAudio, DualFileMatchesTheLiveStereoDecoder) {
  std::vector<std::uint8_t> bytes(1000);
  // i*37+11 truncated to a byte gives varied, repeatable data.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const auto file = decode(bytes, kAdpcmDual, std::nullopt);
  ASSERT_TRUE(file);
  adpcm::StereoState live;
  Samples streamed;
  // 77-byte chunks are odd, so every chunk boundary leaves a byte waiting in one channel. The last
  // chunk is 76 bytes and 1000 is even, so nothing is left pending and the file gives two samples
  // per byte.
  for (std::size_t at = 0; at < bytes.size(); at += 77) {
    const auto part = std::span(bytes).subspan(at, std::min<std::size_t>(77, bytes.size() - at));
    const Samples got = adpcm::interleave_stereo(live, part);
    streamed.insert(streamed.end(), got.begin(), got.end());
  }
  EXPECT_EQ(file->pcm, streamed);
  EXPECT_EQ(file->pcm.size(), 2 * bytes.size());
}

TEST(RecordedAudio, SuspiciousFilesAreRefused) {
  for (std::uint8_t codec : {kAdpcmMono, kAdpcmDual, kOpus, kUnknownCodec}) {
    // The fourth field marks the file suspicious, and it is refused for every codec even though
    // "70 07" decodes fine as mono.
    RecordedFile file{"rec_0001.adp", hex("70 07"), "adpcm", true, codec};
    const auto result = decode_file(file, 8000u);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "ring offline recording file is incomplete, refusing to decode: rec_0001.adp");

    // decode_downloaded reports the same refusal with the DataIntegrity kind.
    const auto downloaded = decode_downloaded(file);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().kind(), RingErrorKind::DataIntegrity);
  }
}

TEST(RecordedAudio, DownloadedFiles) {
  // With no rate, the mono file decodes at 8000 Hz, and name, data, type and codec are copied into
  // the result.
  const auto ok = decode_downloaded({"a.adp", hex("70 07"), "adpcm", false, kAdpcmMono});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a.adp");
  EXPECT_EQ(ok->data, hex("70 07"));
  EXPECT_EQ(ok->pcm, (Samples{11, 13, 14, 37}));
  EXPECT_EQ(ok->file_type, "adpcm");
  EXPECT_EQ(ok->channels, 1u);
  EXPECT_EQ(ok->sample_rate, 8000u);
  EXPECT_FALSE(ok->suspicious);
  EXPECT_EQ(ok->codec, kAdpcmMono);

  const auto odd = decode_downloaded({"b.adp", hex("70"), std::nullopt, false, kAdpcmDual});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), RingErrorKind::DataIntegrity);
  // The dual decode error is wrapped: its kind becomes DataIntegrity and the message only contains
  // the decoder's text, hence find rather than equality.
  EXPECT_NE(odd.error().to_string().find(
                "ADPCM stereo file left/right sample counts differ, cannot interleave to PCM: left=2, right=0"),
            std::string::npos);
}

TEST(RecordedAudio, CodecNames) {
  // Names must match exactly, so case and trailing spaces matter; codec_name maps an out-of-range
  // code like 200 to "unknown".
  EXPECT_EQ(codec_from_name("adpcm-mono"), kAdpcmMono);
  EXPECT_EQ(codec_from_name("adpcm-dual"), kAdpcmDual);
  EXPECT_EQ(codec_from_name("opus"), kOpus);
  EXPECT_EQ(codec_from_name("unknown"), kUnknownCodec);
  EXPECT_EQ(codec_from_name("ADPCM-MONO"), std::nullopt);
  EXPECT_EQ(codec_from_name("opus "), std::nullopt);
  EXPECT_EQ(codec_from_name(""), std::nullopt);
  EXPECT_EQ(codec_name(kAdpcmDual), "adpcm-dual");
  EXPECT_EQ(codec_name(200), "unknown");
}

}  // namespace
}  // namespace ring::audio_file
