/*
 * Serves one clip request: it decodes the request line, then probes, copies or transcodes the
 * audio of the input file, writing progress lines and one final line through a LineSink. Failures
 * travel as ClipError, which carries either an ImportFailure or a library domain and code;
 * classify reduces it to one of four wire codes only at the end. copyAudio copies the single audio
 * track unchanged into a staged output while a thread reports progress. transcodeAudio reads float
 * PCM, resamples it in passes through PassConverter and encodes AAC into an MP4 file. runRequest
 * checks the paths before anything is opened and always tries to write a last line.
 */
#include "helpers/clip-transcoder/clip_transcoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/clip-transcoder/output_file.h"

namespace ring::clip {

namespace {

// Frames per planar buffer, and also the most frames the transcode reads or pulls in one step.
constexpr int kBufferFrames = 4096;
constexpr int kBestQuality = 127;

Err<ClipError> fail(ImportFailure failure) { return Err(ClipError::of(failure)); }
Err<ClipError> fail(const media::MediaError& error) { return Err(ClipError::of(error)); }

}  // namespace

// failed, and any value outside the enum, map to "extract-failed".
const char* rawValue(ImportFailure failure) {
  switch (failure) {
    case ImportFailure::unsupported: return "native-unsupported";
    case ImportFailure::noAudio: return "no-audio-track";
    case ImportFailure::storage: return "storage-unavailable";
    case ImportFailure::failed: break;
  }
  return "extract-failed";
}

// Keeps the failure itself, so classify returns it unchanged; the description is just its wire
// code.
ClipError ClipError::of(ImportFailure failure) { return ClipError{failure, {}, 0, rawValue(failure)}; }
// No failure is set, so classify decides from the domain and code.
ClipError ClipError::of(const media::MediaError& error) {
  return ClipError{std::nullopt, error.domain, error.code, error.description};
}
// The domain "request" matches no rule in classify, so request errors end as failed.
ClipError ClipError::of(const helpers::RequestError& error) {
  return ClipError{std::nullopt, "request", 0, error.message};
}

// An explicit failure wins. Otherwise only the listed domain-and-code pairs map to storage or
// unsupported, and every other pair, code 0 included, is failed.
ImportFailure classify(const ClipError& error) {
  if (error.failure) return *error.failure;
  const std::string& d = error.domain;
  const long c = error.code;
  if (d == "NSPOSIXErrorDomain" && c == 28) return ImportFailure::storage;
  if (d == "NSCocoaErrorDomain" && c == 640) return ImportFailure::storage;
  if (d == "AVFoundationErrorDomain" && (c == -11838 || c == -11833 || c == -11828)) return ImportFailure::unsupported;
  if ((d == "NSOSStatusErrorDomain" || d == "com.apple.coreaudio.avfaudio") && (c == 0x666D743F || c == 0x7479703F)) {
    return ImportFailure::unsupported;
  }
  return ImportFailure::failed;
}

// operation and input are required and the rest are optional; the first missing or mistyped field
// ends decoding with its error. The operation itself is not checked here: runRequest treats an
// unknown one as failed.
helpers::RequestResult<Command> decodeCommand(std::string_view line) {
  RING_TRY(fields, helpers::RequestLineProtocol::parse(line));
  Command command;
  RING_TRY(operation, fields->requiredString("operation"));
  command.operation = std::move(*operation);
  RING_TRY(input, fields->requiredString("input"));
  command.input = std::move(*input);
  RING_TRY(output, fields->optionalString("output"));
  command.output = std::move(*output);
  RING_TRY(sampleRate, fields->optionalDouble("sampleRate"));
  command.sampleRate = *sampleRate;
  RING_TRY(channels, fields->optionalUint32("numberOfChannels"));
  command.numberOfChannels = *channels;
  RING_TRY(bitrate, fields->optionalInt64("bitrate"));
  command.bitrate = *bitrate;
  return command;
}

// Exactly one audio track is required: none gives noAudio and several give unsupported. trackCount
// counts every track, audio or not.
ClipResult<Inspection> inspect(const std::string& path) {
  RING_TRY_MAP(tracks, media::probeTracks(path), ClipError::of);
  std::vector<const media::ProbedTrack*> audio;
  for (const auto& track : *tracks) {
    if (track.type == media::TrackType::audio) audio.push_back(&track);
  }
  if (audio.empty()) return fail(ImportFailure::noAudio);
  if (audio.size() > 1) return fail(ImportFailure::unsupported);
  Inspection inspection;
  inspection.audioTrack = *audio.front();
  inspection.description = audio.front()->audio;
  inspection.trackCount = tracks->size();
  const auto& d = inspection.description;
  if (d.channelsPerFrame == 0) return fail(ImportFailure::failed);
  if (!std::isfinite(d.sampleRate) || !(d.sampleRate > 0)) return fail(ImportFailure::failed);
  // MP3 below 32000 Hz is refused as unsupported, not as failed.
  if (d.sampleRate < 32000 && d.formatId == media::kFormatMp3) return fail(ImportFailure::unsupported);
  return inspection;
}

// The three AAC variants share "aac". Any other id is printed in hex, so 0x1234 gives
// "native-1234"; the 16-byte buffer holds the eight hex digits of any 32-bit value plus the
// terminator.
std::string codecName(std::uint32_t formatId) {
  switch (formatId) {
    case media::kFormatAac:
    case media::kFormatHeAac:
    case media::kFormatHeAacV2: return "aac";
    case media::kFormatAlac: return "alac";
    case media::kFormatFlac: return "flac";
    case media::kFormatLinearPcm: return "pcm";
    case media::kFormatOpus: return "opus";
    case media::kFormatMp3: return "mp3";
    default: break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", formatId);
  return std::string("native-") + hex;
}

nlohmann::json probeObject(const media::AudioStreamDescription& description, std::size_t trackCount,
                           double durationSeconds) {
  nlohmann::json probe = nlohmann::json::object();
  probe["codec"] = codecName(description.formatId);
  // True only for plain kFormatAac, not for the HE variants that codecName also calls "aac".
  probe["aacLc"] = description.formatId == media::kFormatAac;
  probe["trackCount"] = trackCount;
  probe["numberOfChannels"] = description.channelsPerFrame;
  probe["sampleRate"] = description.sampleRate;
  // A negative duration is clamped to 0, and NaN or infinity is written as the integer 0.
  if (std::isfinite(durationSeconds)) {
    probe["durationSeconds"] = std::max(durationSeconds, 0.0);
  } else {
    probe["durationSeconds"] = 0;
  }
  return probe;
}

ClipResult<nlohmann::json> sourceInfo(const std::string& path) {
  RING_TRY(inspection, inspect(path));
  return probeObject(inspection->description, inspection->trackCount, inspection->audioTrack.durationSeconds);
}

// ---- copy ---------------------------------------------------------------------------------------

namespace {

// Writes {"kind":"progress"} lines from its own thread: one at once, then one every 200 ms until
// cancelled. cancelAndWait() returns only after the thread has written its last line.
class CopyProgressTask {
 public:
  // The loop marks firstWritten_ on exit as well, so this wait returns even if the loop ends
  // without writing a line.
  CopyProgressTask(const std::atomic<float>& progress, const LineSink& writeLine)
      : progress_(progress), writeLine_(writeLine) {
    thread_ = std::thread([this] { loop(); });
    // The first line goes out before the export moves, so that it reads 0.
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return firstWritten_; });
  }
  ~CopyProgressTask() { cancelAndWait(); }

  // cancelled_ is set under the lock so the loop's predicate wait sees it. join returns only after
  // the loop's last writeLine, and a second call finds the thread no longer joinable, so the
  // destructor's call does nothing more.
  void cancelAndWait() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cancelled_) break;
      // Capped at 0.99, so a progress line never shows completion.
      const double value = std::min(static_cast<double>(progress_.load()), 0.99);
      // The lock is released during writeLine so that a slow sink does not block cancelAndWait
      // from setting cancelled_.
      lock.unlock();
      writeLine_({{"kind", "progress"}, {"value", value}});
      lock.lock();
      if (!firstWritten_) {
        firstWritten_ = true;
        wake_.notify_all();
      }
      // Waits 200 ms or until cancelled; the predicate guards against spurious wakeups.
      wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return cancelled_; });
    }
    if (!firstWritten_) {
      firstWritten_ = true;
      wake_.notify_all();
    }
  }

  // Both are held by reference, so progress and writeLine must outlive the task; in copyAudio they
  // are declared before it.
  const std::atomic<float>& progress_;
  const LineSink& writeLine_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  bool firstWritten_ = false;
  std::thread thread_;
};

}  // namespace

