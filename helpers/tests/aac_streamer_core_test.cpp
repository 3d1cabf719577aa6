/*
 * Tests the AAC streamer core and its argument runner against FakeEncoder, a scripted AacEncoder.
 * The fixture gives each process its own temporary directory, makes cores directly or runs
 * runAacStreamer with scripted standard input, then checks the fake's call log, recorded write
 * sizes, the error line, the exit status and whether the output file exists. Cases cover error
 * descriptions, argument syntax and ranges, carrying partial frames, input end, read and write
 * failures, finished and aborted states, close failures, cleanup after a failed setup, and the
 * order of setup steps.
 */
#include "helpers/aac-streamer/aac_streamer_core.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace ring::aac {
namespace {

namespace fs = std::filesystem;

// A scripted encoder: each step answers with the status set for it; a log records the calls.
// createFile makes a real (empty) file at the path, as the real encoder does.
struct FakeEncoder final : AacEncoder {
  std::map<std::string, std::int32_t> statuses;  // step name -> status
  // createFile then reports success but hands back no file.
  bool createGivesNoFile = false;
  // getConverter then yields a null converter with whatever status is set for it.
  bool converterMissing = false;
  // Each entry is a step name, followed by its argument where one is recorded.
  std::vector<std::string> log;
  std::vector<std::size_t> writes;  // bytes per write

  // A step with no status set succeeds (status 0).
  std::int32_t status(const std::string& step) const {
    auto it = statuses.find(step);
    return it == statuses.end() ? 0 : it->second;
  }

  struct Converter final : AacConverter {
    FakeEncoder& owner;
    explicit Converter(FakeEncoder& o) : owner(o) {}
    std::int32_t setBitRate(std::uint32_t bits) override {
      owner.log.push_back("bitRate " + std::to_string(bits));
      return owner.status("bitRate");
    }
  };
  // The file owns the converter it hands out, so the converter lives exactly as long as the file.
  struct File final : AacEncodedFile {
    FakeEncoder& owner;
    Converter converter;
    explicit File(FakeEncoder& o) : owner(o), converter(o) {}
    std::int32_t setClientFormat(const PcmClientFormat& f) override {
      owner.log.push_back("clientFormat " + std::to_string(f.bytesPerFrame));
      return owner.status("clientFormat");
    }
    std::int32_t getConverter(AacConverter*& c) override {
      owner.log.push_back("converter");
      c = owner.converterMissing ? nullptr : &converter;
      return owner.status("converter");
    }
    // Only successful writes are recorded, so writes lists the bytes the encoder accepted.
    std::int32_t write(std::uint32_t frames, const std::uint8_t*, std::size_t bytes) override {
      owner.log.push_back("write " + std::to_string(frames));
      const auto s = owner.status("write");
      if (s == 0) owner.writes.push_back(bytes);
      return s;
    }
  };

