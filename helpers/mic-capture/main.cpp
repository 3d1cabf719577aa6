// mic-capture: records the chosen audio input as 16 kHz mono 16-bit PCM, streamed to the host in
// JSON lines; or, as one-shot modes, reports the host clock or lists the input devices.
//
// On Linux the input is the PulseAudio server that the client settings name (PULSE_SERVER, ...);
// no server is ever spawned.
#include <cstdlib>
#include <string>
#include <vector>

#include "helpers/mic-capture/linux_platform.h"
#include "helpers/mic-capture/mic_capture.h"
#include "helpers/shared/main_loop.h"
#include "helpers/shared/sigpipe.h"
#include "helpers/shared/stdin_reader.h"

namespace {

// Process-wide state lives for the whole run: the reader's thread may still use it while the
// process exits, so none of it is destroyed.
ring::helpers::MainLoop* g_loop = nullptr;
ring::mic::AudioInput* g_input = nullptr;
ring::mic::Recorder* g_recorder = nullptr;

}  // namespace

int main(int argc, char** argv) {
  ring::helpers::ignoreSigpipe();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ring::mic::Mode mode = ring::mic::modeFor(args);
  const ring::mic::EventSink sink = [](const ring::helpers::HelperEvent& event) { ring::helpers::emit(event); };
  if (mode == ring::mic::Mode::captureClock) {
    ring::mic::MonotonicClock clock;
    return ring::mic::runCaptureClock(clock, sink);
  }
  g_input = ring::mic::makePulseAudioInput().release();
  if (mode == ring::mic::Mode::deviceList) {
    sink(ring::mic::deviceListEvent(*g_input, ring::helpers::helperTimestampMs()));
    return 0;
  }
  g_loop = new ring::helpers::MainLoop();
  g_recorder = new ring::mic::Recorder(*g_loop, *g_input, &ring::mic::makeResamplingConverter, sink);
  ring::helpers::startStdinReader([](std::string_view line) { g_recorder->handleCommand(line); });
  ring::helpers::installSigtermHandler(*g_loop);
  const int status = g_recorder->run();
  std::exit(status);
}
