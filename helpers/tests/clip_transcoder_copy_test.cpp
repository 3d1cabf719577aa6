// copy's progress thread against the request: its lines and the result line never cross.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/clip-transcoder/clip_transcoder.h"
#include "helpers/shared/media/media.h"

namespace ring::clip {
namespace {

namespace fs = std::filesystem;

// SetUp writes one second of mono sine at 44100 Hz through the media layer's AAC writer. A failed
// ASSERT there ends the test before its body runs.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("clip-copy-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // One second of AAC, made with the media layer itself.
    source_ = (dir_ / "source.m4a").string();
    auto writer = media::AacFileWriter::create(source_, "ipod");
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->configure(44100, 1));
    ASSERT_TRUE((*writer)->open(64000));
    std::vector<float> samples(44100);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.0627f * static_cast<float>(i));
    const float* planes[] = {samples.data()};
    ASSERT_TRUE((*writer)->write(planes, static_cast<int>(samples.size())));
    ASSERT_TRUE((*writer)->finish());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string source_;
};

TEST_F(CopyTest, ProgressLinesEndBeforeTheCopyReturns) {
  std::mutex mutex;
  std::vector<std::string> events;
  // A slow host: each progress line takes a while to write, so the copy ends while one is being
  // written.
  const LineSink sink = [&](const nlohmann::json& line) {
    // The sleep comes before the lock is taken, so the test thread can record "returned" while a
    // line is still being written.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    events.push_back(line.dump());
    return true;
  };
  // Three rounds give a late progress line more than one chance to land after the return.
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    auto copied = copyAudio(source_, (dir_ / "copy.mp4").string(), sink);
    ASSERT_TRUE(copied) << copied.error().description;
    {
      std::lock_guard lock(mutex);
      events.push_back("returned");
    }
    // The pause gives any progress line still in flight time to land. One landing after the return
    // would push "returned" off the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);
    ASSERT_GE(events.size(), 2u);
    // The first event must be a progress line at exactly 0.
    EXPECT_EQ(events.front(), R"({"kind":"progress","value":0.0})");
    EXPECT_EQ(events.back(), "returned");
  }
}

TEST_F(CopyTest, ACopyOfAFileWithoutAudioWritesNoProgress) {
  std::vector<std::string> lines;
  const LineSink sink = [&](const nlohmann::json& line) {
    lines.push_back(line.dump());
    return true;
  };
  // The source does not exist, so the copy fails before it writes any progress line.
  auto copied = copyAudio((dir_ / "missing.m4a").string(), (dir_ / "copy.mp4").string(), sink);
  ASSERT_FALSE(copied);
  EXPECT_EQ(classify(copied.error()), ImportFailure::failed);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace ring::clip
