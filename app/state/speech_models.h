// The speech models of a run: their directory, the models state the window
// shows (missing, downloading with its progress, ready, or failed) and the
// installed recognizer.
//
// The recognizer is installed at start when every model file is present,
// and by the models thread (models_thread.h) once a download is done; it is
// then marked ready. Processing takes the recognizer it finds
// (`recognizer()`) and keeps it for the whole recording.
//
// Locking: the models state has its own lock, the recognizer a read-write
// lock of its own; no member holds both or calls out while holding one.
//
// Thread-safety: every member may be called from any thread.
#ifndef TESSARINE_APP_STATE_SPEECH_MODELS_H_
#define TESSARINE_APP_STATE_SPEECH_MODELS_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/models/models.h"
#include "app/state/guarded.h"
#include "core/recognizer/recognizer.h"

namespace tessarine::state {

// The steps the models state shows.
inline constexpr std::string_view kModelsReadyStep = "Модели готовы";
inline constexpr std::string_view kModelsMissingStep =
    "Модели распознавания не загружены";
inline constexpr std::string_view kModelsFirstStep =
    "Загрузка модели распознавания речи…";
inline constexpr std::string_view kModelsFailedStep =
    "Не удалось загрузить модели распознавания";

class SpeechModels {
 public:
  // The models in `dir`, missing until told otherwise.
  explicit SpeechModels(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // The installed recognizer, or null.
  std::shared_ptr<recognizer::Recognizer> recognizer() const;
  void set_recognizer(std::shared_ptr<recognizer::Recognizer> r);

  // A copy of the models state.
  models::ModelsState snapshot() const;
  bool ready() const;
  // Ready: 100 %, "Модели готовы".
  void mark_ready();
  // Missing: 0 %, "Модели распознавания не загружены".
  void mark_missing();
  // Downloading from 0 %, "Загрузка модели распознавания речи…", unless a
  // download runs or the models are ready (then false, nothing changes).
  bool begin_download();
  // The download's progress.
  void progress(std::uint8_t percent, const std::string& step);
  // The download failed with `error`: "Не удалось загрузить модели
  // распознавания", the percent as it stood.
  void failed(std::string error);

 private:
  const std::filesystem::path dir_;
  Guarded<models::ModelsState> state_;
  mutable std::shared_mutex recognizer_mu_;
  std::shared_ptr<recognizer::Recognizer> recognizer_;
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SPEECH_MODELS_H_
