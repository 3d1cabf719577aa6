/*
 * Tests clip-transcoder's request handling from the JSON line to the final answer. decodeCommand
 * is checked for which keys and numeric types it accepts, and runRequest for its single failure
 * line and exit status. classify is checked as it maps error domains and codes onto import
 * failures. The probe helpers are checked as they name codecs, read the AAC object type and build
 * the probe JSON. Most tests walk a table of cases under SCOPED_TRACE, so a failing row is named
 * in the output.
 */
#include "helpers/clip-transcoder/clip_transcoder.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ring::clip {
namespace {

// One decode case: its label, the raw line, and whether decodeCommand must accept it.
struct RequestCase {
  const char* name;
  std::string line;
  bool valid;
};

TEST(ClipTranscoderRequest, DecodesTheCommandWithKeyedRules) {
  // operation and input must be strings, optional numbers must be JSON numbers, and null counts as
  // absent. numberOfChannels must be a whole number within uint32: 2.0 passes, while 2.5, -1 and
  // 2^32 fail. bitrate must fit in int64 but may be negative, and sampleRate accepts 1e3. Unknown
  // keys are ignored and key names are case-sensitive, so "Output" is unknown. The operation's
  // value is not checked at this stage.
  const RequestCase cases[] = {
      {"empty", "", false},
      {"not JSON", "operation=probe", false},
      {"array", R"([{"operation":"probe","input":"/a"}])", false},
      {"bare string", R"("probe")", false},
      {"missing operation", R"({"input":"/a"})", false},
      {"missing input", R"({"operation":"probe"})", false},
      {"operation not a string", R"({"operation":1,"input":"/a"})", false},
      {"input null", R"({"operation":"probe","input":null})", false},
      {"output a number", R"({"operation":"copy","input":"/a","output":5})", false},
      {"sampleRate a string", R"({"operation":"transcode","input":"/a","sampleRate":"44100"})", false},
      {"sampleRate a boolean", R"({"operation":"transcode","input":"/a","sampleRate":true})", false},
      {"channels 2.5", R"({"operation":"transcode","input":"/a","numberOfChannels":2.5})", false},
      {"channels -1", R"({"operation":"transcode","input":"/a","numberOfChannels":-1})", false},
      {"channels 2^32", R"({"operation":"transcode","input":"/a","numberOfChannels":4294967296})", false},
      {"channels true", R"({"operation":"transcode","input":"/a","numberOfChannels":true})", false},
      {"bitrate 2^63", R"({"operation":"transcode","input":"/a","bitrate":9223372036854775808})", false},
      {"bitrate a string", R"({"operation":"transcode","input":"/a","bitrate":"128000"})", false},
      {"minimal", R"({"operation":"probe","input":"/a"})", true},
      {"null optionals", R"({"operation":"probe","input":"/a","output":null,"sampleRate":null,"numberOfChannels":null,"bitrate":null})", true},
      {"unknown keys", R"({"operation":"probe","input":"/a","extra":{"x":[1]},"Output":3})", true},
      {"channels 2.0", R"({"operation":"transcode","input":"/a","numberOfChannels":2.0})", true},
      {"bitrate -1 and 1e3", R"({"operation":"transcode","input":"/a","bitrate":-1,"sampleRate":1e3})", true},
      {"upper-case operation decodes", R"({"operation":"PROBE","input":"/a"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is compared here. The decoded fields are checked once, on the full
    // line below.
    EXPECT_EQ(decodeCommand(c.line).ok(), c.valid);
  }
  const auto full = decodeCommand(
      R"({"operation":"transcode","input":"in.wav","output":"out.mp4","sampleRate":44100,"numberOfChannels":2.0,"bitrate":128000})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->operation, "transcode");
  EXPECT_EQ(full->input, "in.wav");
  EXPECT_EQ(full->output, "out.mp4");
  // sampleRate is held as a double, the channel count as unsigned and bitrate as an integer, so
  // the JSON 2.0 becomes 2.
  EXPECT_EQ(full->sampleRate, 44100.0);
  EXPECT_EQ(full->numberOfChannels, 2u);
  EXPECT_EQ(full->bitrate, 128000);
}

TEST(ClipTranscoderRequest, AnswersWithOneLastLine) {
  // Whatever goes wrong, the result is the same single extract-failed line and status 1. That
  // holds for a line that never arrived, a line that is not an object, a copy without an output,
  // an operation in the wrong case and a transcode of a missing source. Each lines list holds one
  // entry, so no other line comes before the failure.
  const struct {
    const char* name;
    helpers::RequestResult<std::string> line;
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"no line", Err(helpers::RequestError{"ended"}), {R"({"code":"extract-failed","kind":"failure"})"}, 1},
      {"invalid", std::string("[]"), {R"({"code":"extract-failed","kind":"failure"})"}, 1},
      {"copy without output", std::string(R"({"operation":"copy","input":"/nonexistent/a"})"),
       {R"({"code":"extract-failed","kind":"failure"})"}, 1},
      {"unknown operation", std::string(R"({"operation":"PROBE","input":"/nonexistent/a","output":"/tmp/x.mp4"})"),
       {R"({"code":"extract-failed","kind":"failure"})"}, 1},
      {"transcode checks before the source", std::string(R"({"operation":"transcode","input":"/nonexistent/a","output":"/tmp/x.m4a","sampleRate":44100,"numberOfChannels":1,"bitrate":1})"),
       {R"({"code":"extract-failed","kind":"failure"})"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // The sink records each line as compact JSON and reports every write as done.
    const int status = runRequest(c.line, [&](const nlohmann::json& line) {
      lines.push_back(line.dump());
      return true;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ClipTranscoderRequest, AnUnwritableLastLineBecomesTheFailureLine) {
  std::vector<std::string> lines;
  int attempts = 0;
  // Probing a missing file fails, and the sink refuses the first line. runRequest must then send
  // the failure line and return status 1, so exactly one line is recorded.
  const int status = runRequest(std::string(R"({"operation":"probe","input":"/nonexistent/a"})"),
                                [&](const nlohmann::json& line) {
                                  // The first attempt fails, as an unserialisable line would.
                                  if (attempts++ == 0) return false;
                                  lines.push_back(line.dump());
                                  return true;
                                });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"code":"extract-failed","kind":"failure"})"}));
}

TEST(ClipTranscoderClassify, MapsErrorsToFailureCodes) {
  // An explicit failure passes through unchanged. Otherwise the domain name and code decide, and
  // names are compared exactly, so the lower-case POSIX spelling falls to failed. The same code
  // can mean different things: 28 is storage under the POSIX domain but failed under another. A
  // request error, with no domain code, is failed. Among the media layer's errors, -28 is storage,
  // -2 and invalid data are failed, and an unrecognised format is unsupported.
  const struct {
    ClipError error;
    ImportFailure expected;
  } cases[] = {
      {ClipError::of(ImportFailure::noAudio), ImportFailure::noAudio},
      {ClipError::of(ImportFailure::unsupported), ImportFailure::unsupported},
      {ClipError::of(ImportFailure::storage), ImportFailure::storage},
      {ClipError::of(ImportFailure::failed), ImportFailure::failed},
      {{std::nullopt, "NSPOSIXErrorDomain", 28, ""}, ImportFailure::storage},
      {{std::nullopt, "NSPOSIXErrorDomain", 2, ""}, ImportFailure::failed},
      {{std::nullopt, "NSCocoaErrorDomain", 640, ""}, ImportFailure::storage},
      {{std::nullopt, "NSCocoaErrorDomain", 28, ""}, ImportFailure::failed},
      {{std::nullopt, "AVFoundationErrorDomain", -11838, ""}, ImportFailure::unsupported},
      {{std::nullopt, "AVFoundationErrorDomain", -11833, ""}, ImportFailure::unsupported},
      {{std::nullopt, "AVFoundationErrorDomain", -11828, ""}, ImportFailure::unsupported},
      {{std::nullopt, "AVFoundationErrorDomain", -11800, ""}, ImportFailure::failed},
      {{std::nullopt, "NSOSStatusErrorDomain", 1718449215, ""}, ImportFailure::unsupported},
      {{std::nullopt, "NSOSStatusErrorDomain", 1954115647, ""}, ImportFailure::unsupported},
      {{std::nullopt, "com.apple.coreaudio.avfaudio", 1718449215, ""}, ImportFailure::unsupported},
      {{std::nullopt, "com.apple.coreaudio.avfaudio", -50, ""}, ImportFailure::failed},
      {{std::nullopt, "nsposixerrordomain", 28, ""}, ImportFailure::failed},
      {ClipError::of(helpers::RequestError{"bad"}), ImportFailure::failed},
      // The media layer's own errors.
      {ClipError::of(media::mediaError(-28, "write")), ImportFailure::storage},
      {ClipError::of(media::mediaError(-2, "open")), ImportFailure::failed},
      {ClipError::of(media::MediaError{media::kMediaErrorDomain, media::kFormatNotRecognised, ""}),
       ImportFailure::unsupported},
      {ClipError::of(media::mediaError(-1094995529 /* invalid data */, "decode")), ImportFailure::failed},
  };
  for (const auto& c : cases) {
    // Each row is labelled by its domain and code.
    SCOPED_TRACE(c.error.domain + " " + std::to_string(c.error.code));
    EXPECT_EQ(classify(c.error), c.expected);
  }
  // The spellings used as the code of a failure line, such as extract-failed above.
  EXPECT_STREQ(rawValue(ImportFailure::unsupported), "native-unsupported");
  EXPECT_STREQ(rawValue(ImportFailure::noAudio), "no-audio-track");
  EXPECT_STREQ(rawValue(ImportFailure::storage), "storage-unavailable");
  EXPECT_STREQ(rawValue(ImportFailure::failed), "extract-failed");
}

TEST(ClipTranscoderProbe, CodecNamesAndFormatIds) {
  const struct {
    std::uint32_t id;
    const char* name;
  } names[] = {
      {0x61616320, "aac"},  {0x61616368, "aac"},  {0x61616370, "aac"},          {0x616C6163, "alac"},
      {0x666C6163, "flac"}, {0x6C70636D, "pcm"},  {0x6F707573, "opus"},         {0x2E6D7033, "mp3"},
      {0x61632d33, "native-61632d33"},            {0x00000001, "native-1"},     {0, "native-0"},
  };
  // Known format ids map to short names, and several ids share "aac". Any other id becomes
  // "native-" followed by the id in lower-case hex without leading zeros, so 1 gives native-1 and
  // 0 gives native-0.
  for (const auto& n : names) EXPECT_EQ(codecName(n.id), n.name);

  // AudioSpecificConfig: the first 5 bits are the object type; 31 escapes to 32 + the next 6.
  const struct {
    std::vector<std::uint8_t> asc;
    int profile;
    int type;
    std::uint32_t id;
  } aac[] = {
      {{0x12, 0x10}, -99, 2, media::kFormatAac},       // AAC-LC, 44.1 kHz
      {{0x2B, 0x92, 0x08, 0x00}, -99, 5, media::kFormatHeAac},
      {{0xEB, 0x09, 0x88, 0x00}, -99, 29, media::kFormatHeAacV2},
      {{0xF8, 0x20}, -99, 33, media::kFormatAac},      // escape: 32 + 1
      {{0xF8}, -99, 0, media::kFormatAac},             // escape cut short
      {{}, 4, 0, media::kFormatHeAac},                 // no config: the profile decides
      {{}, 28, 0, media::kFormatHeAacV2},
      {{}, 1, 0, media::kFormatAac},
  };
  // With a config present, the object type decides and the profile -99 is ignored. For example,
  // 0x12 starts with bits 00010, giving type 2. 0xF8 0x20 starts with 11111, so the next six bits,
  // 000001, give 32 + 1 = 33. Types 5 and 29 give the HE formats and the others plain AAC. With an
  // empty config the type reads 0 and the profile picks the format.
  for (const auto& a : aac) {
    EXPECT_EQ(media::aacObjectType(a.asc), a.type);
    EXPECT_EQ(media::aacFormatId(a.asc, a.profile), a.id);
  }
}

TEST(ClipTranscoderProbe, ProbeObject) {
  const media::AudioStreamDescription lc{44100, media::kFormatAac, 2};
  // Keys come out sorted. sampleRate prints as 44100.0 because it is held as a double, while
  // numberOfChannels stays an integer. aacLc is true for plain AAC and false for the HE format
  // below.
  const auto probe = probeObject(lc, 2, 12.5);
  EXPECT_EQ(probe.dump(),
            R"({"aacLc":true,"codec":"aac","durationSeconds":12.5,"numberOfChannels":2,"sampleRate":44100.0,"trackCount":2})");
  const media::AudioStreamDescription he{48000, media::kFormatHeAac, 1};
  EXPECT_EQ(probeObject(he, 1, 1).at("aacLc"), false);
  const struct {
    double seconds;
    const char* json;
  } durations[] = {
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
      {-1.5, "0.0"},
      {0.25, "0.25"},
  };
  // Non-finite durations print as the integer 0, and a negative one becomes the double 0.0. A
  // valid 0.25 passes through unchanged.
  for (const auto& d : durations) {
    EXPECT_EQ(probeObject(lc, 1, d.seconds).at("durationSeconds").dump(), d.json) << d.seconds;
  }
}

}  // namespace
}  // namespace ring::clip
