// The media layer of the audio helpers, over FFmpeg (libavformat, libavcodec, libswresample):
// probing a file's tracks, reading its audio as float planar PCM with an exact length, a stateful
// resampler, an AAC writer into MPEG-4 / M4A, and a stream-copy remuxer with progress.
//
// Every failure is a MediaError: an error domain, a code and a description. Failures that the
// callers tell apart come in the domains and codes their platform would report (out of space is
// (kPosixErrorDomain, 28), an unrecognised container (kMediaErrorDomain, kFormatNotRecognised), a
// missing decoder (kMediaErrorDomain, kDecoderNotFound)); everything else is (kFfmpegErrorDomain,
// the library's own negative code).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring::media {

inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kMediaErrorDomain = "AVFoundationErrorDomain";
inline constexpr const char* kFfmpegErrorDomain = "org.ffmpeg";
inline constexpr long kOperationNotSupported = -11838;
inline constexpr long kDecoderNotFound = -11833;
inline constexpr long kFormatNotRecognised = -11828;

struct MediaError {
  std::string domain;
  long code = 0;
  std::string description;
  int libraryCode = 0;  // FFmpeg's own (negative) code for the failure
};

template <class T>
using MediaResult = Result<T, MediaError>;

// The error for a negative FFmpeg code: errno values in the POSIX domain, the rest in FFmpeg's.
MediaError mediaError(int averror, const std::string& what);

// Switches the libraries' own logging off (they would write on standard error). Idempotent.
void quietMediaLogging();

// Four-character codes, most significant byte first ('aac ' is 0x61616320).
constexpr std::uint32_t fourCc(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
inline constexpr std::uint32_t kFormatAac = fourCc("aac ");
inline constexpr std::uint32_t kFormatHeAac = fourCc("aach");
inline constexpr std::uint32_t kFormatHeAacV2 = fourCc("aacp");
inline constexpr std::uint32_t kFormatAlac = fourCc("alac");
inline constexpr std::uint32_t kFormatFlac = fourCc("flac");
inline constexpr std::uint32_t kFormatLinearPcm = fourCc("lpcm");
inline constexpr std::uint32_t kFormatOpus = fourCc("opus");
inline constexpr std::uint32_t kFormatMp3 = fourCc(".mp3");

// The audio object type of an MPEG-4 AudioSpecificConfig (escape 31 resolved), or 0 when the
// bytes are too short to hold one.
int aacObjectType(std::span<const std::uint8_t> audioSpecificConfig);

// The format ID of an AAC track: 'aach' for object type 5 (SBR), 'aacp' for 29 (PS), else 'aac '.
// Without a config, the decoder's profile decides the same way (`profile`: FFmpeg's AAC profile
// number, -99 when unknown).
std::uint32_t aacFormatId(std::span<const std::uint8_t> audioSpecificConfig, int profile);

enum class TrackType { audio, video, other };

struct AudioStreamDescription {
  double sampleRate = 0;
  std::uint32_t formatId = 0;
  std::uint32_t channelsPerFrame = 0;
};

struct ProbedTrack {
  TrackType type = TrackType::other;
  int streamIndex = -1;
  AudioStreamDescription audio;  // audio tracks only
  double durationSeconds = 0;    // NaN when the file does not say
};

// The tracks of a file in file order. Cover art (an attached picture) is no track.
MediaResult<std::vector<ProbedTrack>> probeTracks(const std::string& path);

// Reads the first audio track of a file as 32-bit float planar PCM at its own rate and channel
// count. The length in frames is exact: taken from the header where the format states it exactly
// (PCM, FLAC), otherwise counted by decoding the track once. A file that ends before its stated
// length makes read() come back with 0 frames early.
class PcmReader {
 public:
  static MediaResult<std::unique_ptr<PcmReader>> open(const std::string& path);
  ~PcmReader();

  double sampleRate() const;
  std::uint32_t channelCount() const;
  std::int64_t length() const { return length_; }
  std::int64_t framePosition() const { return position_; }

  // Reads up to `frames` frames into `planes` (channelCount() pointers); 0 frames at the end.
  MediaResult<std::size_t> read(float* const* planes, std::size_t frames);

  struct State;

 private:
  explicit PcmReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
};

// A stateful sample-rate converter between two PCM layouts with the same channel count. Input is
// 16-bit interleaved or 32-bit float planar; output is always 32-bit float planar, kept inside until
// pulled. `quality` runs from 0 to 127, 127 being the best the converter offers.
class Resampler {
 public:
  enum class Input { int16Interleaved, floatPlanar };

  static MediaResult<std::unique_ptr<Resampler>> create(int channels, int inputRate, Input input, int outputRate,
                                                        int quality);
  ~Resampler();

  // Converts `frames` input frames (one pointer for interleaved input, one per channel for planar).
  // The output grows by about frames x outputRate / inputRate: callers feed bounded blocks.
  MediaResult<void> push(const std::uint8_t* const* data, int frames);
  // End of input: the converter's look-ahead comes out.
  MediaResult<void> flush();
  int available() const;
  // Moves up to `frames` converted frames into `planes`; returns how many.
  int pull(float* const* planes, int frames);

  struct State;

 private:
  explicit Resampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An AAC encoder (FFmpeg's own `aac`) writing into an MPEG-4 container: muxer "mp4" or "ipod"
// (M4A). The steps are separate so that a caller can tell which one failed:
// checkFormat, create (the file exists from here on), configure, open (bit rate), write any number
// of times (the container header goes out with the first write), finish (encoder drained, trailer
// written, file closed).
class AacFileWriter {
 public:
  // The encoder takes this sample rate and channel count.
  static MediaResult<void> checkFormat(int sampleRate, int channels);
  // Creates (or empties) the file at `path`.
  static MediaResult<std::unique_ptr<AacFileWriter>> create(const std::string& path, const std::string& muxer);
  ~AacFileWriter();  // closes the file without reporting when finish() did not run

  MediaResult<void> configure(int sampleRate, int channels);
  MediaResult<void> open(std::int64_t bitRate);
  // Float planar frames at the configured rate and channel count.
  MediaResult<void> write(const float* const* planes, int frames);
  MediaResult<void> finish();

  struct State;

 private:
  explicit AacFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Copies one audio stream of a file, packet for packet, into a new MPEG-4 file.
class StreamCopy {
 public:
  static MediaResult<std::unique_ptr<StreamCopy>> open(const std::string& inputPath, int streamIndex);
  ~StreamCopy();

  // The MPEG-4 muxer can carry the stream's codec.
  bool mp4CanCarry() const;
  // Writes the output; `progress` rises from 0 to 1 as the packets go out (written from this
  // thread, read from any).
  MediaResult<void> run(const std::string& outputPath, std::atomic<float>& progress);

  struct State;

 private:
  explicit StreamCopy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ring::media
