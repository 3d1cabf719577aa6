/*
 * Streams 16-bit interleaved PCM into an encoder's output file. create refuses formats no encoder
 * takes, then asks the encoder to complete the output format, creates the file, sets the client
 * PCM format and the converter's bit rate, and deletes the file if any step after its creation
 * fails. writePcmBytes buffers incoming bytes in carry_ and hands the file only whole frames;
 * finish refuses a trailing partial frame and closes the file through disposeFile_, while abort
 * and the destructor close it without reporting a status. runAacStreamer ties these to
 * command-line arguments and a read callback and turns each failure into one error line.
 */
#include "helpers/aac-streamer/aac_streamer_core.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace ring::aac {

namespace {

using Error = AacStreamerCoreError;

// Lets any CoreResult function return the failure directly; without a status, description() prints
// the operation text alone.
Err<Error> fail(std::string operation, std::optional<std::int32_t> status = std::nullopt) {
  return Err(Error{std::move(operation), status});
}

// Both bounds are inclusive: 1000 and 768000 pass, while NaN and the infinities fail the isfinite
// test.
bool rateInRange(double rate) { return std::isfinite(rate) && rate >= kMinSampleRate && rate <= kMaxSampleRate; }

}  // namespace

// The status is read as four bytes, most significant first, and the first byte outside 32–126
// returns the plain text. For example, status -1 is 0xFFFFFFFF as unsigned, its first byte is 255,
// and the result is only "<operation> failed with OSStatus -1".
std::string AacStreamerCoreError::description() const {
  if (!status) return operation;
  std::string text = operation + " failed with OSStatus " + std::to_string(*status);
  const auto bits = static_cast<std::uint32_t>(*status);
  char chars[4];
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(bits >> (24 - 8 * i));
    if (c < 32 || c > 126) return text;
    chars[i] = static_cast<char>(c);
  }
  text += " ('";
  text.append(chars, 4);
  text += "')";
  return text;
}

// Two bytes per 16-bit sample, so stereo gives 4 bytes per frame. create checks channels against
// kMaxChannels before calling this constructor.
AacStreamerCore::AacStreamerCore(std::uint32_t channels, DisposeFile disposeFile)
    : bytesPerFrame_(channels * 2), disposeFile_(std::move(disposeFile)) {}

AacStreamerCore::CoreResult<std::unique_ptr<AacStreamerCore>> AacStreamerCore::create(
    AacEncoder& encoder, const std::string& outputPath, double inputSampleRate, double outputSampleRate,
    std::uint32_t channels, std::uint32_t bitRate, DisposeFile disposeFile) {
  // 1. Nothing is created for a stream that cannot be encoded. Besides zero values this refuses
  //    what no encoder takes and what would make the buffers grow without bound.
  if (!(inputSampleRate > 0) || !(outputSampleRate > 0) || channels == 0 || bitRate == 0 ||
      channels > kMaxChannels || !rateInRange(inputSampleRate) || !rateInRange(outputSampleRate)) {
    return fail(kInvalidFormatMessage);
  }
  // The default disposer refers to the encoder by reference, so the encoder must outlive the core.
  if (!disposeFile) disposeFile = [&encoder](AacEncodedFile& file) { return encoder.dispose(file); };
  // 2.
  std::unique_ptr<AacStreamerCore> core(new AacStreamerCore(channels, std::move(disposeFile)));
  // 3.
  AacOutputFormat output;
  // Only the rate and the channel count are set here; completeFormat fills in the rest or refuses
  // the format.
  output.sampleRate = outputSampleRate;
  output.channelsPerFrame = channels;
  if (const auto status = encoder.completeFormat(output); status != 0) {
    return fail("AudioFormatGetProperty(kAudioFormatProperty_FormatInfo)", status);
  }
  // 4.
  std::unique_ptr<AacEncodedFile> file;
  if (const auto status = encoder.createFile(outputPath, output, file); status != 0) {
    return fail("ExtAudioFileCreateWithURL", status);
  }
  // A zero status with no file still counts as failure. Nothing exists on disk to remove yet, so
  // discard is not used.
  if (!file) return fail("ExtAudioFileCreateWithURL returned no file");
  // 5.-7. From here a failure closes the file and deletes it.
  auto discard = [&](Err<Error> error) {
    (void)core->disposeFile_(*file);
    file.reset();
    (void)::unlink(outputPath.c_str());  // a failure to delete is not reported
    return error;
  };
  PcmClientFormat client;
  client.sampleRate = inputSampleRate;
  // Packed interleaved PCM has one frame per packet, so the packet size and the frame size are
  // equal.
  client.bytesPerPacket = core->bytesPerFrame_;
  client.bytesPerFrame = core->bytesPerFrame_;
  client.channelsPerFrame = channels;
  if (const auto status = file->setClientFormat(client); status != 0) {
    return discard(fail("ExtAudioFileSetProperty(kExtAudioFileProperty_ClientDataFormat)", status));
  }
  AacConverter* converter = nullptr;
  if (const auto status = file->getConverter(converter); status != 0) {
    return discard(fail("ExtAudioFileGetProperty(kExtAudioFileProperty_AudioConverter)", status));
  }
  // A success status that still leaves the converter null is treated as a failure.
  if (converter == nullptr) return discard(fail("ExtAudioFile returned no AudioConverter"));
  if (const auto status = converter->setBitRate(bitRate); status != 0) {
    return discard(fail("AudioConverterSetProperty(kAudioConverterEncodeBitRate)", status));
  }
  // 8.
  core->outputFile_ = std::move(file);
  return core;
}

AacStreamerCore::~AacStreamerCore() {
  if (shouldDispose_ && outputFile_) (void)disposeFile_(*outputFile_);
}