ClipResult<void> copyAudio(const std::string& input, const std::string& output, const LineSink& writeLine) {
  // 1.
  RING_TRY(inspection, inspect(input));
  // 2.-4. The one audio track, as it stands, is what goes out.
  RING_TRY_MAP(session, media::StreamCopy::open(input, inspection->audioTrack.streamIndex), ClipError::of);
  // 5. The container must be able to carry the codec.
  if (!(*session)->mp4CanCarry()) return fail(ImportFailure::unsupported);
  // 6. The copy goes into a staged file, whose content reaches the output only once it is
  // complete: a copy that fails leaves whatever was at the output as it was.
  RING_TRY(target, CopyOutput::open(output));
  // 7.-8.
  std::atomic<float> progress{0};
  CopyProgressTask progressTask(progress, writeLine);
  // run updates progress while the task's thread reads it, which is why progress is atomic.
  auto exported = (*session)->run((*target)->writePath(), progress);
  // 9.-10. No progress line may follow the result line: wait for the task to end.
  progressTask.cancelAndWait();
  if (!exported) return fail(exported.error());
  // commit's result becomes the copy's result.
  return (*target)->commit();
}

// ---- transcode ----------------------------------------------------------------------------------

namespace {

enum class ConvertStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Holds one kBufferFrames float plane per channel; frameLength counts the valid frames.
// pointers(offset) points each plane offset frames in, which lets a pull add to frames already
// filled.
struct PlanarBuffer {
  explicit PlanarBuffer(std::uint32_t channels) : planes(channels, std::vector<float>(kBufferFrames)) {}
  std::vector<float*> pointers(int offset = 0) {
    std::vector<float*> p;
    for (auto& plane : planes) p.push_back(plane.data() + offset);
    return p;
  }
  std::vector<std::vector<float>> planes;
  int frameLength = 0;
};

// What the input block answers: data in the input buffer, or the end of the stream.
struct InputAnswer {
  // An answer defaults to the end of the stream with no frames.
  ConvertStatus status = ConvertStatus::endOfStream;
  int frames = 0;
};

// Converts pulled source audio into output buffers of the output format (same channels; the rate
// changes), in passes.
class PassConverter {
 public:
  explicit PassConverter(media::Resampler& resampler) : resampler_(resampler) {}

