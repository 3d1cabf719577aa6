// With noise reduction, automatic gain and the limiter made neutral, the enhancer is its two
// high-pass sections and its low-pass section. sox's `highpass` and `lowpass` effects are the
// same cookbook sections (two poles, width given as Q = 1/sqrt(2)), so sox run over the same
// input must agree with the enhancer to within rounding.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring-core/src/voice/streaming_voice_enhancer.h"
#include "ring-core/tests/voice/test_signal.h"

namespace ring::voice {
namespace {

namespace fs = std::filesystem;

void write_raw(const fs::path& path, const Pcm16& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

Pcm16 read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Pcm16 samples(bytes.size() / 2);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * 2),
            reinterpret_cast<char*>(samples.data()));
  return samples;
}

TEST(FilterChainAgainstSox, NeutralChainEqualsTheBiquads) {
  ASSERT_EQ(std::system("sox --version >/dev/null 2>&1"), 0) << "sox is needed for this comparison";
  struct Case {
    double rate;
    double highpass;
    double lowpass;  // 0: the default
    std::uint32_t fft;
  };
  const Case cases[] = {
      {16000, 180, 0, 256},
      {48000, 180, 0, 256},
      {8000, 300, 3000, 512},
      {44100, 80.5, 7000, 64},
  };
  const fs::path dir = fs::temp_directory_path() / ("voice-sox-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    StreamingVoiceEnhancerOptions options;
    options.overSubtract = 0;  // every spectral gain is 1
    options.gainFloor = 1;
    options.maxGain = 1;  // the automatic gain stays 1
    options.peakCeiling = 1;  // nothing reaches the ceiling: the limiter gain stays 1
    options.limiterLookaheadMs = 0;
    options.warmupMs = 0;
    options.fftSize = c.fft;
    options.highpassHz = c.highpass;
    if (c.lowpass > 0) options.lowpassHz = c.lowpass;
    auto made = StreamingVoiceEnhancer::create(c.rate, 1, options);
    ASSERT_TRUE(made.ok());
    const double lowpass = made->config().lowpass_hz;

    const Pcm16 input = testing::speech_like(c.rate, static_cast<std::size_t>(c.rate * 1.5), 1, 0.25, 0.02, 9);
    auto head = made->push(input);
    ASSERT_TRUE(head.ok());
    auto tail = made->flush();
    ASSERT_TRUE(tail.ok());
    Pcm16 ours = *head;
    ours.insert(ours.end(), tail->pcm.begin(), tail->pcm.end());
    ASSERT_EQ(ours.size(), input.size());
    EXPECT_EQ(tail->stats.limiterDb, 0.0);
    EXPECT_EQ(tail->stats.gainDb, 0.0);

    const fs::path in_path = dir / "in.raw";
    const fs::path out_path = dir / "out.raw";
    write_raw(in_path, input);
    std::ostringstream command;
    command.precision(17);
    const char* q = "0.70710678118654757q";
    command << "sox -D -t raw -r " << c.rate << " -e signed -b 16 -c 1 " << in_path << " -t raw -e signed -b 16 -c 1 "
            << out_path << " highpass " << c.highpass << ' ' << q << " highpass " << c.highpass << ' ' << q
            << " lowpass " << lowpass << ' ' << q << " 2>/dev/null";
    ASSERT_EQ(std::system(command.str().c_str()), 0) << command.str();
    const Pcm16 theirs = read_raw(out_path);
    ASSERT_EQ(theirs.size(), input.size());

    // The first hop is the rising half of the first window; from then on the squared windows
    // of two frames sum to 1. The low-pass still remembers that first hop for a few
    // milliseconds, so the comparison starts 10 ms later.
    const std::size_t hop = c.fft / 2 + static_cast<std::size_t>(c.rate / 100);
    int worst = 0;
    for (std::size_t i = hop; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(worst, 2) << "rate " << c.rate;
    // Most of that is the output scale: sox writes v * 32768, the enhancer v * 32767.
    double worst_scaled = 0;
    for (std::size_t i = hop; i < ours.size(); ++i) {
      worst_scaled = std::max(worst_scaled, std::fabs(ours[i] - theirs[i] * (32767.0 / 32768.0)));
    }
    EXPECT_LE(worst_scaled, 1.0) << "rate " << c.rate;
    // The comparison means something: the filters change the signal by far more than that.
    int changed = 0;
    for (std::size_t i = hop; i < ours.size(); ++i) changed = std::max(changed, std::abs(ours[i] - input[i]));
    EXPECT_GT(changed, 100) << "rate " << c.rate;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ring::voice