// Example with stereo (4 bytes per frame): an empty carry plus 10 incoming bytes gives n = 8, so 2
// frames are written and 2 bytes stay in carry_. A following call with 2 bytes makes 4, which is
// one frame.
AacStreamerCore::CoreResult<void> AacStreamerCore::writePcmBytes(std::span<const std::uint8_t> bytes) {
  if (aborted_) return fail("encoder aborted");
  if (finished_) return fail("encoder already finished");
  carry_.insert(carry_.end(), bytes.begin(), bytes.end());
  const std::size_t n = carry_.size() - carry_.size() % bytesPerFrame_;
  // Fewer bytes than one frame are only kept; no write is attempted.
  if (n == 0) return {};
  if (!outputFile_) return fail("encoder is not open");
  const auto frames = static_cast<std::uint32_t>(n / bytesPerFrame_);
  if (const auto status = outputFile_->write(frames, carry_.data(), n); status != 0) {
    return fail("ExtAudioFileWrite", status);
  }
  // The written bytes are removed only after a successful write; a failed write leaves them in
  // carry_.
  carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(n));
  return {};
}

AacStreamerCore::CoreResult<void> AacStreamerCore::writePcm(std::span<const std::int16_t> samples) {
  // The samples are passed on as raw bytes in host order, which is the native byte order that the
  // client format expects.
  return writePcmBytes({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()});
}

// The state checks come before the file is touched. shouldDispose_ and finished_ change before
// dispose runs, so a failing dispose is not repeated by the destructor, and a second finish is
// refused.
AacStreamerCore::CoreResult<void> AacStreamerCore::finish() {
  if (aborted_) return fail("encoder aborted");
  if (finished_) return fail("encoder already finished");
  if (!carry_.empty()) return fail("PCM stream ended with " + std::to_string(carry_.size()) + " incomplete bytes");
  if (!outputFile_) return fail("encoder is not open");
  auto file = std::move(outputFile_);
  shouldDispose_ = false;
  finished_ = true;
  if (const auto status = disposeFile_(*file); status != 0) return fail("ExtAudioFileDispose", status);
  return {};
}

// Pending bytes are dropped and the file is closed at most once. Both branches leave outputFile_
// empty and shouldDispose_ false, so a later finish, abort or destructor does nothing more to the
// file. The dispose status is ignored.
void AacStreamerCore::abort() {
  aborted_ = true;
  carry_.clear();
  if (shouldDispose_ && outputFile_) {
    auto file = std::move(outputFile_);
    shouldDispose_ = false;
    (void)disposeFile_(*file);
  } else {
    outputFile_.reset();
    shouldDispose_ = false;
  }
}

// Leading space is refused here because strtod would skip it. The end pointer must reach the end
// of the text, so "44100x" is refused. "inf" or an overflowing value passes this check and is
// refused later by create's range check. NaN fails !(value > 0).
std::optional<double> parseSampleRateArgument(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (!(value > 0)) return std::nullopt;
  return value;
}

// An optional "+" followed only by digits; "" and "+" are refused, and leading zeros are kept, so
// "007" gives 7. Overflow is checked after each digit, so "4294967296" fails at its last digit.
// The 64-bit accumulator never exceeds ten times 2^32 before that check.
std::optional<std::uint32_t> parseCountArgument(const std::string& text) {
  std::size_t i = text.starts_with('+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // Zero is refused here, so "0" and "+000" both fail.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

RunOutcome runAacStreamer(const std::vector<std::string>& args, AacEncoder& encoder,
                          const std::function<long(std::uint8_t* buffer, std::size_t capacity)>& read) {
  // The two argument errors in the form "Error Domain=<domain> Code=<code> "<description>"".
  auto argumentError = [](const char* description) {
    // Every argument error exits with status 1 under the same domain and code; only the
    // description differs.
    return RunOutcome{1, std::string("Error Domain=aac-streamer Code=2 \"") + description + "\""};
  };
  // 1.
  if (args.size() != 5) {
    return argumentError("usage: aac-streamer <output> <input-rate> <output-rate> <channels> <bit-rate>");
  }
  // 2.
  const auto inputRate = parseSampleRateArgument(args[1]);
  // The chain stops at the first bad argument and leaves every later one nullopt, so all four lead
  // to the one kInvalidFormatMessage.
  const auto outputRate = inputRate ? parseSampleRateArgument(args[2]) : std::nullopt;
  const auto channels = outputRate ? parseCountArgument(args[3]) : std::nullopt;
  const auto bitRate = channels ? parseCountArgument(args[4]) : std::nullopt;
  if (!bitRate) return argumentError(kInvalidFormatMessage);
  // 3.
  auto core = AacStreamerCore::create(encoder, args[0], *inputRate, *outputRate, *channels, *bitRate);
  // create's error already names the step that failed and its status.
  if (!core) return RunOutcome{1, core.error().description()};
  // 4. Released on every failure below, which closes the file.
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const long n = read(buffer.data(), buffer.size());
    if (n == 0) break;
    // The callback reports failure as -errno, so -n puts the positive errno back as the status
    // that is printed.
    if (n < 0) {
      // A failed read is no end of input: the file would look complete with only a part in it.
      return RunOutcome{1, AacStreamerCoreError{"read(standard input)", static_cast<std::int32_t>(-n)}.description()};
    }
    auto written = (*core)->writePcmBytes(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) return RunOutcome{1, written.error().description()};
  }
  // 5.
  if (auto finished = (*core)->finish(); !finished) return RunOutcome{1, finished.error().description()};
  // Reached only after finish has confirmed that no partial frame was left and the file closed
  // with status 0.
  return RunOutcome{};
}

}  // namespace ring::aac