  // Each call restarts at frameLength 0, so the caller must write out before calling again. Output
  // is pulled first, and a full buffer returns haveData. Otherwise one input block is pushed and
  // the loop pulls again. At the end of input the resampler is flushed once and drained, and the
  // pass that follows the flush returns endOfStream even with a partial buffer. Example: a pull
  // gives 1000 frames, 4096 input frames are pushed, and the next pull gives 3096, filling the
  // buffer.
  ConvertStatus convert(PlanarBuffer& out, PlanarBuffer& in, const std::function<InputAnswer(int)>& inputBlock,
                        std::optional<media::MediaError>& error) {
    out.frameLength = 0;
    for (;;) {
      auto at = out.pointers(out.frameLength);
      // A pull may yield 0 frames while the resampler waits for more input.
      out.frameLength += resampler_.pull(at.data(), kBufferFrames - out.frameLength);
      if (out.frameLength == kBufferFrames) return ConvertStatus::haveData;
      if (flushed_) return ConvertStatus::endOfStream;
      if (ended_) {
        if (auto r = resampler_.flush(); !r) {
          error = r.error();
          return ConvertStatus::error;
        }
        flushed_ = true;
        continue;
      }
      const InputAnswer answer = inputBlock(kBufferFrames);
      if (answer.status == ConvertStatus::haveData) {
        auto planes = in.pointers();
        std::vector<const std::uint8_t*> data;
        // The float planes are handed over as byte pointers, matching the floatPlanar input kind
        // the resampler was created with.
        for (float* p : planes) data.push_back(reinterpret_cast<const std::uint8_t*>(p));
        if (auto r = resampler_.push(data.data(), answer.frames); !r) {
          error = r.error();
          return ConvertStatus::error;
        }
        continue;
      }
      if (answer.status == ConvertStatus::endOfStream) {
        ended_ = true;
        continue;
      }
      // Any other answer returns what was filled, as haveData if there are frames and as
      // inputRanDry if there are none.
      return out.frameLength > 0 ? ConvertStatus::haveData : ConvertStatus::inputRanDry;
    }
  }

