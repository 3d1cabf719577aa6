/*
 * Implements mic-capture's modes. The capture clock turns host ticks into microseconds, the device
 * list filters audio input records into JSON entries, and the recorder streams converted audio as
 * base64 chunks. Commands only post work to the main loop, which runs start, stop, device choice
 * and shutdown. controlMutex_ guards the recording flag and selected device, while tapMutex_
 * guards the converter and tap state that onBuffer reads for each captured buffer. Buffers that
 * arrive while a start is still in progress are held back and sent right after recording_started.
 */
#include "helpers/mic-capture/mic_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include "helpers/shared/utf8.h"

namespace ring::mic {

using helpers::HelperEvent;

Mode modeFor(const std::vector<std::string>& args) {
  // --capture-clock counts only as the sole argument, while --list-devices wins anywhere:
  // ["--capture-clock", "--list-devices"] gives deviceList.
  if (args.size() == 1 && args[0] == "--capture-clock") return Mode::captureClock;
  if (std::find(args.begin(), args.end(), "--list-devices") != args.end()) return Mode::deviceList;
  return Mode::recorder;
}

// ---- capture clock -----------------------------------------------------------------------------

std::optional<std::uint64_t> captureClockMicros(HostClock& clock) {
  const auto base = clock.timebase();
  if (!base || base->denominator == 0) return std::nullopt;
  // Ticks times numerator over denominator give nanoseconds, and the extra 1000 turns them into
  // microseconds: with the 1/1 timebase, 5,000,000,000 ticks become 5,000,000 µs. The 128-bit
  // intermediate keeps the product from wrapping.
  const unsigned __int128 product = static_cast<unsigned __int128>(clock.absoluteTime()) * base->numerator;
  const unsigned __int128 quotient = product / (static_cast<unsigned __int128>(base->denominator) * 1000u);
  // Values from 2^53 up are refused, which keeps the timestamp within the integers a double holds
  // exactly.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 53;
  if (quotient >= kLimit) return std::nullopt;
  return static_cast<std::uint64_t>(quotient);
}

int runCaptureClock(HostClock& clock, const EventSink& sink) {
  const auto micros = captureClockMicros(clock);
  if (!micros) return 1;
  sink(HelperEvent{{"type", "capture_clock"}, {"clock", "mac-absolute"}, {"timestampUs", *micros}});
  return 0;
}

// ---- devices -----------------------------------------------------------------------------------

std::vector<InputDevice> getInputDevices(AudioInput& input) {
  std::vector<InputDevice> out;
  for (const DeviceRecord& record : input.devices()) {
    // Records without input buffers, with zero channels in total, or without a name are dropped; a
    // missing uid falls back to the id in decimal.
    if (!record.inputBuffers || record.inputBuffers->empty()) continue;
    const std::uint64_t channels =
        std::accumulate(record.inputBuffers->begin(), record.inputBuffers->end(), std::uint64_t{0});
    if (channels < 1) continue;
    if (!record.name) continue;
    InputDevice device;
    device.id = record.id;
    device.name = helpers::repairUtf8(*record.name);
    device.uid = record.uid ? helpers::repairUtf8(*record.uid) : std::to_string(record.id);
    // A missing or zero transport type leaves isContinuity unset, and the device list emits it as
    // null.
    if (record.transportType && *record.transportType != 0) {
      const std::uint32_t t = *record.transportType;
      device.isContinuity =
          t == kTransportContinuity || t == kTransportContinuityWired || t == kTransportContinuityWireless;
    }
    out.push_back(std::move(device));
  }
  return out;
}

namespace {

HelperEvent deviceEntry(std::string deviceId, std::string label, const InputDevice& device) {
  HelperEvent entry{{"deviceId", std::move(deviceId)},
                    {"label", std::move(label)},
                    {"groupId", device.uid},
                    {"kind", "audioinput"}};
  entry["isContinuity"] = device.isContinuity ? HelperEvent(*device.isContinuity) : HelperEvent(nullptr);
  return entry;
}

}  // namespace

HelperEvent deviceListEvent(AudioInput& input, std::int64_t ts) {
  const std::vector<InputDevice> devices = getInputDevices(input);
  HelperEvent list = HelperEvent::array();
  // The default entry comes first, and only when the default id is non-zero and belongs to a
  // listed device, so that device appears twice: once as "default" and once under its uid.
  if (const auto id = input.defaultInputDevice(); id && *id != 0) {
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.id == *id; });
    if (it != devices.end()) list.push_back(deviceEntry("default", "Default - " + it->name, *it));
  }
  for (const InputDevice& device : devices) list.push_back(deviceEntry(device.uid, device.name, device));
  return HelperEvent{{"type", "device_list"}, {"devices", std::move(list)}, {"ts", ts}};
}

