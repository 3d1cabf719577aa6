/*
 * Implements the SpeechRecognizer and Transcriber interfaces over the pocketsphinx engine. The
 * recognizer holds only the model root; it reads support from the fixed kModels table and
 * installation from file checks under that root. A transcriber is used in order: open builds the
 * file reader and a resampler from the file's rate, start finds the model, builds the decoder and
 * begins the first utterance, and each next() feeds blocks until the engine's voice detection ends
 * an utterance, then returns its words. Each block is mixed to mono, resampled to 16 kHz and
 * converted to 16-bit samples before decoding.
 */
#include "helpers/speech-scribe/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "helpers/shared/media/media.h"

namespace ring::speech {
namespace {

// The rate the engine decodes at; open() builds the resampler to produce it.
constexpr int kEngineRate = 16000;
// Frames per channel read from the file on each feedBlock call; it also sizes every plane buffer.
constexpr std::size_t kBlockFrames = 4096;

// The models the engine knows: locale, model directory, acoustic model, language model, dictionary.
struct ModelName {
  const char* locale;
  const char* directory;
  const char* acoustic;
  const char* language;
  const char* dictionary;
};
// The table has exactly one entry, so any locale but "en_US" has no model: start() refuses it and
// neither locale list names it. findModel compares exactly, so "en-US" does not match.
constexpr std::array<ModelName, 1> kModels{{
    {"en_US", "en-us", "en-us", "en-us.lm.bin", "cmudict-en-us.dict"},
}};

const ModelName* findModel(const std::string& locale) {
  for (const auto& model : kModels) {
    if (locale == model.locale) return &model;
  }
  return nullptr;
}

// False on any stat failure (missing path, no permission) and when the entry is not of the asked
// kind, such as a directory where a file is expected.
bool exists(const std::string& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

struct ModelPaths {
  std::string acoustic, language, dictionary;
};

// Example: root "/usr/share/pocketsphinx/model" with the en_US entry gives ".../en-us/en-us",
// ".../en-us/en-us.lm.bin" and ".../en-us/cmudict-en-us.dict".
ModelPaths pathsOf(const std::string& root, const ModelName& model) {
  const std::string dir = root + "/" + model.directory + "/";
  return {dir + model.acoustic, dir + model.language, dir + model.dictionary};
}

// The acoustic model must be a directory, the language model and dictionary regular files; all
// three must exist.
bool installed(const ModelPaths& paths) {
  return exists(paths.acoustic, true) && exists(paths.language, false) && exists(paths.dictionary, false);
}

// The engine writes its log on standard error unless told otherwise.
void quietEngineLogging() { err_set_logfp(nullptr); }

// Lets unique_ptr release the decoder with the engine's own free function.
struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};

class PocketsphinxTranscriber final : public Transcriber {
 public:
  PocketsphinxTranscriber(std::string locale, std::string root) : locale_(std::move(locale)), root_(std::move(root)) {}

  // Must succeed before next() is called, since feedBlock uses reader_ and resampler_ without
  // checking them. The resampler takes one float planar channel, because feedBlock mixes down
  // first, at the file's rate rounded to a whole number.
  SpeechResult<void> open(const std::string& path) override {
    auto reader = media::PcmReader::open(path);
    if (!reader) return Err(reader.error().description);
    reader_ = std::move(reader.value());
    auto resampler = media::Resampler::create(1, static_cast<int>(std::lround(reader_->sampleRate())),
                                              media::Resampler::Input::floatPlanar, kEngineRate, 127);
    if (!resampler) return Err(resampler.error().description);
    resampler_ = std::move(resampler.value());
    return {};
  }

  // The model is looked up before its files are checked, so an unknown locale and an uninstalled
  // model give different messages.
  SpeechResult<void> start() override {
    const ModelName* model = findModel(locale_);
    if (model == nullptr) return Err("no model for the locale " + locale_);
    const ModelPaths paths = pathsOf(root_, *model);
    if (!installed(paths)) return Err("the model for the locale " + locale_ + " is not installed");
    quietEngineLogging();
    // Synthetic and edited audio holds stretches of exact digital silence, on which the engine's
    // features degenerate; its own half-bit dither (with a fixed seed, so that a file always gives
    // the same transcript) keeps them finite.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", paths.acoustic.c_str(), "-lm",
                                   paths.language.c_str(), "-dict", paths.dictionary.c_str(), "-dither", "yes",
                                   "-seed", "1", nullptr);
    if (config == nullptr) return Err(std::string("the engine refused its configuration"));
    decoder_.reset(ps_init(config));
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (!decoder_) return Err("the engine could not load the model for the locale " + locale_);
    // The first utterance begins here; next() ends each one and starts the following one.
    if (ps_start_utt(decoder_.get()) < 0) return Err(std::string("the engine could not start an utterance"));
    return {};
  }

