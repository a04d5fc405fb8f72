// Where the speech models lie: the names of the model files and folders
// inside the models directory (the engine loads them, the download puts them
// there), and which directory an empty models path means. Nothing here touches
// the file system.
//
// Thread-safety: constants and pure functions; any thread.
#ifndef TESSARINE_ASR_LAYOUT_MODEL_LAYOUT_H_
#define TESSARINE_ASR_LAYOUT_MODEL_LAYOUT_H_

#include <filesystem>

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

// The models directory that `dir` names: `dir` itself, or the working
// directory (".") when it is empty.
std::filesystem::path models_dir_of(const std::filesystem::path& dir);

// Every model file of an engine. The diarization files are used only when the
// configuration asks for a diarizer.
struct ModelFiles {
  std::filesystem::path encoder, decoder, joiner, tokens, vad;
  std::filesystem::path segmentation, embedding;

  // The files of the models directory layout under `models_dir`.
  static ModelFiles in(const std::filesystem::path& models_dir);
};

}  // namespace tessarine::asr

#endif  // TESSARINE_ASR_LAYOUT_MODEL_LAYOUT_H_
