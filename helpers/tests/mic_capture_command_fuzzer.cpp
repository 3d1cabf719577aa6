// Feeds arbitrary command lines to mic-capture's recorder over a fake input. Every line it writes
// must encode, recording lines must alternate, and only the lines of known commands may appear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/mic-capture/mic_capture.h"
#include "helpers/shared/stdin_reader.h"

namespace {

class FuzzInput final : public ring::mic::AudioInput {
 public:
  std::vector<ring::mic::DeviceRecord> devices() override {
    return {{1, std::vector<std::uint32_t>{1}, "Mic", "mic", 0}, {2, std::vector<std::uint32_t>{2}, "USB", "usb", 5}};
  }
  std::optional<std::uint32_t> defaultInputDevice() override { return 1; }
  void setCurrentDevice(std::uint32_t id) override { current = id; }
  ring::mic::InputFormat inputFormat() override {
    return current == 2 ? ring::mic::InputFormat{0, 2} : ring::mic::InputFormat{44100, 1};
  }
  bool start(std::uint32_t, ring::mic::InputTap t) override {
    if (running) std::abort();  // started twice
    running = true;
    tap = std::move(t);
    return true;
  }
  void stop() override {
    running = false;
    tap = nullptr;
  }
  std::uint32_t current = 1;
  bool running = false;
  ring::mic::InputTap tap;
};

class HalfConverter final : public ring::mic::SampleConverter {
 public:
  std::optional<std::vector<std::int16_t>> convert(const float*, std::uint32_t, std::uint32_t capacity) override {
    return std::vector<std::int16_t>(capacity / 2, 7);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ring::helpers::MainLoop loop;
  FuzzInput input;
  int open = 0;
  ring::mic::Recorder recorder(
      loop, input,
      [](const ring::mic::InputFormat&, const ring::mic::OutputFormat&) { return std::make_unique<HalfConverter>(); },
      [&](const ring::helpers::HelperEvent& event) {
        if (!ring::helpers::encodeHelperEvent(event)) std::abort();
        const std::string type = event.at("type");
        if (type == "recording_started") ++open;
        if (type == "recording_stopped") --open;
        if (open < 0 || open > 1) std::abort();
        if (type == "audio_chunk" && open != 1) std::abort();
        if (type != "recording_started" && type != "recording_stopped" && type != "audio_chunk" &&
            type != "device_set" && type != "permission_error") {
          std::abort();
        }
      });
  ring::helpers::LineSplitter splitter;
  const ring::helpers::LineHandler handler = [&](std::string_view line) {
    recorder.handleCommand(line);
    loop.runReady();
    std::vector<float> buffer(4096, 0.5f);
    if (input.tap) input.tap(buffer.data(), 4096, 1);
    if (recorder.isRecording() != input.running) std::abort();
  };
  splitter.feed(std::string_view(reinterpret_cast<const char*>(data), size), handler);
  splitter.finish(handler);
  recorder.stopRecording();
  if (open != 0 || input.running) std::abort();
  return 0;
}
