// The speech engine: turns 16 kHz mono audio into speaker-labelled segments
// with sherpa-onnx (voice activity detection, an offline transducer
// recogniser, speaker diarization), through the pipeline of pipeline.h.
//
// Thread-safety: an Engine is immutable after creation. transcribe_file and
// transcribe_samples may run on several threads at once: each call makes its
// own detectors and recognition streams, and the recogniser and diarizer
// handles are shared without a lock.
#ifndef TESSARINE_ASR_ENGINE_ENGINE_H_
#define TESSARINE_ASR_ENGINE_ENGINE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/engine/pipeline.h"

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineSpeakerDiarization;

namespace tessarine::asr {

// The model directory layout, relative to the models directory.
inline constexpr const char* kTransducerDir =
    "sherpa-onnx-nemo-transducer-giga-am-v3-russian-2025-12-16";
inline constexpr const char* kEncoderFile = "encoder.int8.onnx";
inline constexpr const char* kDecoderFile = "decoder.onnx";
inline constexpr const char* kJoinerFile = "joiner.onnx";
inline constexpr const char* kTokensFile = "tokens.txt";
inline constexpr const char* kVadFile = "silero_vad.onnx";
inline constexpr const char* kSegmentationFile =
    "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
inline constexpr const char* kEmbeddingFile =
    "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx";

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

class Engine final : public SpeechBackend {
 public:
  // Checks the model files and loads the recogniser and (with `diarize`) the
  // diarizer; blocks for seconds with real models. Errors: "model file not
  // found: <path>" (first missing file, in the order encoder, decoder,
  // joiner, tokens, VAD, segmentation, embedding), "cannot create the
  // recognizer", "cannot create the diarizer". Nothing is left behind on
  // failure. Reads TESSARINE_ASR_DEBUG once, here.
  static std::expected<std::unique_ptr<Engine>, std::string> create(
      const Config& config);

  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Decodes the file (audio::decode_file) and transcribes its samples.
  std::expected<std::vector<Segment>, std::string> transcribe_file(
      const std::filesystem::path& path) const;

  // transcribe_samples of pipeline.h on this engine.
  std::expected<std::vector<Segment>, std::string> transcribe_samples(
      std::span<const float> samples) const;

  // Speech spans of `samples` found by a detector made for this call from
  // `models_dir`/silero_vad.onnx and destroyed before it returns. Errors:
  // "model file not found: <path>", "cannot create the VAD".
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

  // SpeechBackend, on the sherpa-onnx library.
  std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> samples, float min_silence) const override;
  std::optional<std::vector<diarize::Turn>> diarize(
      std::span<const float> samples) const override;
  // Pieces shorter than kMinPieceSamples are padded with silence.
  std::string recognize(std::span<const float> samples) const override;

 private:
  Engine() = default;

  const SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
  const SherpaOnnxOfflineSpeakerDiarization* diarizer_ = nullptr;
  std::filesystem::path models_dir_;
  Config config_;
  PipelineOptions options_;
};

}  // namespace tessarine::asr

#endif  // TESSARINE_ASR_ENGINE_ENGINE_H_
