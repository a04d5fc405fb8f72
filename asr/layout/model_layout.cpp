/*
 * Joins the layout's fixed names onto a models directory by path arithmetic alone, so a missing
 * file goes unnoticed here.
 */
#include "asr/layout/model_layout.h"

namespace tessarine::asr {

std::filesystem::path models_dir_of(const std::filesystem::path& dir) {
  return dir.empty() ? std::filesystem::path(".") : dir;
}

ModelFiles ModelFiles::in(const std::filesystem::path& dir) {
  const auto tdir = dir / kTransducerDir;
  // Designated initializers must follow the order in which ModelFiles declares its fields.
  return {.encoder = tdir / kEncoderFile,
          .decoder = tdir / kDecoderFile,
          .joiner = tdir / kJoinerFile,
          .tokens = tdir / kTokensFile,
          .vad = dir / kVadFile,
          .segmentation = dir / kSegmentationFile,
          .embedding = dir / kEmbeddingFile};
}

}  // namespace tessarine::asr