// ---- conversion --------------------------------------------------------------------------------

std::uint32_t outputCapacity(double targetRate, std::uint32_t frames, double inputRate) {
  // Output frames needed for one buffer, rounded up: 1024 frames at 44100 Hz to 16000 Hz gives
  // ceil(371.5) = 372. A zero, negative or NaN result gives 0, and huge values clamp to the 32-bit
  // maximum.
  const double capacity = std::ceil(targetRate * static_cast<double>(frames) / inputRate);
  if (!(capacity > 0)) return 0;
  if (capacity >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(capacity);
}

namespace {

std::string formatText(std::uint32_t channels, double rate, const char* sampleType) {
  char text[128];
  std::snprintf(text, sizeof text, "<%u ch, %g Hz, %s, interleaved>", static_cast<unsigned>(channels), rate, sampleType);
  return text;
}

}  // namespace

std::string describeFormat(const InputFormat& format) {
  return formatText(format.channels, format.sampleRate, "Float32");
}

std::string describeFormat(const OutputFormat& format) {
  return formatText(format.channels, format.sampleRate, "Int16");
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of 3 bytes becomes 4 characters; a 1-byte remainder adds 2 characters and
  // "==", and a 2-byte remainder adds 3 characters and "=", so 5 bytes yield 8 characters.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- the recorder ------------------------------------------------------------------------------

Recorder::Recorder(helpers::MainLoop& loop, AudioInput& input, ConverterFactory converters, EventSink sink,
                   RecorderConfig config)
    : loop_(loop), input_(input), converters_(std::move(converters)), sink_(std::move(sink)), config_(config) {}

Recorder::~Recorder() { stopRecording(); }

void Recorder::emitEvent(HelperEvent event) const {
  // Every event gets its timestamp here, replacing any "ts" the caller set.
  event["ts"] = helpers::helperTimestampMs();
  sink_(event);
}

void Recorder::handleCommand(std::string_view line) {
  // Lines that do not parse and unknown types are ignored; accepted commands only post work, so
  // recorder state changes run on the loop.
  auto command = helpers::parseHelperCommand(line);
  if (!command) return;
  if (command->type == "start") {
    loop_.post([this] { startRecording(); });
  } else if (command->type == "stop") {
    loop_.post([this] { stopRecording(); });
  } else if (command->type == "set_device") {
    std::optional<std::string> name;
    // A missing or non-string name posts no name, which resets the selection to the default.
    if (const auto it = command->body.find("name"); it != command->body.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    loop_.post([this, name = std::move(name)]() mutable { setDevice(std::move(name)); });
  } else if (command->type == "shutdown") {
    loop_.post([this] {
      stopRecording();
      loop_.stop();
    });
  }
}

int Recorder::run() {
  emitEvent({{"type", "status"}, {"state", "ready"}});
  loop_.run();
  // After the loop ends, a recording still running is stopped before the final stopped status.
  stopRecording();
  emitEvent({{"type", "status"}, {"state", "stopped"}});
  return 0;
}

bool Recorder::isRecording() const {
  std::lock_guard lock(controlMutex_);
  return isRecording_;
}

std::optional<std::string> Recorder::selectedDeviceName() const {
  std::lock_guard lock(controlMutex_);
  return selectedDeviceName_;
}

void Recorder::setDevice(std::optional<std::string> name) {
  std::string shown;
  {
    std::lock_guard lock(controlMutex_);
    selectedDeviceName_ = std::move(name);
    shown = selectedDeviceName_.value_or("default");
  }
  emitEvent({{"type", "device_set"}, {"name", std::move(shown)}});
}

void Recorder::startRecording() {
  std::lock_guard control(controlMutex_);
  if (isRecording_) return;

  // The first device whose name matches exactly becomes current; with no match the current device
  // stays and no error is emitted.
  if (selectedDeviceName_) {
    for (const InputDevice& device : getInputDevices(input_)) {
      if (device.name == *selectedDeviceName_) {
        input_.setCurrentDevice(device.id);
        break;
      }
    }
  }

  const InputFormat inputFormat = input_.inputFormat();
  // The negated test also catches NaN; an input with no usable rate is reported as a permission
  // error.
  if (!(inputFormat.sampleRate > 0)) {
    emitEvent({{"type", "permission_error"}, {"message", kMicrophoneUnavailable}});
    return;
  }
  const OutputFormat outputFormat{config_.targetSampleRate, config_.targetChannels};
  if (!(outputFormat.sampleRate > 0) || !std::isfinite(outputFormat.sampleRate) || outputFormat.channels == 0) {
    emitEvent({{"type", "error"}, {"message", kCannotCreateTargetFormat}});
    return;
  }
  // The factory is only called for an input with channels, so a zero-channel input reports a
  // converter failure.
  std::unique_ptr<SampleConverter> converter =
      inputFormat.channels > 0 ? converters_(inputFormat, outputFormat) : nullptr;
  if (!converter) {
    emitEvent({{"type", "error"},
               {"message", helpers::repairUtf8("Cannot create audio converter from " + describeFormat(inputFormat) +
                                               " to " + describeFormat(outputFormat))}});
    return;
  }

  {
    std::lock_guard tap(tapMutex_);
    converter_ = std::move(converter);
    tapFormat_ = inputFormat;
    earlyChunks_.clear();
    // The tap is set to starting before input_.start, so buffers delivered during the start are
    // converted and queued in earlyChunks_ rather than emitted.
    tap_ = TapState::starting;
  }
  const bool started = input_.start(
      config_.framesPerBuffer,
      [this](const float* samples, std::uint32_t frames, std::uint32_t channels) { onBuffer(samples, frames, channels); });
  // On failure the input is stopped, the tap closed and any queued chunks discarded.
  if (!started) {
    input_.stop();
    {
      std::lock_guard tap(tapMutex_);
      tap_ = TapState::closed;
      converter_.reset();
      earlyChunks_.clear();
    }
    emitEvent({{"type", "permission_error"}, {"message", kUnableToStart}});
    return;
  }
  isRecording_ = true;
  // The tap lock is held while recording_started and the queued chunks go out and until the tap
  // opens, so onBuffer cannot emit a chunk in between and chunks keep their order.
  std::lock_guard tap(tapMutex_);
  emitEvent({{"type", "recording_started"}});
  for (std::string& data : earlyChunks_) emitEvent({{"type", "audio_chunk"}, {"data", std::move(data)}});
  earlyChunks_.clear();
  tap_ = TapState::open;
}

void Recorder::stopRecording() {
  std::lock_guard control(controlMutex_);
  if (!isRecording_) return;
  {
    // Closing the tap first makes buffers that arrive during input_.stop return at once; the
    // converter is only released after the input has stopped.
    std::lock_guard tap(tapMutex_);
    tap_ = TapState::closed;
  }
  input_.stop();
  {
    std::lock_guard tap(tapMutex_);
    converter_.reset();
    earlyChunks_.clear();
  }
  isRecording_ = false;
  emitEvent({{"type", "recording_stopped"}});
}

void Recorder::onBuffer(const float* samples, std::uint32_t frames, std::uint32_t channels) {
  std::lock_guard tap(tapMutex_);
  if (tap_ == TapState::closed || !converter_) return;
  // Buffers whose channel count differs from the started format, or that have no frames, are
  // dropped.
  if (channels != tapFormat_.channels || frames == 0) return;
  const std::uint32_t capacity = outputCapacity(config_.targetSampleRate, frames, tapFormat_.sampleRate);
  if (capacity == 0) return;
  const auto converted = converter_->convert(samples, frames, capacity);
  if (!converted) return;
  const std::size_t outFrames = converted->size() / config_.targetChannels;
  if (outFrames == 0) return;
  // Channel 0 of the interleaved output: frame length x 2 bytes, as the host expects one channel.
  const std::size_t bytes = std::min(outFrames * 2, converted->size() * 2);
  std::string data = base64(reinterpret_cast<const std::uint8_t*>(converted->data()), bytes);
  // While a start is in progress the chunk is queued, and startRecording sends it after
  // recording_started.
  if (tap_ == TapState::starting) {
    earlyChunks_.push_back(std::move(data));
    return;
  }
  emitEvent({{"type", "audio_chunk"}, {"data", std::move(data)}});
}

}  // namespace ring::mic
