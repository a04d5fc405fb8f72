// The speech models the program needs: which they are, whether they are all
// in the models directory, and their download from the public release
// location with resumption, retries, unpacking and weighted progress.
//
// Thread-safety: `items`, `present` and `progress_percent` may be called from
// any thread. `download_all` blocks its thread (it runs on the one models
// thread) and calls `progress` on it.
#ifndef TESSARINE_APP_MODELS_MODELS_H_
#define TESSARINE_APP_MODELS_MODELS_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace tessarine::models {

// The base address of the model releases, without a trailing "/".
inline constexpr std::string_view kReleaseLocation =
    TESSARINE_MODEL_RELEASE_URL;

// One downloadable model.
struct Item {
  std::string url;    // release location / release folder / file
  std::string label;  // progress step shown while it downloads
  std::string check;  // relative path that must be a regular file
  std::string file;   // name of the downloaded file in the models directory
  std::uint64_t weight = 0;  // approximate size, weights the progress
};

// Where the speech models are; the status shows it as "missing",
// "downloading", "ready" or "error".
enum class Phase { kMissing, kDownloading, kReady, kError };

// The state of the speech models shown to the user.
struct ModelsState {
  Phase phase = Phase::kMissing;
  std::uint8_t percent = 0;
  std::string step;
  std::optional<std::string> error;
};

// {"error": text or null, "percent": n, "state": ..., "step": ...}.
json::Json to_json(const ModelsState& s);

// The four models, in download order, with URLs under `release_location`.
std::vector<Item> items(std::string_view release_location = kReleaseLocation);

// True when every item's check path under `dir` is an existing regular file
// (an empty `dir` is the working directory: asr::models_dir_of).
bool present(const std::filesystem::path& dir);

// The overall percent while item `index` of `items` has `got` of `total`
// bytes: round(100 * (B + min(1, got / total) * w) / W) with halves away from
// zero, where B is the weight of the items before it, w its own and W all of
// them; limited to 0..100.
std::uint8_t progress_percent(const std::vector<Item>& items, std::size_t index,
                              std::uint64_t got, std::uint64_t total);

using Progress =
    std::function<void(std::uint8_t percent, const std::string& step)>;

// What tests change; the defaults are the program's.
struct DownloadOptions {
  std::string release_location{kReleaseLocation};
  // The pause after a failed attempt (2, 4 and 6 s).
  std::function<void(std::chrono::seconds)> sleep;
  std::chrono::seconds connect_timeout{30};
  // An attempt fails when no byte has arrived for this long; the whole
  // download has no limit.
  std::chrono::seconds stall_timeout{60};
  // Tests with their own certificate trust it through the HTTP layer's test
  // seam (core/http/testing_seam.h), as for every other request.
  // A stop request ends the download within about a second (at the
  // transfer's next tick, or at once in a pause between attempts) with
  // kDownloadStopped; the part file stays for the next download. An unpack
  // under way is finished first.
  std::stop_token stop;
};

inline constexpr std::string_view kDownloadStopped = "загрузка остановлена";

// Downloads every missing item into `dir` (created with its parents; an
// empty path is the working directory: asr::models_dir_of), in order, each
// with at most 3 attempts that resume a left-over "<file>.part" with a Range
// request, unpacks the archives, and ends with progress(100, "Модели готовы").
// Errors (Russian):
//   "не удалось создать каталог моделей: {}", "не удалось загрузить {}: {}",
//   "распаковка {}: {}", "после загрузки не найден файл {}".
// Each failed attempt is logged at Warn "модель {}: попытка {}/{}: {}".
std::expected<void, std::string> download_all(const std::filesystem::path& dir,
                                              const Progress& progress);
std::expected<void, std::string> download_all(const std::filesystem::path& dir,
                                              const Progress& progress,
                                              const DownloadOptions& options);

// Unpacks the .tar.bz2 `archive` into `dir`: what an earlier unpack left in
// `dir`/.extract is removed (the owner's access to its folders restored
// first), everything is written under `dir`/.extract (a leading "/" of an
// entry path is dropped; entries with a ".." component, links that could
// lead outside and special files are skipped), its folders are made
// writable by their owner, then every top-level entry replaces its namesake
// in `dir`, and the archive and .extract are removed. On failure nothing is
// cleaned up. Error: the text of the file system or of the archive reader,
// or "cannot remove <path>: <reason>" when an old tree cannot be removed.
std::expected<void, std::string> unpack(const std::filesystem::path& dir,
                                        const std::filesystem::path& archive);

}  // namespace tessarine::models

#endif  // TESSARINE_APP_MODELS_MODELS_H_
