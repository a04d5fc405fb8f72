/*
 * Puts off loading the speech models until the first transcription and lets a helper process try
 * them before this process does. `select` checks the directory and hands AsrRecognizer the factory
 * from checked_factory; transcribe_file runs that factory under a lock, publishes the engine or
 * its error through made_, and from then on reads both without locking.
 */
#include "app/recognizer/asr_recognizer.h"

#include <system_error>
#include <utility>

#include "asr/layout/model_layout.h"
#include "core/util/json.h"
#include "core/util/log.h"

namespace tessarine::recognizer {

AsrRecognizer::AsrRecognizer(std::filesystem::path models_dir,
                             EngineFactory factory)
    : models_dir_(std::move(models_dir)), factory_(std::move(factory)) {}

std::expected<std::vector<Segment>, std::string> AsrRecognizer::transcribe_file(
    const std::filesystem::path& path, std::stop_token stop) {
  // The acquire load pairs with the release store below, so a thread that sees true also sees
  // engine_ or error_ complete. The second test, under the lock, keeps a caller that waited from
  // creating another engine.
  if (!made_.load(std::memory_order_acquire)) {
    std::lock_guard lock(create_mu_);
    if (!made_.load(std::memory_order_relaxed)) {
      asr::Config config = asr::Config::defaults();
      config.models_dir = models_dir_;
      auto engine = factory_(config, stop);
      // Ended by the stop, not by the models: the next call tries again.
      if (!engine && stop.stop_requested()) {
        return std::unexpected(engine.error());
      }
      if (engine) {
        engine_ = std::move(*engine);
      } else {
        error_ = engine.error();
        log::error("tessarine::recognizer",
                   "cannot create the speech engine: {}", error_);
      }
      made_.store(true, std::memory_order_release);
    }
  }
  if (!engine_) return std::unexpected(error_);
  return engine_->transcribe_file(path, std::move(stop));
}

AsrRecognizer::EngineFactory checked_factory(ModelCheck model_check,
                                             std::chrono::milliseconds limit) {
  return [model_check = std::move(model_check), limit](
             const asr::Config& config, std::stop_token stop)
             -> std::expected<std::unique_ptr<asr::Engine>, std::string> {
    auto checked = check_models(config, model_check, limit, stop);
    // Tested before the outcome of the check, because a helper killed by the stop would otherwise
    // be logged and returned as a fault of the models.
    if (stop.stop_requested()) {
      return std::unexpected(std::string(asr::kStopped));
    }
    if (!checked) {
      if (!checked.error().detail.empty()) {
        log::warn("tessarine::recognizer", "speech models in {}: {}",
                  json::utf8_lossy(config.models_dir.native()),
                  checked.error().detail);
      }
      return std::unexpected(checked.error().message);
    }
    return asr::Engine::create(config);
  };
}

std::shared_ptr<Recognizer> select(const std::filesystem::path& models_dir,
                                   const ModelCheck& model_check) {
  const std::filesystem::path dir = asr::models_dir_of(models_dir);
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as no directory.
  if (std::filesystem::is_directory(dir, ec)) {
    return std::make_shared<AsrRecognizer>(dir, checked_factory(model_check));
  }
  log::warn("tessarine::recognizer",
            "models directory {} not found, recognition is off",
            json::utf8_lossy(dir.native()));
  return nullptr;
}

}  // namespace tessarine::recognizer
