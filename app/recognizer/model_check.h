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
#include <string>

#include "asr/engine/engine.h"

namespace tessarine::recognizer {

inline constexpr const char* kModelCheckName = "tessarine-model-check";
// Loading real models takes seconds; this leaves room for a slow, busy
// machine.
inline constexpr std::chrono::seconds kModelCheckLimit{120};

// `tessarine-model-check` in the folder of the running program.
std::filesystem::path default_model_check();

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
// it), and tells whether the set can be loaded in this process.
std::expected<void, CheckFailure> check_models(
    const asr::Config& config, const std::filesystem::path& helper,
    std::chrono::milliseconds limit);

// The helper program itself: `args` are its arguments after the program
// name, as check_models passes them. Writes its progress to standard output
// and returns its exit status (0: the set loads and works; 1: an ordinary
// creation error, written as "error <text>"; 2: bad arguments).
int run_model_check(std::span<char* const> args);

}  // namespace tessarine::recognizer

#endif  // TESSARINE_APP_RECOGNIZER_MODEL_CHECK_H_
