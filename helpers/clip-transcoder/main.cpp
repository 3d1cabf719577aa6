// clip-transcoder: reads one request line on standard input, probes, copies or transcodes one
// audio file, and answers with "kind" lines on standard output. Exit status 0 after "probe" or
// "complete", 1 after "failure". Never writes on standard error.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "helpers/clip-transcoder/clip_transcoder.h"
#include "helpers/shared/media/media.h"
#include "helpers/shared/request_line.h"
#include "helpers/shared/sigpipe.h"

int main() {
  ring::helpers::ignoreSigpipe();
  ring::media::quietMediaLogging();
  const auto line = ring::helpers::RequestLineProtocol::readLine(STDIN_FILENO);
  const int status = ring::clip::runRequest(
      line, [](const nlohmann::json& object) { return ring::helpers::writeKindResultLine(object); });
  std::fflush(stdout);
  return status;
}
