// The application's recognizer: `select` makes one for a models directory, and
// `AsrRecognizer` creates the speech engine on the first transcription and
// keeps the outcome, engine or error, for the rest of its life. The model set
// is loaded first by a helper process (model_check.h), so damaged model files
// that make the speech library end its process give a creation error here.
//
// Thread-safety: an AsrRecognizer may be shared and called from several
// threads at once. The engine is created once; callers that arrive meanwhile
// wait for it and then use its outcome. A creation that a stop request ended
// is not kept: the next call tries again.
#ifndef TESSARINE_APP_RECOGNIZER_ASR_RECOGNIZER_H_
#define TESSARINE_APP_RECOGNIZER_ASR_RECOGNIZER_H_

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/recognizer/model_check.h"
#include "asr/engine/engine.h"
#include "core/recognizer/recognizer.h"

namespace tessarine::recognizer {

class AsrRecognizer final : public Recognizer {
 public:
  // Makes the engine; may end early, with an error, when `stop` is
  // requested.
  using EngineFactory =
      std::function<std::expected<std::unique_ptr<asr::Engine>, std::string>(
          const asr::Config&, std::stop_token stop)>;

  // Nothing is loaded here. `factory` makes the engine (tests count calls).
  AsrRecognizer(std::filesystem::path models_dir, EngineFactory factory);

  // On the first call, creates the engine from Config::defaults() with this
  // recognizer's models directory. A creation error is logged ("cannot create
  // the speech engine: <error>") and returned, as is, by this and every later
  // call; otherwise the engine's own result. A stop requested through `stop`
  // ends the call at its next step (the model check helper is killed) with
  // an error that is not kept.
  std::expected<std::vector<Segment>, std::string> transcribe_file(
      const std::filesystem::path& path, std::stop_token stop) override;

  const std::filesystem::path& models_dir() const { return models_dir_; }

 private:
  std::filesystem::path models_dir_;
  EngineFactory factory_;
  std::mutex create_mu_;                 // held while the engine is created
  std::atomic<bool> made_{false};        // engine_ or error_ is set for good
  std::unique_ptr<asr::Engine> engine_;  // set once, before made_
  std::string error_;                    // set once, before made_
};

// Makes engines with Engine::create after `model_check` has loaded the same
// set in a helper process (check_models, at most `limit`). A failed check is
// logged with what happened to the helper ("speech models in <dir>: <how it
// ended>", unless the helper gave an ordinary creation error) and gives its
// creation error. A stop request kills the helper and gives asr::kStopped,
// without a log line and without loading anything.
AsrRecognizer::EngineFactory checked_factory(
    ModelCheck model_check, std::chrono::milliseconds limit = kModelCheckLimit);

// A new AsrRecognizer when `models_dir` is an existing directory (nothing
// else is checked), making its engine with checked_factory(`model_check`);
// otherwise null, after the warning "models directory <path> not found,
// recognition is off". An empty `models_dir` is the working directory
// (asr::models_dir_of, as for models::present and models::download_all).
std::shared_ptr<Recognizer> select(
    const std::filesystem::path& models_dir,
    const ModelCheck& model_check = default_model_check());

}  // namespace tessarine::recognizer

#endif  // TESSARINE_APP_RECOGNIZER_ASR_RECOGNIZER_H_