 private:
  media::Resampler& resampler_;
  bool ended_ = false;
  bool flushed_ = false;
};

// Only the last path component is looked at: "dir.v/file" gives "", "clip.MP4" gives "mp4" and
// "a." gives "".
std::string lowercaseExtension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

ClipResult<void> transcodeAudio(const std::string& input, const std::string& output, const Command& command,
                                const LineSink& writeLine) {
  // 1.-2. Before the source is opened.
  if (lowercaseExtension(output) != "mp4") return fail(ImportFailure::failed);
  // The rate must be exactly 44100 or 48000 and the channel count 1 or 2; all of this is checked
  // before the source is opened.
  if (!command.sampleRate || (*command.sampleRate != 44100 && *command.sampleRate != 48000)) {
    return fail(ImportFailure::failed);
  }
  if (!command.numberOfChannels || (*command.numberOfChannels != 1 && *command.numberOfChannels != 2)) {
    return fail(ImportFailure::failed);
  }
  // The bit rate must be at least 1; any upper limit is left to the writer.
  if (!command.bitrate || *command.bitrate < 1) return fail(ImportFailure::failed);
  const auto channels = *command.numberOfChannels;
  const int outputRate = static_cast<int>(*command.sampleRate);
  // 3.
  RING_TRY_MAP(source, media::PcmReader::open(input), ClipError::of);
  media::PcmReader& reader = **source;
  // 4. No mixing up or down.
  if (reader.channelCount() != channels || reader.length() < 1) return fail(ImportFailure::unsupported);
  // 5.
  RING_TRY_MAP(writer, media::AacFileWriter::create(output, "mp4"), ClipError::of);
  RING_CHECK_MAP((*writer)->configure(outputRate, static_cast<int>(channels)), ClipError::of);
  RING_CHECK_MAP((*writer)->open(*command.bitrate), ClipError::of);
  // 6.-7.
  auto resampler = media::Resampler::create(static_cast<int>(channels), static_cast<int>(reader.sampleRate()),
                                            media::Resampler::Input::floatPlanar, outputRate, kBestQuality);
  // Any resampler failure is reported as unsupported, whatever its error.
  if (!resampler) return fail(ImportFailure::unsupported);
  PassConverter converter(**resampler);
  PlanarBuffer inputBuffer(channels);
  PlanarBuffer outputBuffer(channels);
  // 8.
  int lastReported = -1;
  std::optional<ClipError> inputError;
  // Reads min(packets, remaining, kBufferFrames) frames. With a length of 10000 and a position of
  // 8192, remaining is 1808, so 1808 frames are read. A read of zero frames or a failed read
  // records inputError and answers endOfStream, which ends the pass.
  const auto inputBlock = [&](int packets) -> InputAnswer {
    const std::int64_t remaining = reader.length() - reader.framePosition();
    if (remaining < 1) return {ConvertStatus::endOfStream, 0};
    const auto frames = static_cast<std::size_t>(
        std::min<std::int64_t>({kBufferFrames, packets, remaining, kBufferFrames}));
    auto planes = inputBuffer.pointers();
    auto read = reader.read(planes.data(), frames);
    if (read && *read > 0) return {ConvertStatus::haveData, static_cast<int>(*read)};
    inputError = read ? ClipError::of(ImportFailure::failed) : ClipError::of(read.error());
    return {ConvertStatus::endOfStream, 0};
  };
  // 9.
  for (;;) {
    // Reset for every pass, so only an error from this pass counts.
    inputError.reset();
    std::optional<media::MediaError> converterError;
    const ConvertStatus status = converter.convert(outputBuffer, inputBuffer, inputBlock, converterError);
    // An input error takes precedence over a converter error or the status, because the converter
    // saw only a false end of stream.
    if (inputError) return Err(*inputError);
    if (converterError) return fail(*converterError);
    if (status == ConvertStatus::error) return fail(ImportFailure::failed);
    if (outputBuffer.frameLength > 0) {
      auto planes = outputBuffer.pointers();
      std::vector<const float*> constPlanes(planes.begin(), planes.end());
      RING_CHECK_MAP((*writer)->write(constPlanes.data(), outputBuffer.frameLength), ClipError::of);
    }
    // Percent comes from the reader's position and is truncated, so 5000 of 10000 gives 50. Capped
    // at 99 and written only when it grows, it yields at most 100 progress lines.
    int percent = static_cast<int>(static_cast<double>(reader.framePosition()) / static_cast<double>(reader.length()) * 100.0);
    percent = std::min(percent, 99);
    if (percent > lastReported) {
      writeLine({{"kind", "progress"}, {"value", percent / 100.0}});
      lastReported = percent;
    }
    // The final partial buffer has already been written above before the writer is finished.
    if (status == ConvertStatus::endOfStream) {
      // Done only once the file is whole: encoder drained, trailer written, file closed.
      RING_CHECK_MAP((*writer)->finish(), ClipError::of);
      return {};
    }
    if (status == ConvertStatus::haveData) continue;
    if (outputBuffer.frameLength > 0) continue;  // input ran dry
    // A pass that is neither full nor at the end of the stream and produced nothing fails the
    // request.
    return fail(ImportFailure::failed);
  }
}

// ---- the request --------------------------------------------------------------------------------

int runRequest(const helpers::RequestResult<std::string>& line, const LineSink& writeLine) {
  // The last line is never lost: one that cannot be written becomes the plain failure line.
  const auto finish = [&](const nlohmann::json& last, int status) {
    // If the last line cannot be written, the plain failure line is tried and status 1 is returned
    // whether or not that write succeeds.
    if (writeLine(last)) return status;
    writeLine({{"kind", "failure"}, {"code", rawValue(ImportFailure::failed)}});
    return 1;
  };
  const auto failure = [&](const ClipError& error) {
    // classify reduces any ClipError to one of the four wire codes.
    return finish({{"kind", "failure"}, {"code", rawValue(classify(error))}}, 1);
  };
  // 2.
  if (!line) return failure(ClipError::of(line.error()));
  // 3.
  auto command = decodeCommand(*line);
  if (!command) return failure(ClipError::of(command.error()));
  // 4. A path the system would cut names another file: refused before anything is opened.
  if (auto path = helpers::checkRequestPath(command->input, "input"); !path) {
    return failure(ClipError::of(path.error()));
  }
  // 5.
  if (command->operation == "probe") {
    // A probe needs no output path and writes the probe object as its last line.
    auto info = sourceInfo(command->input);
    if (!info) return failure(info.error());
    return finish({{"kind", "probe"}, {"source", *info}}, 0);
  }
  // 6.
  if (!command->output) return failure(ClipError::of(ImportFailure::failed));
  if (auto path = helpers::checkRequestPath(*command->output, "output"); !path) {
    return failure(ClipError::of(path.error()));
  }
  // Writing the output would destroy the input it is read from: refused before anything is opened.
  if (namesSameFile(command->input, *command->output)) return failure(ClipError::of(ImportFailure::failed));
  // 7.-8.
  ClipResult<void> done = fail(ImportFailure::failed);
  if (command->operation == "copy") {
    done = copyAudio(command->input, *command->output, writeLine);
  } else if (command->operation == "transcode") {
    done = transcodeAudio(command->input, *command->output, *command, writeLine);
  }
  if (!done) return failure(done.error());
  // The complete line is written only after the operation has succeeded.
  return finish({{"kind", "complete"}}, 0);
}

}  // namespace ring::clip
