// The Linux stand-ins of mic-capture's platform services: the host clock over CLOCK_MONOTONIC (in
// nanoseconds, time base 1/1), the audio input over PulseAudio, and the sample converter over the
// shared resampler.
#pragma once

#include <memory>

#include "helpers/mic-capture/platform.h"

namespace ring::mic {

class MonotonicClock final : public HostClock {
 public:
  std::optional<Timebase> timebase() override { return Timebase{1, 1}; }
  std::uint64_t absoluteTime() override;
};

// The PulseAudio server named by the usual client settings (PULSE_SERVER, ...), never spawned.
// A device is a source that is not the monitor of a sink: `id` its index + 1 (0 names no device),
// name its description,
// uid its name; a source with a "device.bus" property has a known, non-continuity transport. The
// default input is the server's default source. No server, or no source, reads as sample rate 0.
std::unique_ptr<AudioInput> makePulseAudioInput();

// Downmixes to one channel and resamples with the shared resampler, which keeps its state from one
// buffer to the next; output beyond a buffer's capacity waits for the next one. Makes nothing for
// an output that is not one channel at a whole rate, or an input without channels or a whole rate.
std::unique_ptr<SampleConverter> makeResamplingConverter(const InputFormat& from, const OutputFormat& to);

}  // namespace ring::mic
