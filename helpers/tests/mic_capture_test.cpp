// mic-capture's logic over fakes: modes, the capture clock, the device list, the capacity rule,
// the commands with their lines, and the chunks against start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "helpers/mic-capture/linux_platform.h"
#include "helpers/mic-capture/mic_capture.h"

namespace ring::mic {
namespace {

using helpers::HelperEvent;

// ---- modes and the capture clock ----------------------------------------------------------------

TEST(MicCaptureMode, ChosenByTheArguments) {
  const struct {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{"--capture-clock"}, Mode::captureClock},
      {{"--capture-clock", "--list-devices"}, Mode::deviceList},
      {{"--list-devices", "--capture-clock"}, Mode::deviceList},
      {{"extra", "--list-devices"}, Mode::deviceList},
      {{"--capture-clock", "extra"}, Mode::recorder},
      {{}, Mode::recorder},
      {{"--list-devices=1"}, Mode::recorder},
      {{"--CAPTURE-CLOCK"}, Mode::recorder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modeFor(c.args), c.mode) << testing::PrintToString(c.args);
  }
}

class FakeClock final : public HostClock {
 public:
  FakeClock(std::optional<Timebase> base, std::uint64_t now) : base_(base), now_(now) {}
  std::optional<Timebase> timebase() override { return base_; }
  std::uint64_t absoluteTime() override { return now_; }

