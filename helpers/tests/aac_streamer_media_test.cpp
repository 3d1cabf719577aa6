// aac-streamer's core over the real encoder: how the bytes are cut into pieces does not change the
// file, and the file decodes back to the stream that went in.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/aac-streamer/aac_streamer_core.h"
#include "helpers/shared/media/media.h"

namespace ring::aac {
namespace {

namespace fs = std::filesystem;

// Builds an interleaved 440 Hz tone at amplitude 12000, with each frame's value repeated once per
// channel. For example, 16000 Hz over 2 seconds gives 32000 frames: 32000 samples for mono, 64000
// for stereo.
std::vector<std::int16_t> sine(int rate, double seconds, int channels) {
  std::vector<std::int16_t> samples;
  const int frames = static_cast<int>(rate * seconds);
  for (int i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * 440 * i / rate)));
    for (int c = 0; c < channels; ++c) samples.push_back(value);
  }
  return samples;
}

// Reads the whole file as bytes through stream iterators. A file that cannot be opened yields an
// empty string, which the size floor in the first test catches.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AacStreamerMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps test processes running at the same time apart.
    // TearDown removes the directory with everything written into it.
    dir_ = fs::temp_directory_path() / ("aac-streamer-media-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  // One encoder for the whole fixture, handed by reference to every core a test creates.
  std::unique_ptr<AacEncoder> encoder_ = makeMediaAacEncoder();
};

TEST_F(AacStreamerMediaTest, PiecesOfOneByteWriteTheSameFileAsOneWrite) {
  const auto samples = sine(16000, 2, 1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  // Two bytes per int16 sample, so 32000 mono samples give 64000 bytes.
  const std::size_t size = samples.size() * 2;

  auto whole = AacStreamerCore::create(*encoder_, path("whole.m4a"), 16000, 44100, 1, 64000);
  ASSERT_TRUE(whole);
  ASSERT_TRUE((*whole)->writePcmBytes({bytes, size}));
  ASSERT_TRUE((*whole)->finish());

  auto pieces = AacStreamerCore::create(*encoder_, path("pieces.m4a"), 16000, 44100, 1, 64000);
  ASSERT_TRUE(pieces);
  // Each byte goes in on its own, so the core must carry half a sample over from one call to the
  // next and still write a file identical byte for byte.
  for (std::size_t i = 0; i < size; ++i) ASSERT_TRUE((*pieces)->writePcmBytes({bytes + i, 1}));
  ASSERT_TRUE((*pieces)->finish());

  const std::string a = contents(path("whole.m4a"));
  // The size floor keeps two empty or failed outputs from passing as equal.
  EXPECT_GT(a.size(), 1000u);
  EXPECT_EQ(a, contents(path("pieces.m4a")));
}

TEST_F(AacStreamerMediaTest, TheFileDecodesBackAtTheOutputRate) {
  const struct {
    int inputRate, outputRate, channels;
  } cases[] = {{16000, 16000, 1}, {16000, 44100, 1}, {48000, 24000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inputRate) + " -> " + std::to_string(c.outputRate));
    const auto samples = sine(c.inputRate, 2, c.channels);
    // Every case writes to the same file name in the test directory.
    const std::string out = path("decode.m4a");
    auto core = AacStreamerCore::create(*encoder_, out, c.inputRate, c.outputRate, static_cast<std::uint32_t>(c.channels), 96000);
    ASSERT_TRUE(core);
    ASSERT_TRUE((*core)->writePcm(samples));
    ASSERT_TRUE((*core)->finish());
    auto reader = media::PcmReader::open(out);
    ASSERT_TRUE(reader) << reader.error().description;
    EXPECT_EQ((*reader)->sampleRate(), c.outputRate);
    EXPECT_EQ((*reader)->channelCount(), static_cast<std::uint32_t>(c.channels));
    // The encoder's priming is cut on decoding; its padding of the last frame is not.
    EXPECT_NEAR(static_cast<double>((*reader)->length()), 2.0 * c.outputRate, 2048);
    // The length is exact: reading yields exactly that many frames.
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(c.channels), std::vector<float>(4096));
    // The read is planar: one float buffer of 4096 frames per channel, and pointers holds their
    // addresses in channel order.
    std::vector<float*> pointers;
    for (auto& p : planes) pointers.push_back(p.data());
    std::int64_t total = 0;
    for (;;) {
      auto n = (*reader)->read(pointers.data(), 4096);
      ASSERT_TRUE(n);
      // A read of zero frames marks the end of the stream.
      if (*n == 0) break;
      total += static_cast<std::int64_t>(*n);
    }
    // The frames read must add up to length(), and the position must stop there, so length()
    // reports exactly what reading delivers.
    EXPECT_EQ(total, (*reader)->length());
    EXPECT_EQ((*reader)->framePosition(), total);
  }
}

}  // namespace
}  // namespace ring::aac
