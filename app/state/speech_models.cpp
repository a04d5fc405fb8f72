/*
 * Keeps two separately locked values, the models state and a shared pointer to the recognizer.
 * Some changes replace the whole state and so also drop an old error, while progress and failure
 * edit single fields in place. Nothing here ties the two values together, so the caller must
 * install the recognizer before marking the state ready.
 */
#include "app/state/speech_models.h"

#include <mutex>
#include <optional>
#include <utility>

namespace tessarine::state {

using models::Phase;

SpeechModels::SpeechModels(std::filesystem::path dir)
    : dir_(std::move(dir)),
      state_(models::ModelsState{
          Phase::kMissing, 0, std::string(kModelsMissingStep), std::nullopt}) {}

std::shared_ptr<recognizer::Recognizer> SpeechModels::recognizer() const {
  std::shared_lock lock(recognizer_mu_);
  return recognizer_;
}

void SpeechModels::set_recognizer(std::shared_ptr<recognizer::Recognizer> r) {
  std::unique_lock lock(recognizer_mu_);
  recognizer_ = std::move(r);
}

models::ModelsState SpeechModels::snapshot() const { return state_.get(); }

bool SpeechModels::ready() const {
  return state_.with(
      [](const models::ModelsState& m) { return m.phase == Phase::kReady; });
}

void SpeechModels::mark_ready() {
  state_.set({Phase::kReady, 100, std::string(kModelsReadyStep), std::nullopt});
}

void SpeechModels::mark_missing() {
  state_.set(
      {Phase::kMissing, 0, std::string(kModelsMissingStep), std::nullopt});
}

// The check and the change happen under one hold of the state's lock, so of two callers racing
// here one gets true. A failed state passes, which lets the download be asked for again.
bool SpeechModels::begin_download() {
  return state_.with([](models::ModelsState& m) {
    if (m.phase == Phase::kDownloading || m.phase == Phase::kReady) {
      return false;
    }
    m = {Phase::kDownloading, 0, std::string(kModelsFirstStep), std::nullopt};
    return true;
  });
}

void SpeechModels::progress(std::uint8_t percent, const std::string& step) {
  state_.with([&](models::ModelsState& m) {
    m.percent = percent;
    m.step = step;
  });
}

void SpeechModels::failed(std::string error) {
  state_.with([&](models::ModelsState& m) {
    m.phase = Phase::kError;
    m.step = std::string(kModelsFailedStep);
    m.error = std::move(error);
  });
}

}  // namespace tessarine::state
