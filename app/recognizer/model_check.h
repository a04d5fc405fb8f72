// Loading a speech model set first in a short-lived helper process.
//
// The speech library ends the whole process (exit) on some damaged model
// files instead of returning an error: a token table cut short, an encoder
// without its metadata, a voice activity model of an unsupported kind. The
// helper program `tessarine-model-check` creates the engine from the model
// files given as its arguments and uses each model once on a second of
// noise; only when it succeeds does the program load the set itself. Its
// failure becomes the ordinary creation error.
//
// Thread-safety: check_models may run on several threads at once (one helper
// process each).
#ifndef TESSARINE_APP_RECOGNIZER_MODEL_CHECK_H_
#define TESSARINE_APP_RECOGNIZER_MODEL_CHECK_H_

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "asr/engine/engine.h"

namespace tessarine::recognizer {

inline constexpr const char* kModelCheckName = "tessarine-model-check";
// Loading real models takes seconds; this leaves room for a slow, busy
// machine.
inline constexpr std::chrono::seconds kModelCheckLimit{120};

// The helper program, or why there is none: the error names every place
// that was looked at. A plain path converts to it.
using ModelCheck = std::expected<std::filesystem::path, std::string>;

// Where the program at `program` looks for `tessarine-model-check`, in
// order: beside itself (the build tree), then in lib/tessarine under the
// prefix of its bin folder (the installed layout).
std::vector<std::filesystem::path> model_check_places(
    const std::filesystem::path& program);

// The first of model_check_places(`program`) that is a regular file, or the
// error "tessarine-model-check not found; looked in <place>, <place>".
ModelCheck find_model_check(const std::filesystem::path& program);

// find_model_check for the running program (/proc/self/exe).
ModelCheck default_model_check();

// A failed check: the creation error and what happened, for the log.
struct CheckFailure {
  // The error Engine::create would give ("model file not found: <path>",
  // "cannot create the recognizer", "cannot create the diarizer"), or
  // "cannot create the VAD" when the voice activity model ends the helper,
  // or "cannot check the speech models" when the helper could not run or
  // ended before it loaded anything.
  std::string message;
  // How the helper ended, e.g. "the model check ended with exit status 255
  // while loading the recognizer"; empty when it gave an ordinary creation
  // error.
  std::string detail;
};

// Runs `helper` on the model files of `config` (its models directory, thread
// count and whether it diarizes), waits at most `limit` for it (then kills
// it), and tells whether the set can be loaded in this process. Without a
// helper the check fails at once ("cannot check the speech models") with the
// lookup error as its detail. A stop requested through `stop` kills the
// helper at once; the check then fails as a helper that could not finish
// ("cannot check the speech models", detail "...: stopped").
std::expected<void, CheckFailure> check_models(const asr::Config& config,
                                               const ModelCheck& helper,
                                               std::chrono::milliseconds limit,
                                               std::stop_token stop = {});

// The helper program itself: `args` are its arguments after the program
// name, as check_models passes them. Writes its progress to standard output
// and returns its exit status (0: the set loads and works; 1: an ordinary
// creation error, written as "error <text>"; 2: bad arguments).
int run_model_check(std::span<char* const> args);

}  // namespace tessarine::recognizer

#endif  // TESSARINE_APP_RECOGNIZER_MODEL_CHECK_H_
