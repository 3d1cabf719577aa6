// aac-streamer's encoding core: takes 16-bit PCM bytes in pieces of any size, writes only whole
// frames to the encoder and keeps the rest for the next piece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "helpers/aac-streamer/encoder.h"
#include "ring-core/src/util/result.h"

namespace ring::aac {

struct AacStreamerCoreError {
  std::string operation;              // the step that failed, or the whole message without a status
  std::optional<std::int32_t> status;  // the encoder's code for that step

  // "<operation> failed with OSStatus <status>", followed by " ('abcd')" when the four bytes of the
  // status, most significant first, are all printable ASCII; the operation alone without a status.
  std::string description() const;
};

// The one message for arguments that the core refuses.
inline constexpr const char* kInvalidFormatMessage = "invalid sample rate, channels, or bit rate";

// Sanity bounds on the stream: channels per frame and sample rates in Hz.
inline constexpr std::uint32_t kMaxChannels = 8;
inline constexpr double kMinSampleRate = 1'000;
inline constexpr double kMaxSampleRate = 768'000;

class AacStreamerCore {
 public:
  using DisposeFile = std::function<std::int32_t(AacEncodedFile&)>;
  template <class T>
  using CoreResult = Result<T, AacStreamerCoreError>;

  // Creates and opens the output file. `disposeFile` closes it (default: the encoder's dispose).
  static CoreResult<std::unique_ptr<AacStreamerCore>> create(AacEncoder& encoder, const std::string& outputPath,
                                                             double inputSampleRate, double outputSampleRate,
                                                             std::uint32_t channels, std::uint32_t bitRate,
                                                             DisposeFile disposeFile = {});
  // Closes the file if it is still open.
  ~AacStreamerCore();
  AacStreamerCore(const AacStreamerCore&) = delete;
  AacStreamerCore& operator=(const AacStreamerCore&) = delete;

  // Appends the bytes and writes every whole frame.
  CoreResult<void> writePcmBytes(std::span<const std::uint8_t> bytes);
  // Samples in native byte order.
  CoreResult<void> writePcm(std::span<const std::int16_t> samples);
  // Checks that no partial frame is left and closes the file.
  CoreResult<void> finish();
  // Gives up: closes the file without writing anything more. Never fails.
  void abort();

  std::size_t carrySize() const { return carry_.size(); }
  bool finished() const { return finished_; }
  bool aborted() const { return aborted_; }

 private:
  AacStreamerCore(std::uint32_t channels, DisposeFile disposeFile);

  std::unique_ptr<AacEncodedFile> outputFile_;
  bool shouldDispose_ = true;
  std::uint32_t bytesPerFrame_;
  std::vector<std::uint8_t> carry_;
  bool finished_ = false;
  bool aborted_ = false;
  DisposeFile disposeFile_;
};

// Command-line syntax. A sample rate is a floating-point number (decimal, exponent, hexadecimal,
// "inf"; no surrounding space) greater than 0; a count is an unsigned 32-bit decimal integer other
// than 0, with an optional leading "+".
std::optional<double> parseSampleRateArgument(const std::string& text);
std::optional<std::uint32_t> parseCountArgument(const std::string& text);

// The whole program over an encoder and a byte source: returns the exit status and, on failure,
// the line for standard error (without its line feed).
struct RunOutcome {
  int status = 0;
  std::string errorLine;
};
// `read` reads standard input: > 0 bytes read, 0 at the end, < 0 a failure with -errno.
RunOutcome runAacStreamer(const std::vector<std::string>& args, AacEncoder& encoder,
                          const std::function<long(std::uint8_t* buffer, std::size_t capacity)>& read);

}  // namespace ring::aac
