// The speech engine: turns 16 kHz mono audio into speaker-labelled segments
// with sherpa-onnx (voice activity detection, an offline transducer
// recogniser, speaker diarization), through the pipeline of pipeline.h.
//
// Thread-safety: an Engine is immutable after creation. transcribe_file and
// transcribe_samples may run on several threads at once: each call makes its
// own detectors (reused within the call, on the call's own detection thread)
// and recognition streams, and the recogniser and diarizer handles are shared
// without a lock.
//
// Failures of the library that escape it as C++ exceptions (a model it cannot
// load or run) become error values here, with the exception's text after the
// error's own: none leaves this module.
#ifndef TESSARINE_ASR_ENGINE_ENGINE_H_
#define TESSARINE_ASR_ENGINE_ENGINE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "asr/engine/pipeline.h"
#include "asr/layout/model_layout.h"

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxVoiceActivityDetector;

namespace tessarine::asr {

// Shortest piece handed to the recogniser: shorter pieces are padded with
// silence to this length, because real encoders abort the whole process on
// input of a few feature frames.
inline constexpr std::size_t kMinPieceSamples = 4000;

struct Config {
  std::filesystem::path models_dir = "models";
  double min_speaker_secs = 3.0;
  double min_speaker_share = 0.03;
  int32_t num_threads = 2;
  float cluster_threshold = 0.9f;
  bool diarize = true;

  // The defaults above.
  static Config defaults() { return Config{}; }
};

// `path` as text (invalid UTF-8 replaced by U+FFFD), or "model file not
// found: <path>" when it does not name an existing regular file.
std::expected<std::string, std::string> path_str(
    const std::filesystem::path& path);

// The steps of creating an engine that load models into the library.
enum class CreateStep { kRecognizer, kDiarizer };

// Feeds speech detectors in window-sized calls (the library decides "speech
// or not" once per call, so larger calls would start spans late).
inline constexpr std::size_t kVadFeedSamples = 512;

// The voice activity detectors of one transcription: one per minimum silence,
// made from the model file on first use and reset before every later use, so
// the model is loaded at most once per setting. Spans come out as from a
// fresh detector. One thread at a time; `detect_each` may call `detect` or
// `detect_each` again from inside its `found` with another minimum silence
// (the pipeline refines each span as soon as the first pass has it). A stop
// requested through `stop` ends a detection at its next window with the
// error kStopped.
class Detectors {
 public:
  explicit Detectors(std::filesystem::path vad_model,
                     std::stop_token stop = {});
  ~Detectors();
  Detectors(const Detectors&) = delete;
  Detectors& operator=(const Detectors&) = delete;

  // Speech spans of `samples` (seconds from its first sample), in the
  // detector's order. Errors: "model file not found: <path>" (checked when a
  // detector is made), "cannot create the VAD" (followed by the library's
  // text when it threw), "the VAD failed: <text>" (the library threw while
  // detecting), kStopped.
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> samples, float min_silence);
  // The same spans, each handed to `found` as soon as the detector has it;
  // stops early, without an error, when `found` answers false.
  std::expected<void, std::string> detect_each(
      std::span<const float> samples, float min_silence,
      const std::function<bool(const Span&)>& found);

  // How many detectors were made so far.
  int created() const { return created_; }

 private:
  struct Slot;
  std::filesystem::path model_;
  std::stop_token stop_;
  std::vector<Slot> slots_;
  int created_ = 0;
};

class Engine final : public SpeechBackend {
 public:
  // Checks the model files and loads the recogniser and (with `diarize`) the
  // diarizer; blocks for seconds with real models. Errors: "model file not
  // found: <path>" (first missing file, in the order encoder, decoder,
  // joiner, tokens, VAD, segmentation, embedding), "cannot create the
  // recognizer", "cannot create the diarizer" (each followed by the
  // library's text when it threw). Nothing is left behind on failure. Reads
  // TESSARINE_ASR_DEBUG once, here.
  static std::expected<std::unique_ptr<Engine>, std::string> create(
      const Config& config);

  // As create, with the model files given one by one (the models directory
  // of `config` is not used). `on_step` is told before each step that loads
  // models.
  static std::expected<std::unique_ptr<Engine>, std::string> create_from(
      const ModelFiles& files, const Config& config,
      const std::function<void(CreateStep)>& on_step = {});

  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Decodes the file (audio::decode_file) and transcribes its samples. A
  // stop requested through `stop` ends the call at its next step with the
  // error kStopped.
  std::expected<std::vector<Segment>, std::string> transcribe_file(
      const std::filesystem::path& path, std::stop_token stop = {}) const;

  // transcribe_samples of pipeline.h on this engine, with one Detectors for
  // the whole call (the voice activity model is loaded once per setting),
  // which also stops at the next window of a detection pass.
  std::expected<std::vector<Segment>, std::string> transcribe_samples(
      std::span<const float> samples, std::stop_token stop = {}) const;

  // Speech spans of `samples` found by a detector made for this call from
  // `models_dir`/silero_vad.onnx and destroyed before it returns. Errors:
  // "model file not found: <path>", "cannot create the VAD". A transcription
  // uses a `Detectors` of its own instead, which loads the model once per
  // setting.
  static std::expected<std::vector<Span>, std::string> detect_speech(
      const std::filesystem::path& models_dir, std::span<const float> samples,
      float min_silence);

  bool debug() const { return options_.debug; }
  bool has_diarizer() const override { return diarizer_ != nullptr; }

  // Lines meant for standard error go to `err` instead (tests). Not
  // thread-safe: call it while no transcription runs.
  void set_err_sink(std::function<void(std::string_view)> err) {
    options_.err = std::move(err);
  }

  // The voice activity model file.
  const std::filesystem::path& vad_model() const { return vad_model_; }

  // SpeechBackend, on the sherpa-onnx library; detect uses a fresh detector
  // per call.
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> samples, float min_silence) const override;
  std::expected<void, std::string> detect_each(
      std::span<const float> samples, float min_silence,
      const std::function<bool(const Span&)>& found) const override;
  std::optional<std::vector<diarize::Turn>> diarize(
      std::span<const float> samples) const override;
  // Pieces shorter than kMinPieceSamples are padded with silence.
  std::string recognize(std::span<const float> samples) const override;

 private:
  Engine() = default;

  const SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
  const SherpaOnnxOfflineSpeakerDiarization* diarizer_ = nullptr;
  std::filesystem::path vad_model_;
  Config config_;
  PipelineOptions options_;
};

}  // namespace tessarine::asr

#endif  // TESSARINE_ASR_ENGINE_ENGINE_H_