  // Returns only utterances with words: silent stretches and empty hypotheses are skipped inside
  // the loop. Each piece starts with a space, so pieces joined with nothing between them keep the
  // words apart. Once done_ is set, later calls return nothing.
  SpeechResult<std::optional<std::string>> next() override {
    // Without a decoder (start not called or failed) there is nothing to read.
    if (!decoder_ || done_) return std::optional<std::string>{};
    while (!done_) {
      RING_CHECK(feedBlock());
      // An utterance ends where the engine hears speech stop; its words are one piece.
      const bool inSpeech = ps_get_in_speech(decoder_.get()) != 0;
      // Remembers that speech was heard since the utterance began, so only a change from speech to
      // silence ends it; silence from the start of an utterance does not.
      if (inSpeech) inUtterance_ = true;
      // At the end of the file the utterance is ended whatever the engine hears, so trailing words
      // are not lost.
      if (done_ || (inUtterance_ && !inSpeech)) {
        inUtterance_ = false;
        if (ps_end_utt(decoder_.get()) < 0) return Err(std::string("the engine could not end an utterance"));
        const char* hyp = ps_get_hyp(decoder_.get(), nullptr);
        std::string words = hyp != nullptr ? hyp : "";
        // After the end of the file no new utterance is started; done_ ends the loop instead.
        if (!done_ && ps_start_utt(decoder_.get()) < 0) {
          return Err(std::string("the engine could not start an utterance"));
        }
        if (!words.empty()) return std::optional<std::string>(" " + words);
      }
    }
    // Reached when the file ends and its last utterance held no words.
    return std::optional<std::string>{};
  }

 private:
  // Reads one block of the file, resamples it and hands it to the engine; at the end of the file
  // the resampler's look-ahead follows and done_ is set.
  SpeechResult<void> feedBlock() {
    const std::size_t channels = reader_->channelCount();
    planes_.resize(channels);
    for (auto& plane : planes_) plane.resize(kBlockFrames);
    std::vector<float*> pointers;
    for (auto& plane : planes_) pointers.push_back(plane.data());
    auto got = reader_->read(pointers.data(), kBlockFrames);
    if (!got) return Err(got.error().description);
    const std::size_t frames = got.value();
    // Zero frames means end of file: flush makes the resampler's look-ahead available, and the
    // pull loop below still decodes it before next() ends the utterance.
    if (frames == 0) {
      if (auto flushed = resampler_->flush(); !flushed) return Err(flushed.error().description);
      done_ = true;
    } else {
      // Mono is the mean of the channels: stereo samples 0.5 and -0.1 give 0.2.
      mono_.assign(frames, 0.0F);
      for (const auto& plane : planes_) {
        for (std::size_t i = 0; i < frames; ++i) mono_[i] += plane[i];
      }
      for (float& s : mono_) s /= static_cast<float>(channels);
      const auto* data = reinterpret_cast<const std::uint8_t*>(mono_.data());
      if (auto pushed = resampler_->push(&data, static_cast<int>(frames)); !pushed) {
        return Err(pushed.error().description);
      }
    }
    // Drains everything the resampler holds now, so each block is fully decoded before the next
    // read.
    while (resampler_->available() > 0) {
      out_.resize(static_cast<std::size_t>(resampler_->available()));
      float* plane = out_.data();
      const int pulled = resampler_->pull(&plane, static_cast<int>(out_.size()));
      samples_.resize(static_cast<std::size_t>(pulled));
      for (int i = 0; i < pulled; ++i) {
        // Scales a float in [-1, 1] to 16 bits and rounds it; 1.0 gives 32768, which the clamp
        // brings to 32767, while -1.0 stays at -32768.
        const float scaled = std::nearbyint(out_[static_cast<std::size_t>(i)] * 32768.0F);
        samples_[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
      }
      // Neither flag is set, so the engine searches as the samples arrive and does not take this
      // block as a whole utterance.
      if (ps_process_raw(decoder_.get(), samples_.data(), samples_.size(), FALSE, FALSE) < 0) {
        return Err(std::string("the engine could not decode the audio"));
      }
    }
    return {};
  }

  std::string locale_;
  std::string root_;
  std::unique_ptr<media::PcmReader> reader_;
  std::unique_ptr<media::Resampler> resampler_;
  std::unique_ptr<ps_decoder_t, DecoderDeleter> decoder_;
  // Kept as members so their storage is reused from block to block.
  std::vector<std::vector<float>> planes_;
  std::vector<float> mono_, out_;
  std::vector<std::int16_t> samples_;
  bool inUtterance_ = false;
  bool done_ = false;
};

class PocketsphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit PocketsphinxRecognizer(std::string root) : root_(std::move(root)) {}

  // Always true: a missing model shows as an empty installed list instead.
  bool isAvailable() override { return true; }

  std::vector<std::string> supportedLocales() override {
    std::vector<std::string> locales;
    for (const auto& model : kModels) locales.emplace_back(model.locale);
    return locales;
  }

  // Checks the files on every call, so a model installed while the program runs is seen.
  std::vector<std::string> installedLocales() override {
    std::vector<std::string> locales;
    for (const auto& model : kModels) {
      if (installed(pathsOf(root_, model))) locales.emplace_back(model.locale);
    }
    return locales;
  }

  // The locale is not checked here; an unknown or uninstalled one fails in start().
  std::unique_ptr<Transcriber> transcriber(const std::string& locale) override {
    return std::make_unique<PocketsphinxTranscriber>(locale, root_);
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<SpeechRecognizer> makePocketsphinxRecognizer(std::string modelRoot) {
  // Silences the engine's log before any model is touched; start() does it again before each
  // decoder is built.
  quietEngineLogging();
  return std::make_unique<PocketsphinxRecognizer>(std::move(modelRoot));
}

}  // namespace ring::speech