 private:
  std::optional<Timebase> base_;
  std::uint64_t now_;
};

TEST(MicCaptureClock, MicrosecondsOrStatusOneWithoutALine) {
  constexpr std::uint64_t k2p53 = 9007199254740992ull;
  const struct {
    const char* what;
    std::optional<HostClock::Timebase> base;
    std::uint64_t now;
    std::optional<std::uint64_t> micros;
  } cases[] = {
      {"nanosecond ticks", HostClock::Timebase{1, 1}, 5'000'999, 5'000},
      {"125/3 ticks, rounded down", HostClock::Timebase{125, 3}, 1'000'000, 41'666},
      {"time base unreadable", std::nullopt, 1'000, std::nullopt},
      {"denominator 0", HostClock::Timebase{1, 0}, 1'000, std::nullopt},
      // t x numerator overflows 64 bits; the 128-bit product keeps the exact quotient.
      {"128-bit product", HostClock::Timebase{50, 7}, 1ull << 60, 8'235'153'604'334'621ull},
      {"just below 2^53", HostClock::Timebase{1, 1}, (k2p53 - 1) * 1000 + 999, k2p53 - 1},
      {"exactly 2^53", HostClock::Timebase{1, 1}, k2p53 * 1000, std::nullopt},
      {"past 64 bits", HostClock::Timebase{4'000'000'000u, 1}, ~0ull, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock(c.base, c.now);
    std::vector<HelperEvent> lines;
    const int status = runCaptureClock(clock, [&](const HelperEvent& e) { lines.push_back(e); });
    if (c.micros) {
      EXPECT_EQ(status, 0);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], (HelperEvent{{"type", "capture_clock"}, {"clock", "mac-absolute"}, {"timestampUs", *c.micros}}));
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(MicCaptureClock, MonotonicClockReadsNanosecondsOnATimeBaseOfOne) {
  MonotonicClock clock;
  ASSERT_TRUE(clock.timebase());
  EXPECT_EQ(clock.timebase()->numerator, 1u);
  EXPECT_EQ(clock.timebase()->denominator, 1u);
  const std::uint64_t a = clock.absoluteTime();
  const std::uint64_t b = clock.absoluteTime();
  EXPECT_LE(a, b);
  EXPECT_TRUE(captureClockMicros(clock).has_value());
}

// ---- the audio input fake ------------------------------------------------------------------------

class FakeInput final : public AudioInput {
 public:
  std::vector<DeviceRecord> deviceRecords;
  std::optional<std::uint32_t> defaultDevice;
  InputFormat format{48000, 1};
  bool startSucceeds = true;
  // With a pump, start runs a thread that hands buffers to the tap until stop.
  bool pump = false;
  // Buffers handed to the tap inside start, before it returns.
  int buffersDuringStart = 0;

  std::mutex mutex;
  std::vector<std::string> calls;
  InputTap tap;

  ~FakeInput() override { stop(); }

  std::vector<DeviceRecord> devices() override { return deviceRecords; }
  std::optional<std::uint32_t> defaultInputDevice() override { return defaultDevice; }
  void setCurrentDevice(std::uint32_t id) override { log("setCurrentDevice " + std::to_string(id)); }
  InputFormat inputFormat() override { return format; }
  bool start(std::uint32_t framesPerBuffer, InputTap t) override {
    log("start " + std::to_string(framesPerBuffer));
    {
      std::lock_guard lock(mutex);
      tap = std::move(t);
    }
    for (int i = 0; i < buffersDuringStart; ++i) deliver(framesPerBuffer);
    if (!startSucceeds) {
      std::lock_guard lock(mutex);
      tap = nullptr;
      return false;
    }
    if (pump) {
      running = true;
      thread = std::thread([this, framesPerBuffer] {
        std::vector<float> buffer(std::size_t(framesPerBuffer) * format.channels, 0.25f);
        while (running) tap(buffer.data(), framesPerBuffer, format.channels);
      });
    }
    return true;
  }
  void stop() override {
    if (thread.joinable()) {
      running = false;
      thread.join();
    }
    std::lock_guard lock(mutex);
    if (tap) calls.push_back("stop");
    tap = nullptr;
  }
  // The input's thread, delivering one buffer.
  void deliver(std::uint32_t frames, float value = 0.1f) {
    InputTap t;
    {
      std::lock_guard lock(mutex);
      t = tap;
    }
    std::vector<float> buffer(std::size_t(frames) * format.channels, value);
    if (t) t(buffer.data(), frames, format.channels);
  }
  std::vector<std::string> callLog() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  void log(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::atomic<bool> running{false};
  std::thread thread;
};

DeviceRecord device(std::uint32_t id, std::optional<std::vector<std::uint32_t>> buffers, std::optional<std::string> name,
                    std::optional<std::string> uid, std::optional<std::uint32_t> transport) {
  return DeviceRecord{id, std::move(buffers), std::move(name), std::move(uid), transport};
}

// ---- devices --------------------------------------------------------------------------------------

TEST(MicCaptureDevices, FilterAndFields) {
  FakeInput input;
  input.deviceRecords = {
      device(10, std::vector<std::uint32_t>{2}, "Built-in Mic", "builtin", fourCc("bltn")),
      device(11, std::nullopt, "Unreadable configuration", "u11", 0),
      device(12, std::vector<std::uint32_t>{}, "No buffers", "u12", 0),
      device(13, std::vector<std::uint32_t>{0, 0}, "Output only", "u13", 0),
      device(14, std::vector<std::uint32_t>{1}, std::nullopt, "no-name", 0),
      device(15, std::vector<std::uint32_t>{0, 1}, "No uid", std::nullopt, std::nullopt),
      device(16, std::vector<std::uint32_t>{1}, "Transport zero", "u16", 0),
      device(17, std::vector<std::uint32_t>{1}, "Phone", "u17", kTransportContinuity),
      device(18, std::vector<std::uint32_t>{1}, "Phone wired", "u18", kTransportContinuityWired),
      device(19, std::vector<std::uint32_t>{1}, "Phone wireless", "u19", kTransportContinuityWireless),
      device(20, std::vector<std::uint32_t>{1}, std::string("Caf\xc3 Mic", 8), std::string("u\xff", 2), 1),
  };
  const std::vector<InputDevice> expected = {
      {10, "Built-in Mic", "builtin", false},
      {15, "No uid", "15", std::nullopt},
      {16, "Transport zero", "u16", std::nullopt},
      {17, "Phone", "u17", true},
      {18, "Phone wired", "u18", true},
      {19, "Phone wireless", "u19", true},
      {20, "Caf\xef\xbf\xbd Mic", "u\xef\xbf\xbd", false},
  };
  EXPECT_EQ(getInputDevices(input), expected);
}

HelperEvent entry(const char* id, const std::string& label, const char* group, HelperEvent continuity) {
  return HelperEvent{{"deviceId", id}, {"label", label}, {"groupId", group}, {"kind", "audioinput"},
                     {"isContinuity", continuity}};
}

TEST(MicCaptureDevices, DeviceListWithTheDefaultEntry) {
  const std::vector<DeviceRecord> records = {
      device(3, std::vector<std::uint32_t>{1}, "USB Mic", "usb", 0),
      device(4, std::vector<std::uint32_t>{0}, "Speakers", "spk", 1),
      device(5, std::vector<std::uint32_t>{2}, "Built-in", "bi", 5),
  };
  const HelperEvent usb = entry("usb", "USB Mic", "usb", nullptr);
  const HelperEvent builtin = entry("bi", "Built-in", "bi", false);
  const struct {
    const char* what;
    std::optional<std::uint32_t> defaultDevice;
    HelperEvent devices;
  } cases[] = {
      {"default listed twice", 5, {entry("default", "Default - Built-in", "bi", false), usb, builtin}},
      {"first device default", 3, {entry("default", "Default - USB Mic", "usb", nullptr), usb, builtin}},
      {"default without input", 4, {usb, builtin}},
      {"default unknown", 99, {usb, builtin}},
      {"default 0", 0, {usb, builtin}},
      {"default unreadable", std::nullopt, {usb, builtin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeInput input;
    input.deviceRecords = records;
    input.defaultDevice = c.defaultDevice;
    EXPECT_EQ(deviceListEvent(input, 1234),
              (HelperEvent{{"type", "device_list"}, {"devices", c.devices}, {"ts", 1234}}));
  }
  FakeInput none;
  EXPECT_EQ(deviceListEvent(none, 1)["devices"], HelperEvent::array());
}

// ---- capacity and formats -------------------------------------------------------------------------

TEST(MicCaptureConversion, CapacityRule) {
  EXPECT_EQ(outputCapacity(16000, 4096, 48000), 1366u);
  EXPECT_EQ(outputCapacity(16000, 4096, 44100), 1487u);
  EXPECT_EQ(outputCapacity(16000, 0, 44100), 0u);
  EXPECT_EQ(outputCapacity(16000, 4096, 16000), 4096u);
  EXPECT_EQ(outputCapacity(16000, 3, 48000), 1u);
}

TEST(MicCaptureConversion, Base64IsStandardWithPadding) {
  const std::string text = "foobar";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const char* expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (std::size_t n = 0; n <= text.size(); ++n) EXPECT_EQ(base64(bytes, n), expected[n]);
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64(high, 3), "+/+/");
}

// The real converter: a 440 Hz tone at 48 kHz stereo and 44.1 kHz mono comes out at 16 kHz within
// the capacity of every buffer, with the resampler's state kept between buffers.
TEST(MicCaptureConversion, ResamplingConverterKeepsWithinCapacityAndKeepsTheTone) {
  for (const InputFormat from : {InputFormat{48000, 2}, InputFormat{44100, 1}}) {
    SCOPED_TRACE(from.sampleRate);
    auto converter = makeResamplingConverter(from, OutputFormat{16000, 1});
    ASSERT_TRUE(converter);
    std::vector<std::int16_t> all;
    std::uint64_t position = 0;
    for (int b = 0; b < 20; ++b) {
      std::vector<float> buffer(4096 * from.channels);
      for (std::size_t i = 0; i < 4096; ++i, ++position) {
        const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * double(position) / from.sampleRate));
        for (std::uint32_t c = 0; c < from.channels; ++c) buffer[i * from.channels + c] = v;
      }
      const std::uint32_t capacity = outputCapacity(16000, 4096, from.sampleRate);
      auto out = converter->convert(buffer.data(), 4096, capacity);
      ASSERT_TRUE(out);
      EXPECT_LE(out->size(), capacity);
      all.insert(all.end(), out->begin(), out->end());
    }
    // Nearly all of the input's length comes out (only the look-ahead is held back).
    const double seconds = 20 * 4096 / from.sampleRate;
    EXPECT_GT(all.size(), seconds * 16000 - 200);
    // Zero crossings of the steady part: 2 x 440 per second.
    int crossings = 0;
    for (std::size_t i = 1001; i < all.size(); ++i) crossings += (all[i - 1] < 0) != (all[i] < 0);
    const double measured = crossings / 2.0 / (double(all.size() - 1001) / 16000);
    EXPECT_NEAR(measured, 440, 3);
  }
  EXPECT_FALSE(makeResamplingConverter(InputFormat{48000, 0}, OutputFormat{16000, 1}));
  EXPECT_FALSE(makeResamplingConverter(InputFormat{48000, 1}, OutputFormat{16000, 2}));
  EXPECT_FALSE(makeResamplingConverter(InputFormat{44100.5, 1}, OutputFormat{16000, 1}));
}

// ---- the recorder ---------------------------------------------------------------------------------

// A converter that answers from a script: fixed output sizes, or an error.
class ScriptedConverter final : public SampleConverter {
 public:
  explicit ScriptedConverter(std::vector<std::optional<std::size_t>>* sizes) : sizes_(sizes) {}
  std::optional<std::vector<std::int16_t>> convert(const float*, std::uint32_t, std::uint32_t capacity) override {
    std::optional<std::size_t> n = capacity;
    if (sizes_ != nullptr && !sizes_->empty()) {
      n = sizes_->front();
      sizes_->erase(sizes_->begin());
    }
    if (!n) return std::nullopt;
    return std::vector<std::int16_t>(std::min<std::size_t>(*n, capacity), 0x0102);
  }

 private:
  std::vector<std::optional<std::size_t>>* sizes_;
};

class RecorderTest : public testing::Test {
 protected:
  void make(RecorderConfig config = {}) {
    recorder = std::make_unique<Recorder>(
        loop, input,
        [this](const InputFormat& from, const OutputFormat& to) -> std::unique_ptr<SampleConverter> {
          converterRequests.push_back(describeFormat(from) + " -> " + describeFormat(to));
          if (!converterCanBeMade) return nullptr;
          return std::make_unique<ScriptedConverter>(&converterSizes);
        },
        [this](const HelperEvent& e) {
          std::lock_guard lock(linesMutex);
          EXPECT_TRUE(e.contains("ts") && e["ts"].is_number_integer()) << e.dump();
          HelperEvent copy = e;
          copy.erase("ts");
          lines.push_back(copy);
        },
        config);
  }
  // The reader's thread hands over lines; the main loop then runs what they posted.
  void command(const std::string& line) {
    recorder->handleCommand(line);
    loop.runReady();
  }
  std::vector<std::string> types() {
    std::lock_guard lock(linesMutex);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["type"]);
    return out;
  }
  std::vector<HelperEvent> takeLines() {
    std::lock_guard lock(linesMutex);
    return std::exchange(lines, {});
  }

  helpers::MainLoop loop;
  FakeInput input;
  bool converterCanBeMade = true;
  std::vector<std::optional<std::size_t>> converterSizes;
  std::vector<std::string> converterRequests;
  std::mutex linesMutex;
  std::vector<HelperEvent> lines;
  std::unique_ptr<Recorder> recorder;
};

TEST_F(RecorderTest, StartAndStopTwice) {
  make();
  command(R"({"type":"start"})");
  command(R"({"type":"start"})");
  EXPECT_TRUE(recorder->isRecording());
  command(R"({"type":"stop"})");
  command(R"({"type":"stop"})");
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(types(), (std::vector<std::string>{"recording_started", "recording_stopped"}));
  EXPECT_EQ(input.callLog(), (std::vector<std::string>{"start 4096", "stop"}));
  EXPECT_EQ(converterRequests,
            (std::vector<std::string>{"<1 ch, 48000 Hz, Float32, interleaved> -> <1 ch, 16000 Hz, Int16, interleaved>"}));
}

TEST_F(RecorderTest, IgnoredLinesDoNothing) {
  make();
  for (const char* line : {"", "start", "[\"start\"]", "3", R"({"type":3})", R"({"kind":"start"})",
                           R"({"type":"START"})", R"({"type":"record"})", "{\"type\":\"start\""}) {
    command(line);
  }
  EXPECT_TRUE(types().empty());
  EXPECT_TRUE(input.callLog().empty());
}

TEST_F(RecorderTest, SetDeviceTable) {
  input.deviceRecords = {device(7, std::vector<std::uint32_t>{1}, "USB Mic", "usb", 0),
                         device(8, std::vector<std::uint32_t>{1}, "usb mic", "usb2", 0),
                         device(9, std::vector<std::uint32_t>{1}, "USB Mic", "usb3", 0)};
  const struct {
    const char* line;
    const char* answer;
    std::optional<std::string> selected;
    std::vector<std::string> calls;  // of the next start
  } cases[] = {
      {R"({"type":"set_device"})", "default", std::nullopt, {"start 4096"}},
      {R"({"type":"set_device","name":7})", "default", std::nullopt, {"start 4096"}},
      {R"({"type":"set_device","name":null})", "default", std::nullopt, {"start 4096"}},
      {R"({"type":"set_device","name":"Nowhere"})", "Nowhere", "Nowhere", {"start 4096"}},
      {R"({"type":"set_device","name":"USB Mic"})", "USB Mic", "USB Mic", {"setCurrentDevice 7", "start 4096"}},
      {R"({"type":"set_device","name":"usb mic"})", "usb mic", "usb mic", {"setCurrentDevice 8", "start 4096"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    input.calls.clear();
    make();
    command(c.line);
    EXPECT_EQ(takeLines(), (std::vector<HelperEvent>{{{"type", "device_set"}, {"name", c.answer}}}));
    EXPECT_EQ(recorder->selectedDeviceName(), c.selected);
    command(R"({"type":"start"})");
    EXPECT_EQ(types(), std::vector<std::string>{"recording_started"});
    command(R"({"type":"stop"})");
    takeLines();
    auto calls = input.callLog();
    calls.pop_back();  // the stop
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(RecorderTest, SetDeviceWhileRecordingAppliesFromTheNextStart) {
  input.deviceRecords = {device(7, std::vector<std::uint32_t>{1}, "USB Mic", "usb", 0)};
  make();
  command(R"({"type":"start"})");
  command(R"({"type":"set_device","name":"USB Mic"})");
  EXPECT_EQ(input.callLog(), std::vector<std::string>{"start 4096"});
  command(R"({"type":"stop"})");
  command(R"({"type":"start"})");
  EXPECT_EQ(input.callLog(), (std::vector<std::string>{"start 4096", "stop", "setCurrentDevice 7", "start 4096"}));
  EXPECT_EQ(types(), (std::vector<std::string>{"recording_started", "device_set", "recording_stopped",
                                               "recording_started"}));
}

TEST_F(RecorderTest, EveryFailureLineLeavesTheRecorderIdle) {
  const struct {
    const char* what;
    InputFormat format;
    RecorderConfig config;
    bool converter;
    bool starts;
    HelperEvent line;
    std::vector<std::string> calls;
  } cases[] = {
      {"no input", {0, 1}, {}, true, true, {{"type", "permission_error"}, {"message", kMicrophoneUnavailable}}, {}},
      {"negative rate", {-1, 1}, {}, true, true, {{"type", "permission_error"}, {"message", kMicrophoneUnavailable}}, {}},
      {"no target format", {48000, 1}, {0, 1, 4096}, true, true,
       {{"type", "error"}, {"message", "Cannot create target audio format"}}, {}},
      {"no converter", {44100, 2}, {}, false, true,
       {{"type", "error"},
        {"message",
         "Cannot create audio converter from <2 ch, 44100 Hz, Float32, interleaved> to <1 ch, 16000 Hz, Int16, interleaved>"}},
       {}},
      {"input without channels", {48000, 0}, {}, true, true,
       {{"type", "error"},
        {"message",
         "Cannot create audio converter from <0 ch, 48000 Hz, Float32, interleaved> to <1 ch, 16000 Hz, Int16, interleaved>"}},
       {}},
      {"engine does not start", {48000, 1}, {}, true, false, {{"type", "permission_error"}, {"message", kUnableToStart}},
       {"start 4096"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    input.calls.clear();
    input.format = c.format;
    input.startSucceeds = c.starts;
    converterCanBeMade = c.converter;
    make(c.config);
    command(R"({"type":"start"})");
    EXPECT_EQ(takeLines(), std::vector<HelperEvent>{c.line});
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(input.callLog(), c.calls);
    input.deliver(4096);
    command(R"({"type":"stop"})");
    EXPECT_TRUE(takeLines().empty());
  }
}

TEST_F(RecorderTest, ChunksWithinCapacityAndNoneAfterStop) {
  input.format = {44100, 1};
  converterSizes = {std::nullopt, 0, 5, 100000};
  make();
  command(R"({"type":"start"})");
  input.deliver(4096);  // conversion error: no line
  input.deliver(4096);  // nothing converted: no line
  input.deliver(4096);  // 5 frames
  input.deliver(4096);  // capped at 1487 frames
  input.deliver(0);     // capacity 0: dropped
  command(R"({"type":"stop"})");
  input.deliver(4096);
  const auto got = takeLines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["type"], "recording_started");
  EXPECT_EQ(got[1], (HelperEvent{{"type", "audio_chunk"}, {"data", base64(reinterpret_cast<const std::uint8_t*>(
                                                                             std::vector<std::int16_t>(5, 0x0102).data()),
                                                                         10)}}));
  EXPECT_EQ(got[1]["data"], "AgECAQIBAgECAQ==");
  EXPECT_EQ(got[2]["type"], "audio_chunk");
  EXPECT_EQ(got[2]["data"].get<std::string>().size(), (1487 * 2 + 2) / 3 * 4);
  EXPECT_EQ(got[3]["type"], "recording_stopped");
}

// The input may hand over buffers before start has returned: their chunks follow
// "recording_started", in order.
TEST_F(RecorderTest, ChunksFromBeforeTheStartLineFollowIt) {
  input.buffersDuringStart = 2;
  converterSizes = {3, 4};
  make();
  command(R"({"type":"start"})");
  input.deliver(4096);
  const auto got = takeLines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["type"], "recording_started");
  EXPECT_EQ(got[1]["data"], "AgECAQIB");
  EXPECT_EQ(got[2]["data"], "AgECAQIBAgE=");
  EXPECT_EQ(got[3]["data"].get<std::string>().size(), (1366 * 2 + 2) / 3 * 4);
}

// A start that fails after buffers came: their chunks are dropped with the recording.
TEST_F(RecorderTest, ChunksOfAFailedStartAreDropped) {
  input.buffersDuringStart = 1;
  input.startSucceeds = false;
  make();
  command(R"({"type":"start"})");
  EXPECT_EQ(types(), std::vector<std::string>{"permission_error"});
}

TEST_F(RecorderTest, ShutdownWhileRecording) {
  make();
  recorder->handleCommand(R"({"type":"start"})");
  recorder->handleCommand(R"({"type":"shutdown"})");
  recorder->handleCommand(R"({"type":"start"})");  // after shutdown: never runs
  EXPECT_EQ(recorder->run(), 0);
  EXPECT_EQ(types(), (std::vector<std::string>{"status", "recording_started", "recording_stopped", "status"}));
  std::lock_guard lock(linesMutex);
  EXPECT_EQ(lines.front()["state"], "ready");
  EXPECT_EQ(lines.back()["state"], "stopped");
}

// SIGTERM stops the loop from outside while the input's thread writes chunks: the final stop on
// the main thread comes after every chunk.
TEST_F(RecorderTest, StopOnTheMainThreadAfterTheLoopWhileChunksFlow) {
  input.pump = true;
  make();
  std::thread main([&] { EXPECT_EQ(recorder->run(), 0); });
  recorder->handleCommand(R"({"type":"start"})");
  for (;;) {
    const auto t = types();
    if (std::count(t.begin(), t.end(), "audio_chunk") >= 20) break;
    std::this_thread::yield();
  }
  loop.stop();
  main.join();
  const auto t = types();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], "status");
  EXPECT_EQ(t[1], "recording_started");
  EXPECT_EQ(t[t.size() - 2], "recording_stopped");
  EXPECT_EQ(t.back(), "status");
  for (std::size_t i = 2; i + 2 < t.size(); ++i) EXPECT_EQ(t[i], "audio_chunk") << i;
}

// "shutdown" and "stop" from the reader while the input's thread writes chunks.
TEST_F(RecorderTest, ShutdownFromTheReaderWhileChunksFlow) {
  input.pump = true;
  make();
  std::thread main([&] { EXPECT_EQ(recorder->run(), 0); });
  recorder->handleCommand(R"({"type":"start"})");
  recorder->handleCommand(R"({"type":"stop"})");
  recorder->handleCommand(R"({"type":"start"})");
  recorder->handleCommand(R"({"type":"shutdown"})");
  main.join();
  const auto t = types();
  const auto stopped = std::find(t.begin(), t.end(), "recording_stopped");
  ASSERT_NE(stopped, t.end());
  const auto last = std::find(t.rbegin(), t.rend(), "recording_stopped");
  EXPECT_EQ(std::count(t.begin(), t.end(), "recording_started"), 2);
  EXPECT_EQ(std::count(t.begin(), t.end(), "recording_stopped"), 2);
  EXPECT_EQ(std::find(t.rbegin(), t.rend(), "audio_chunk") > last, true);
  EXPECT_EQ(t.back(), "status");
}

}  // namespace
}  // namespace ring::mic
