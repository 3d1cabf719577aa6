// The on-device speech recogniser behind speech-scribe, and the system check that gates it.
//
// A recogniser says whether it can run at all, which locales it supports and which of them are
// installed (both as identifiers such as "en_US", in its own order), and makes a transcriber for
// one locale. A transcriber takes a whole audio file: opened, started, then read piece by piece
// until the pieces end or the stream fails. Pieces carry their own spacing: joined with nothing
// between them they make the transcript. Failures are the recogniser's own descriptions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ring-core/src/util/result.h"

namespace ring::speech {

template <class T>
using SpeechResult = Result<T, std::string>;

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Opens the file for reading.
  virtual SpeechResult<void> open(const std::string& path) = 0;
  // Starts the analysis of the opened file, to its end.
  virtual SpeechResult<void> start() = 0;
  // The next piece of text, or nothing once the file is done.
  virtual SpeechResult<std::optional<std::string>> next() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  virtual std::vector<std::string> supportedLocales() = 0;
  virtual std::vector<std::string> installedLocales() = 0;
  virtual std::unique_ptr<Transcriber> transcriber(const std::string& locale) = 0;
};

}  // namespace ring::speech
