// The platform services that mic-capture records through: the host clock and the audio input
// (devices, the default input, and a recording stream on one device in its own format). The logic
// in mic_capture.h runs over these; tests use fakes, the program the PulseAudio stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ring::mic {

// The host clock: a time base (numerator / denominator turning ticks into nanoseconds) and the
// absolute time in ticks.
class HostClock {
 public:
  virtual ~HostClock() = default;
  struct Timebase {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
  };
  // Nothing when the time base cannot be read.
  virtual std::optional<Timebase> timebase() = 0;
  virtual std::uint64_t absoluteTime() = 0;
};

// One audio device as the system describes it; every property may be missing.
struct DeviceRecord {
  std::uint32_t id = 0;  // 0 names no device
  // Channel counts of the buffers of the input stream configuration; nothing when it cannot be
  // read (or reads as empty).
  std::optional<std::vector<std::uint32_t>> inputBuffers;
  std::optional<std::string> name;
  std::optional<std::string> uid;
  // Nothing when the transport type cannot be read.
  std::optional<std::uint32_t> transportType;
};

// The format of the input side: sample rate (0 or less: no usable input) and channel count.
// Buffers reach the tap as interleaved 32-bit floats.
struct InputFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
};

// One buffer from the input: `frames` frames of `channels` interleaved floats.
using InputTap = std::function<void(const float* samples, std::uint32_t frames, std::uint32_t channels)>;

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Every device the system knows, in its own order.
  virtual std::vector<DeviceRecord> devices() = 0;
  // The default input device; nothing when it cannot be read.
  virtual std::optional<std::uint32_t> defaultInputDevice() = 0;

  // The device the input records from from now on (until it is set again).
  virtual void setCurrentDevice(std::uint32_t id) = 0;
  // The input format of the current device.
  virtual InputFormat inputFormat() = 0;
  // Starts recording from the current device in its input format, handing buffers of
  // `framesPerBuffer` frames to `tap` on the input's own thread. False when it would not start
  // (nothing is left running then).
  virtual bool start(std::uint32_t framesPerBuffer, InputTap tap) = 0;
  // Stops recording; when it returns the tap is not running and will not run again. Idempotent.
  virtual void stop() = 0;
};

// Converts input buffers to 16-bit samples of the output format, keeping its state (samples it
// holds back) from one buffer to the next.
class SampleConverter {
 public:
  virtual ~SampleConverter() = default;
  // Converts one buffer into at most `capacity` output frames (interleaved 16-bit samples).
  // Nothing on a conversion error.
  virtual std::optional<std::vector<std::int16_t>> convert(const float* samples, std::uint32_t frames,
                                                          std::uint32_t capacity) = 0;
};

// The output format: 16-bit interleaved samples.
struct OutputFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
};

// Makes a converter between two formats, or nothing when it cannot be made.
using ConverterFactory =
    std::function<std::unique_ptr<SampleConverter>(const InputFormat& from, const OutputFormat& to)>;

}  // namespace ring::mic
