// clip-transcoder: one request line on standard input, one audio-file job (probe, copy into MPEG-4,
// transcode to AAC in MPEG-4), answered by "kind" lines on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helpers/shared/media/media.h"
#include "helpers/shared/request_line.h"
#include "ring-core/src/util/result.h"

namespace ring::clip {

enum class ImportFailure { unsupported, noAudio, storage, failed };

// "native-unsupported", "no-audio-track", "storage-unavailable", "extract-failed".
const char* rawValue(ImportFailure failure);

// Any error of a job: one of the program's own failures, or an error of the media stack (domain,
// code) or of the request.
struct ClipError {
  std::optional<ImportFailure> failure;
  std::string domain;
  long code = 0;
  std::string description;

  static ClipError of(ImportFailure failure);
  static ClipError of(const media::MediaError& error);
  static ClipError of(const helpers::RequestError& error);
};

template <class T>
using ClipResult = Result<T, ClipError>;

// The failure code for any error.
ImportFailure classify(const ClipError& error);

// The request record.
struct Command {
  std::string operation;
  std::string input;
  std::optional<std::string> output;
  std::optional<double> sampleRate;
  std::optional<std::uint32_t> numberOfChannels;
  std::optional<std::int64_t> bitrate;
};

// Decodes a request line (its line end already stripped).
helpers::RequestResult<Command> decodeCommand(std::string_view line);

// The file's one audio track and what the probe reports of it.
struct Inspection {
  media::ProbedTrack audioTrack;
  media::AudioStreamDescription description;
  std::size_t trackCount = 0;
};
ClipResult<Inspection> inspect(const std::string& path);

// "aac", "alac", "flac", "pcm", "opus", "mp3", or "native-" and the format ID in lowercase hex.
std::string codecName(std::uint32_t formatId);

// The probe object from an inspection and the track's duration in seconds.
nlohmann::json probeObject(const media::AudioStreamDescription& description, std::size_t trackCount,
                           double durationSeconds);

// The probe object of a file.
ClipResult<nlohmann::json> sourceInfo(const std::string& path);

// Writes one line; false when it could not be written as a line.
using LineSink = std::function<bool(const nlohmann::json& line)>;

// The two writing operations; both report progress lines through `writeLine`. A copy stages its
// result and puts it in place only once it is complete, keeping the output the same file
// (output_file.h); a transcode writes the output itself, which a failure may leave partly written.
ClipResult<void> copyAudio(const std::string& input, const std::string& output, const LineSink& writeLine);
ClipResult<void> transcodeAudio(const std::string& input, const std::string& output, const Command& command,
                                const LineSink& writeLine);

// The whole job for a request line already read (or the reason none could be read): writes the
// lines and returns the exit status (0 after "probe" or "complete", 1 after "failure"). An output
// that names the same file as the input is refused ("extract-failed") before anything is opened.
int runRequest(const helpers::RequestResult<std::string>& line, const LineSink& writeLine);

}  // namespace ring::clip