  std::int32_t completeFormat(AacOutputFormat& f) override {
    log.push_back("formatInfo " + std::to_string(f.channelsPerFrame));
    return status("formatInfo");
  }
  std::int32_t createFile(const std::string& path, const AacOutputFormat&, std::unique_ptr<AacEncodedFile>& file) override {
    log.push_back("create");
    if (const auto s = status("create"); s != 0) return s;
    if (createGivesNoFile) return 0;
    // Truncates any earlier content but leaves a file at the path; the cleanup tests tell deleted
    // from kept by its existence.
    std::ofstream(path).flush();
    file = std::make_unique<File>(*this);
    return 0;
  }
  std::int32_t dispose(AacEncodedFile&) override {
    log.push_back("dispose");
    return status("dispose");
  }
  // Counts exact entries only: "write 3" is not counted as "write".
  int count(const std::string& entry) const { return static_cast<int>(std::count(log.begin(), log.end(), entry)); }
};

class AacStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes from sharing a directory.
    dir_ = fs::temp_directory_path() / ("aac-streamer-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "out.m4a").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // 16 kHz in, 16 kHz out, 64000 bit/s; only the channel count varies.
  AacStreamerCore::CoreResult<std::unique_ptr<AacStreamerCore>> create(std::uint32_t channels = 1) {
    return AacStreamerCore::create(encoder_, path_, 16000, 16000, channels, 64000);
  }

  // Runs the program over the fake with the given standard-input pieces (a negative piece is a
  // failed read with that errno).
  RunOutcome run(std::vector<std::string> args, std::vector<std::string> pieces = {}, int readError = 0) {
    std::size_t next = 0;
    // Each read returns the next piece's size; after the pieces it returns -readError, or 0 for
    // end of input. Example: pieces {"abcd"} with EISDIR return 4, then -EISDIR.
    return runAacStreamer(args, encoder_, [&](std::uint8_t* buffer, std::size_t capacity) -> long {
      if (next < pieces.size()) {
        const auto& piece = pieces[next++];
        EXPECT_LE(piece.size(), capacity);
        std::copy(piece.begin(), piece.end(), buffer);
        return static_cast<long>(piece.size());
      }
      return readError != 0 ? -readError : 0;
    });
  }

  FakeEncoder encoder_;
  fs::path dir_;
  std::string path_;
};

// A status adds its decimal value, and the four status bytes are quoted only when each lies in
// 32..126. The boundary cases: a first byte of 31 or a last byte of 127 drops the quote, and 0
// gives none.
TEST(AacStreamerCoreError, DescriptionQuotesPrintableStatusBytes) {
  const struct {
    std::optional<std::int32_t> status;
    const char* text;
  } cases[] = {
      {std::nullopt, "ExtAudioFileWrite"},
      {-50, "ExtAudioFileWrite failed with OSStatus -50"},
      {1718449215, "ExtAudioFileWrite failed with OSStatus 1718449215 ('fmt?')"},
      {0x7E7E7E7E, "ExtAudioFileWrite failed with OSStatus 2122219134 ('~~~~')"},      // 126: printable
      {0x20414243, "ExtAudioFileWrite failed with OSStatus 541147715 (' ABC')"},       // 32: printable
      {0x1F414243, "ExtAudioFileWrite failed with OSStatus 524370499"},                // 31: not
      {0x4142437F, "ExtAudioFileWrite failed with OSStatus 1094861695"},               // 127: not
      {0, "ExtAudioFileWrite failed with OSStatus 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((AacStreamerCoreError{"ExtAudioFileWrite", c.status}.description()), c.text);
  }
}

// A wrong count of arguments gives the usage line; text that does not parse gives the wrapped
// invalid-argument line; numbers that parse but are out of range give the core's bare message.
// Ranges traced here: rate 999 refused and 1000 accepted, output 768001 refused and 768000
// accepted, channels 9 refused and 8 accepted. No failing case reaches create.
TEST_F(AacStreamerTest, ArgumentsAreCheckedBeforeAnyFileExists) {
  const std::string usage =
      "Error Domain=aac-streamer Code=2 \"usage: aac-streamer <output> <input-rate> <output-rate> <channels> <bit-rate>\"";
  const std::string invalidArgument = "Error Domain=aac-streamer Code=2 \"invalid sample rate, channels, or bit rate\"";
  const std::string invalidFormat = "invalid sample rate, channels, or bit rate";
  const struct {
    std::vector<std::string> args;  // after the output path
    std::string line;               // empty: success
  } cases[] = {
      {{"16000", "16000", "1"}, usage},
      {{"16000", "16000", "1", "64000", "x"}, usage},
      {{"16000", "16000", "0", "64000"}, invalidArgument},
      {{"16000", "16000", "-1", "64000"}, invalidArgument},
      {{"16000", "16000", "abc", "64000"}, invalidArgument},
      {{"16000", "16000", "", "64000"}, invalidArgument},
      {{"16000", "16000", "+", "64000"}, invalidArgument},
      {{"16000", "16000", "4294967296", "64000"}, invalidArgument},
      {{"16000", "16000", "1", "0"}, invalidArgument},
      {{"0", "16000", "1", "64000"}, invalidArgument},
      {{"-8000", "16000", "1", "64000"}, invalidArgument},
      {{"nan", "16000", "1", "64000"}, invalidArgument},
      {{" 16000", "16000", "1", "64000"}, invalidArgument},
      {{"16000x", "16000", "1", "64000"}, invalidArgument},
      // Accepted by the syntax, refused by the core before a file exists.
      {{"inf", "16000", "1", "64000"}, invalidFormat},
      {{"16000", "1e300", "1", "64000"}, invalidFormat},
      {{"16000", "16000", "9", "64000"}, invalidFormat},
      {{"16000", "16000", "4294967295", "64000"}, invalidFormat},
      {{"999", "16000", "1", "64000"}, invalidFormat},
      {{"16000", "768001", "1", "64000"}, invalidFormat},
      // Accepted.
      {{"16000", "44100", "+2", "+64000"}, ""},
      {{"1000", "768000", "8", "4294967295"}, ""},
      {{"1.6e4", "0x1.5888p+15", "1", "64000"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    encoder_.log.clear();
    std::vector<std::string> args{path_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto outcome = run(args);
    EXPECT_EQ(outcome.errorLine, c.line);
    EXPECT_EQ(outcome.status, c.line.empty() ? 0 : 1);
    EXPECT_EQ(encoder_.count("create"), c.line.empty() ? 1 : 0);
    // Each case starts with no file at the path.
    fs::remove(path_);
  }
}

// Trace: 3 bytes make no whole frame, so 3 are carried; adding 6 makes 9, of which 8 are written
// and 1 carried; adding 3 makes 4, all written.
TEST_F(AacStreamerTest, WritesOnlyWholeFramesAndCarriesTheRest) {
  // Stereo: 4 bytes per frame.
  auto core = create(2);
  ASSERT_TRUE(core);
  const std::vector<std::uint8_t> bytes(12, 0x11);
  ASSERT_TRUE((*core)->writePcmBytes({bytes.data(), 3}));
  EXPECT_TRUE(encoder_.writes.empty());
  EXPECT_EQ((*core)->carrySize(), 3u);
  ASSERT_TRUE((*core)->writePcmBytes({bytes.data(), 6}));
  EXPECT_EQ(encoder_.writes, (std::vector<std::size_t>{8}));
  EXPECT_EQ((*core)->carrySize(), 1u);
  ASSERT_TRUE((*core)->writePcmBytes({bytes.data(), 3}));
  EXPECT_EQ(encoder_.writes, (std::vector<std::size_t>{8, 4}));
  EXPECT_EQ((*core)->carrySize(), 0u);
  ASSERT_TRUE((*core)->finish());
  EXPECT_EQ(encoder_.count("dispose"), 1);
  // Resetting after finish does not dispose a second time.
  core->reset();
  EXPECT_EQ(encoder_.count("dispose"), 1);  // closed once only
}

// Mono 16-bit is 2 bytes per frame: of 7 bytes, 6 are written and 1 is left over, which fails the
// run but still closes and keeps the file.
TEST_F(AacStreamerTest, InputEndingInsideAFrameFailsWithAClosedFile) {
  const auto outcome = run({path_, "16000", "16000", "1", "64000"}, {"abcdefg"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errorLine, "PCM stream ended with 1 incomplete bytes");
  EXPECT_EQ(encoder_.writes, (std::vector<std::size_t>{6}));
  EXPECT_EQ(encoder_.count("dispose"), 1);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(AacStreamerTest, EmptyInputFinishesCleanly) {
  const auto outcome = run({path_, "16000", "16000", "1", "64000"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.errorLine, "");
  EXPECT_TRUE(encoder_.writes.empty());
  EXPECT_EQ(encoder_.count("dispose"), 1);
}

// The errno of the failed read is reported in the status slot of the error line.
TEST_F(AacStreamerTest, AFailedReadIsNoEndOfInput) {
  // The whole frames read so far are written; the file is closed; the failure is reported.
  const auto outcome = run({path_, "16000", "16000", "1", "64000"}, {"abcd"}, EISDIR);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.errorLine, "read(standard input) failed with OSStatus 21");
  EXPECT_EQ(encoder_.writes, (std::vector<std::size_t>{4}));
  EXPECT_EQ(encoder_.count("dispose"), 1);
}

// A write failing with -28 keeps all 5 bytes carried, so nothing is silently dropped; the runner
// then reports the same failure and closes the file once.
TEST_F(AacStreamerTest, AFailedWriteKeepsTheBytesAndClosesTheFile) {
  encoder_.statuses["write"] = -28;
  auto core = create(1);
  ASSERT_TRUE(core);
  const std::vector<std::uint8_t> bytes(5, 0);
  auto written = (*core)->writePcmBytes(bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().description(), "ExtAudioFileWrite failed with OSStatus -28");
  EXPECT_EQ((*core)->carrySize(), 5u);
  core->reset();
  EXPECT_EQ(encoder_.count("dispose"), 1);

  encoder_.log.clear();
  const auto outcome = run({path_, "16000", "16000", "1", "64000"}, {"ab"});
  EXPECT_EQ(outcome.errorLine, "ExtAudioFileWrite failed with OSStatus -28");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(encoder_.count("dispose"), 1);
}

// After finish, writes and a second finish are refused; abort after finish changes the refusal
// without disposing again. Three int16 samples are 6 bytes, and abort of an open core disposes it
// once and leaves the file.
TEST_F(AacStreamerTest, FinishedAndAbortedCoresRefuseEverything) {
  auto finished = create();
  ASSERT_TRUE(finished);
  ASSERT_TRUE((*finished)->finish());
  EXPECT_EQ((*finished)->writePcmBytes({}).error().operation, "encoder already finished");
  EXPECT_EQ((*finished)->finish().error().operation, "encoder already finished");
  // Aborted wins over finished.
  (*finished)->abort();
  EXPECT_EQ((*finished)->writePcmBytes({}).error().operation, "encoder aborted");
  EXPECT_EQ((*finished)->finish().error().operation, "encoder aborted");
  EXPECT_EQ(encoder_.count("dispose"), 1);

  encoder_.log.clear();
  auto aborted = create();
  ASSERT_TRUE(aborted);
  const std::int16_t samples[] = {1, 2, 3};
  ASSERT_TRUE((*aborted)->writePcm(samples));
  EXPECT_EQ(encoder_.writes.back(), 6u);
  (*aborted)->abort();
  EXPECT_EQ(encoder_.count("dispose"), 1);
  EXPECT_EQ((*aborted)->writePcm(samples).error().operation, "encoder aborted");
  EXPECT_EQ((*aborted)->finish().error().operation, "encoder aborted");
  aborted->reset();
  EXPECT_EQ(encoder_.count("dispose"), 1);
  EXPECT_TRUE(fs::exists(path_));  // abort deletes nothing
}

// A failing close still marks the core finished, so reset does not try to close it again.
TEST_F(AacStreamerTest, AFailedCloseStillFinishes) {
  encoder_.statuses["dispose"] = 1954115647;
  auto core = create();
  ASSERT_TRUE(core);
  auto finished = (*core)->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().description(), "ExtAudioFileDispose failed with OSStatus 1954115647 ('typ?')");
  EXPECT_TRUE((*core)->finished());
  core->reset();
  EXPECT_EQ(encoder_.count("dispose"), 1);
}

// Each case first writes "earlier" to the path. Failures up to and including file creation dispose
// nothing and leave that file; failures after creation dispose the new file once and delete it.
TEST_F(AacStreamerTest, InitialiserFailuresDeleteTheFileOnlyOnceItWasCreated) {
  const struct {
    const char* step;
    bool noFile;
    bool noConverter;
    const char* text;
    bool disposed;
    bool fileRemains;  // a file that was at the path before
  } cases[] = {
      {"formatInfo", false, false, "AudioFormatGetProperty(kAudioFormatProperty_FormatInfo) failed with OSStatus -22",
       false, true},
      {"create", false, false, "ExtAudioFileCreateWithURL failed with OSStatus -13", false, true},
      {nullptr, true, false, "ExtAudioFileCreateWithURL returned no file", false, true},
      {"clientFormat", false, false,
       "ExtAudioFileSetProperty(kExtAudioFileProperty_ClientDataFormat) failed with OSStatus 1718449215 ('fmt?')", true,
       false},
      {"converter", false, false, "ExtAudioFileGetProperty(kExtAudioFileProperty_AudioConverter) failed with OSStatus -1",
       true, false},
      {nullptr, false, true, "ExtAudioFile returned no AudioConverter", true, false},
      {"bitRate", false, false, "AudioConverterSetProperty(kAudioConverterEncodeBitRate) failed with OSStatus -22", true,
       false},
  };
  const std::map<std::string, std::int32_t> statusOf = {
      {"formatInfo", -22}, {"create", -13}, {"clientFormat", 1718449215}, {"converter", -1}, {"bitRate", -22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh fake per case, so statuses and log do not leak between cases.
    encoder_ = FakeEncoder{};
    if (c.step) encoder_.statuses[c.step] = statusOf.at(c.step);
    encoder_.createGivesNoFile = c.noFile;
    encoder_.converterMissing = c.noConverter;
    std::ofstream(path_) << "earlier";
    auto core = create();
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().description(), c.text);
    EXPECT_EQ(encoder_.count("dispose"), c.disposed ? 1 : 0);
    EXPECT_EQ(fs::exists(path_), c.fileRemains);
  }
}

// Setup order: format info with the channel count, create, client format with 4 bytes per frame (2
// channels of 16 bits), converter, then bit rate.
TEST_F(AacStreamerTest, InitialiserStepsRunInOrder) {
  auto core = AacStreamerCore::create(encoder_, path_, 16000, 44100, 2, 96000);
  ASSERT_TRUE(core);
  EXPECT_EQ(encoder_.log,
            (std::vector<std::string>{"formatInfo 2", "create", "clientFormat 4", "converter", "bitRate 96000"}));
  // A caller's own disposeFile closes the file instead of the encoder's.
  int ownDisposals = 0;
  auto own = AacStreamerCore::create(encoder_, path_, 16000, 16000, 1, 64000, [&](AacEncodedFile&) {
    ++ownDisposals;
    return 0;
  });
  ASSERT_TRUE(own);
  // Destroying the core without finish closes the file through the caller's callback, exactly
  // once.
  own->reset();
  EXPECT_EQ(ownDisposals, 1);
}

// Counts accept one leading "+", leading zeros and values up to 4294967295, and refuse "-0", a
// doubled sign and trailing spaces. Sample rates accept "+2" and "inf" but refuse "nan", trailing
// spaces and empty text.
TEST(AacStreamerArguments, NumberSyntax) {
  EXPECT_EQ(parseCountArgument("+2"), 2u);
  EXPECT_EQ(parseCountArgument("007"), 7u);
  EXPECT_EQ(parseCountArgument("4294967295"), 4294967295u);
  EXPECT_EQ(parseCountArgument("-0"), std::nullopt);
  EXPECT_EQ(parseCountArgument("++2"), std::nullopt);
  EXPECT_EQ(parseCountArgument("2 "), std::nullopt);
  EXPECT_EQ(parseSampleRateArgument("16000"), 16000.0);
  EXPECT_EQ(parseSampleRateArgument("+2"), 2.0);
  EXPECT_TRUE(parseSampleRateArgument("inf").has_value());
  EXPECT_EQ(parseSampleRateArgument("nan"), std::nullopt);
  EXPECT_EQ(parseSampleRateArgument("16000 "), std::nullopt);
  EXPECT_EQ(parseSampleRateArgument(""), std::nullopt);
}

}  // namespace
}  // namespace ring::aac
