// speech-scribe: writes its "ready" line, reads one command line on standard input, answers it with
// at most one line on standard output and exits with status 0. Never writes on standard error.
#include <unistd.h>

#include "helpers/shared/line_protocol.h"
#include "helpers/shared/media/media.h"
#include "helpers/shared/request_line.h"
#include "helpers/shared/sigpipe.h"
#include "helpers/speech-scribe/pocketsphinx_recognizer.h"
#include "helpers/speech-scribe/speech_scribe.h"

#ifndef RING_POCKETSPHINX_MODELDIR
#define RING_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

int main() {
  ring::helpers::ignoreSigpipe();
  ring::media::quietMediaLogging();
  ring::helpers::emit({{"type", "status"}, {"state", "ready"}, {"ts", ring::helpers::helperTimestampMs()}});
  const auto line = ring::helpers::RequestLineProtocol::readLine(STDIN_FILENO);
  if (!line) return 0;  // end of input (or a line no command comes near): nothing more
  const auto recognizer = ring::speech::makePocketsphinxRecognizer(RING_POCKETSPHINX_MODELDIR);
  ring::speech::ScribeContext context;
  context.recognizer = recognizer.get();
  context.currentLocale = ring::speech::currentLocaleIdentifier();
  ring::speech::handleCommand(line.value(), context);
  return 0;
}
