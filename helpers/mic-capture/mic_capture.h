// mic-capture: the host's microphone recorder. Three modes chosen by the command line: the capture
// clock (one line with the host clock in microseconds), the device list (one line), and the
// recorder, which streams the chosen input device as 16 kHz mono 16-bit PCM in base64 inside JSON
// lines, driven by the commands "start", "stop", "set_device" and "shutdown".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/mic-capture/platform.h"
#include "helpers/shared/line_protocol.h"
#include "helpers/shared/main_loop.h"

namespace ring::mic {

using EventSink = std::function<void(const helpers::HelperEvent&)>;

enum class Mode { captureClock, deviceList, recorder };

// The mode for the arguments after the program name.
Mode modeFor(const std::vector<std::string>& args);

// ---- capture clock -----------------------------------------------------------------------------

// The host absolute time in microseconds, t x numerator / (denominator x 1000) rounded down with a
// 128-bit product; nothing when the time base cannot be read, its denominator is 0, or the value
// does not fit in 64 bits or reaches 2^53.
std::optional<std::uint64_t> captureClockMicros(HostClock& clock);
// Writes the capture_clock line and returns 0, or returns 1 without a line.
int runCaptureClock(HostClock& clock, const EventSink& sink);

// ---- devices -----------------------------------------------------------------------------------

inline constexpr std::uint32_t fourCc(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}
inline constexpr std::uint32_t kTransportContinuity = fourCc("ccap");
inline constexpr std::uint32_t kTransportContinuityWired = fourCc("ccwd");
inline constexpr std::uint32_t kTransportContinuityWireless = fourCc("ccwl");

// One usable audio input device. Name and uid are valid UTF-8 (repaired where the system's were not).
struct InputDevice {
  std::uint32_t id = 0;
  std::string name;
  std::string uid;
  std::optional<bool> isContinuity;
  bool operator==(const InputDevice&) const = default;
};

// The usable input devices in the system's order: at least one input channel and a name.
std::vector<InputDevice> getInputDevices(AudioInput& input);

// The device_list line: the default device first as "default" (when it is usable), then every device.
helpers::HelperEvent deviceListEvent(AudioInput& input, std::int64_t ts);

// ---- conversion --------------------------------------------------------------------------------

// Output frames for one input buffer: ceil(targetRate x frames / inputRate) in 64-bit floats.
std::uint32_t outputCapacity(double targetRate, std::uint32_t frames, double inputRate);

// How formats read in messages.
std::string describeFormat(const InputFormat& format);
std::string describeFormat(const OutputFormat& format);

// Standard base64 with padding.
std::string base64(const std::uint8_t* data, std::size_t size);

inline constexpr const char* kMicrophoneUnavailable =
    "Microphone input is unavailable. Verify microphone permission and audio input device.";
inline constexpr const char* kCannotCreateTargetFormat = "Cannot create target audio format";
inline constexpr const char* kUnableToStart =
    "Unable to start recording. Check microphone permission in System Settings > Privacy & Security > Microphone.";

// ---- the recorder ------------------------------------------------------------------------------

struct RecorderConfig {
  double targetSampleRate = 16000;
  std::uint32_t targetChannels = 1;
  std::uint32_t framesPerBuffer = 4096;
};

// The recorder. Commands arrive on the reader's thread and run on the main loop, one at a time,
// as does the final stop after the loop: the input is never started or stopped from two threads
// at once. Chunks come from the input's thread; none is written after "recording_stopped".
class Recorder {
 public:
  Recorder(helpers::MainLoop& loop, AudioInput& input, ConverterFactory converters, EventSink sink,
           RecorderConfig config = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The command handler (reader's thread): applies the acceptance rule and posts the command.
  void handleCommand(std::string_view line);

  // Writes "ready", runs the main loop until shutdown or SIGTERM stops it, stops recording, writes
  // "stopped" and returns the exit status (0).
  int run();

  // Main loop only (or tests standing in for it).
  void startRecording();
  void stopRecording();
  void setDevice(std::optional<std::string> name);
  bool isRecording() const;
  std::optional<std::string> selectedDeviceName() const;

 private:
  void onBuffer(const float* samples, std::uint32_t frames, std::uint32_t channels);
  void emitEvent(helpers::HelperEvent event) const;

  enum class TapState { closed, starting, open };

  helpers::MainLoop& loop_;
  AudioInput& input_;
  ConverterFactory converters_;
  EventSink sink_;
  RecorderConfig config_;

  mutable std::mutex controlMutex_;  // start, stop and the device choice
  bool isRecording_ = false;
  std::optional<std::string> selectedDeviceName_;

  std::mutex tapMutex_;  // the converter and the chunks against start and stop
  TapState tap_ = TapState::closed;
  std::unique_ptr<SampleConverter> converter_;
  InputFormat tapFormat_;
  std::vector<std::string> earlyChunks_;  // converted before "recording_started" went out
};

}  // namespace ring::mic
