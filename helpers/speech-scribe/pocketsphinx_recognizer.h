// The recogniser on Linux: the pocketsphinx engine with its acoustic models. A locale is supported
// when the engine has a model name for it and installed when that model's files are on disk. Audio
// is read with the shared media layer, mixed down to mono and resampled to the engine's 16 kHz.
#pragma once

#include <memory>
#include <string>

#include "helpers/speech-scribe/recognizer.h"

namespace ring::speech {

// `modelRoot`: the directory that holds one directory per model (as the engine's package installs
// them).
std::unique_ptr<SpeechRecognizer> makePocketsphinxRecognizer(std::string modelRoot);

}  // namespace ring::speech
