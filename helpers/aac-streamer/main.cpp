// aac-streamer <output> <input-rate> <output-rate> <channels> <bit-rate>
//
// Encodes the interleaved 16-bit PCM on standard input into an AAC file in an M4A container while
// it arrives, and finishes the file when the input ends. Prints nothing on success; on failure one
// line on standard error and exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "helpers/aac-streamer/aac_streamer_core.h"
#include "helpers/shared/read_input.h"
#include "helpers/shared/sigpipe.h"

int main(int argc, char** argv) {
  ring::helpers::ignoreSigpipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto encoder = ring::aac::makeMediaAacEncoder();
  const auto outcome = ring::aac::runAacStreamer(args, *encoder, [](std::uint8_t* buffer, std::size_t capacity) -> long {
    const auto read = ring::helpers::readStdin(buffer, capacity);
    switch (read.outcome) {
      case ring::helpers::ReadOutcome::data: return static_cast<long>(read.size);
      case ring::helpers::ReadOutcome::end: return 0;
      case ring::helpers::ReadOutcome::error: break;
    }
    return -static_cast<long>(read.error);
  });
  if (outcome.status != 0) {
    const std::string line = outcome.errorLine + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return outcome.status;
}
