/*
 * Implements the aac-streamer encoder interfaces over the media layer. MediaEncoder checks the
 * output format and wraps a new AacFileWriter in a MediaFile. On that file, setClientFormat builds
 * the resampler and scratch planes, getConverter configures the writer and returns a
 * MediaConverter, and its setBitRate opens the writer; AacStreamerCore::create calls them in that
 * order. write pushes PCM into the resampler in blocks and drains float planes into the writer,
 * and dispose reaches MediaFile::finish, which flushes the resampler and finishes the writer.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "helpers/aac-streamer/encoder.h"

extern "C" {
#include <libavutil/error.h>
}

namespace ring::aac {

namespace {

constexpr int kBestQuality = 127;
// Also the length of each scratch plane and the most frames drained per pull.
constexpr int kBlockFrames = 4096;  // converted output per step stays about this size
constexpr int kInvalidArgument = AVERROR(EINVAL);

// The encoder's status for a failed step: FFmpeg's own code.
int status(const media::MediaError& error) { return error.libraryCode != 0 ? error.libraryCode : -1; }

// Rounds to the nearest integer, so 44100.4 becomes 44100.
int wholeRate(double rate) { return static_cast<int>(std::lround(rate)); }

class MediaConverter final : public AacConverter {
 public:
  explicit MediaConverter(media::AacFileWriter& writer) : writer_(writer) {}
  // The bit rate is used only to open the writer; a failure returns the library's code, or -1 when
  // that code is 0.
  std::int32_t setBitRate(std::uint32_t bitsPerSecond) override {
    auto opened = writer_.open(bitsPerSecond);
    return opened ? 0 : status(opened.error());
  }

 private:
  media::AacFileWriter& writer_;
};

class MediaFile final : public AacEncodedFile {
 public:
  MediaFile(std::unique_ptr<media::AacFileWriter> writer, const AacOutputFormat& format)
      : writer_(std::move(writer)), format_(format) {}

  std::int32_t setClientFormat(const PcmClientFormat& client) override {
    // Only a channel count equal to the output's and 16-bit samples are accepted; the rate may
    // differ because the resampler converts it.
    if (client.channelsPerFrame != format_.channelsPerFrame || client.bitsPerChannel != 16) return kInvalidArgument;
    channels_ = static_cast<int>(client.channelsPerFrame);
    inputRate_ = wholeRate(client.sampleRate);
    outputRate_ = wholeRate(format_.sampleRate);
    auto resampler = media::Resampler::create(channels_, inputRate_, media::Resampler::Input::int16Interleaved,
                                              outputRate_, kBestQuality);
    if (!resampler) return status(resampler.error());
    resampler_ = std::move(*resampler);
    // One float plane per channel, each kBlockFrames long, reused by every drain.
    planes_.assign(static_cast<std::size_t>(channels_), std::vector<float>(kBlockFrames));
    return 0;
  }

  std::int32_t getConverter(AacConverter*& converter) override {
    converter = nullptr;
    auto configured = writer_->configure(wholeRate(format_.sampleRate), static_cast<int>(format_.channelsPerFrame));
    if (!configured) return status(configured.error());
    converter_ = std::make_unique<MediaConverter>(*writer_);
    converter = converter_.get();
    return 0;
  }

  std::int32_t write(std::uint32_t frames, const std::uint8_t* data, std::size_t bytes) override {
    if (!resampler_) return kInvalidArgument;
    const std::size_t bytesPerFrame = static_cast<std::size_t>(channels_) * 2;
    // The byte count must match the frame count exactly; for stereo, 100 frames require 400 bytes.
    if (bytes != frames * bytesPerFrame) return kInvalidArgument;
    // Input in blocks whose converted output is about kBlockFrames, however far apart the rates.
    const auto block = static_cast<std::uint32_t>(
        std::clamp<double>(std::floor(double(kBlockFrames) * inputRate_ / outputRate_), 1.0, kBlockFrames));
    // With input 48000 and output 44100, block = floor(4096 × 48000 / 44100) = 4458, clamped to
    // 4096. With input 8000 and output 48000, block is 682.
    for (std::uint32_t done = 0; done < frames;) {
      const std::uint32_t n = std::min(block, frames - done);
      const std::uint8_t* at = data + done * bytesPerFrame;
      if (auto pushed = resampler_->push(&at, static_cast<int>(n)); !pushed) return status(pushed.error());
      // Draining after each push keeps the resampler's buffered output from piling up across a
      // large write.
      if (const int r = drain(); r != 0) return r;
      done += n;
    }
    return 0;
  }

  // Drains the converter and finishes the file.
  std::int32_t finish() {
    // Without a client format there is no resampler, so only the writer is finished.
    if (resampler_) {
      if (auto flushed = resampler_->flush(); !flushed) return status(flushed.error());
      if (const int r = drain(); r != 0) return r;
    }
    auto finished = writer_->finish();
    return finished ? 0 : status(finished.error());
  }

 private:
  // Each pull takes at most kBlockFrames, which is the length of the planes. The loop stops when
  // nothing is available or a pull yields no frames.
  int drain() {
    std::vector<float*> planes(planes_.size());
    for (std::size_t c = 0; c < planes_.size(); ++c) planes[c] = planes_[c].data();
    while (resampler_->available() > 0) {
      const int n = resampler_->pull(planes.data(), kBlockFrames);
      if (n <= 0) break;
      if (auto written = writer_->write(planes.data(), n); !written) return status(written.error());
    }
    return 0;
  }

  std::unique_ptr<media::AacFileWriter> writer_;
  AacOutputFormat format_;
  std::unique_ptr<media::Resampler> resampler_;
  std::unique_ptr<MediaConverter> converter_;
  std::vector<std::vector<float>> planes_;
  int channels_ = 0;
  int inputRate_ = 0;
  int outputRate_ = 0;
};

class MediaEncoder final : public AacEncoder {
 public:
  std::int32_t completeFormat(AacOutputFormat& format) override {
    const double rate = format.sampleRate;
    // The rate must be a whole number from 1 to 1e7, so 44100.5 is refused. The checks on channels
    // and rate are left to the writer.
    if (!std::isfinite(rate) || rate < 1 || rate > 1e7 || std::round(rate) != rate) return kInvalidArgument;
    auto checked = media::AacFileWriter::checkFormat(wholeRate(rate), static_cast<int>(format.channelsPerFrame));
    return checked ? 0 : status(checked.error());
  }

  std::int32_t createFile(const std::string& path, const AacOutputFormat& format,
                          std::unique_ptr<AacEncodedFile>& file) override {
    auto writer = media::AacFileWriter::create(path, "ipod");  // the M4A flavour of MPEG-4
    if (!writer) return status(writer.error());
    file = std::make_unique<MediaFile>(std::move(*writer), format);
    return 0;
  }

  // The unchecked cast means this encoder may dispose only files that its own createFile made.
  std::int32_t dispose(AacEncodedFile& file) override { return static_cast<MediaFile&>(file).finish(); }
};

}  // namespace

std::unique_ptr<AacEncoder> makeMediaAacEncoder() { return std::make_unique<MediaEncoder>(); }

}  // namespace ring::aac
