/*
 * Lists the speech model files, tells whether they are on disk and brings the missing ones there.
 * The download walks the list in order: an item whose check file exists is skipped, any other goes
 * through a few HTTP attempts, then the unpacking if it is an archive, then a second look for the
 * check file. That file on disk is the only record of completion, so a repeated call picks up
 * where the last one ended. The first item that fails ends the run. Fixed weights turn the bytes
 * of one item into a percentage of the whole.
 */
#include "app/models/models.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "app/models/download.h"
#include "asr/layout/model_layout.h"
#include "core/util/log.h"
#include "core/util/workers.h"

namespace tessarine::models {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 3;

// The error_code overload makes a missing or unreachable path count as "no file" instead of
// throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The phase as the status shows it.
std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::kMissing:
      return "missing";
    case Phase::kDownloading:
      return "downloading";
    case Phase::kReady:
      return "ready";
    case Phase::kError:
      return "error";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new phase is not handled.
  return "error";
}

}  // namespace

json::Json to_json(const ModelsState& s) {
  json::Json j = json::Json::object();
  j["error"] = s.error ? json::Json(*s.error) : json::Json(nullptr);
  j["percent"] = s.percent;
  j["state"] = phase_text(s.phase);
  j["step"] = s.step;
  return j;
}

std::vector<Item> items(std::string_view release_location) {
  const std::string base(release_location);
  auto item = [&](std::string_view folder, std::string file, std::string label,
                  std::string check, std::uint64_t weight) {
    // Has to be built before the return below moves `file` away.
    std::string url = base + "/" + std::string(folder) + "/" + file;
    return Item{std::move(url), std::move(label), std::move(check),
                std::move(file), weight};
  };
  // The archives unpack into the folders of the models directory layout.
  const std::string transducer = asr::kTransducerDir;
  // The segmentation path has the form folder/file, and the folder's name is also the archive's
  // name without ".tar.bz2".
  const std::string seg =
      fs::path(asr::kSegmentationFile).parent_path().string();
  const std::string emb = asr::kEmbeddingFile;
  // The two single .onnx files are their own check files, present as soon as the part file is
  // renamed. The archives name a file inside their folder, which exists only after unpacking.
  return {
      item("asr-models", transducer + ".tar.bz2",
           "Загрузка модели распознавания речи…",
           (fs::path(transducer) / asr::kEncoderFile).string(), 240000000),
      item("asr-models", asr::kVadFile, "Загрузка модели определения речи…",
           asr::kVadFile, 2000000),
      item("speaker-segmentation-models", seg + ".tar.bz2",
           "Загрузка модели разделения говорящих…", asr::kSegmentationFile,
           7000000),
      // The release folder is spelled this way upstream.
      item("speaker-recongition-models", emb,
           "Загрузка модели голоса говорящего…", emb, 30000000),
  };
}

bool present(const fs::path& dir) {
  const fs::path models_dir = asr::models_dir_of(dir);
  for (const Item& item : items()) {
    if (!is_file(models_dir / item.check)) return false;
  }
  return true;
}

std::uint8_t progress_percent(const std::vector<Item>& items, std::size_t index,
                              std::uint64_t got, std::uint64_t total) {
  double before = 0;
  double all = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i < index) before += static_cast<double>(items[i].weight);
    all += static_cast<double>(items[i].weight);
  }
  // Guards the division for an empty or weightless list and the access to items[index] below.
  if (all <= 0 || index >= items.size()) return 0;
  // A total of 0 counts as a finished item, and more bytes than announced count as exactly all of
  // them.
  double share = total == 0 ? 1.0
                            : std::min(1.0, static_cast<double>(got) /
                                                static_cast<double>(total));
  double own = static_cast<double>(items[index].weight);
  // With weights of 240, 2, 7 and 30 million, half of the first item gives 100 * 120 / 279,
  // rounded to 43.
  double percent = std::round(100.0 * (before + share * own) / all);
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 100.0));
}

// Default options carry an empty stop token, so a download started this way cannot be stopped.
std::expected<void, std::string> download_all(const fs::path& dir,
                                              const Progress& progress) {
  return download_all(dir, progress, DownloadOptions{});
}

std::expected<void, std::string> download_all(const fs::path& models_dir,
                                              const Progress& progress,
                                              const DownloadOptions& options) {
  const fs::path dir = asr::models_dir_of(models_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("не удалось создать каталог моделей: {}", ec.message()));
  }
  // The default pause ends early on a stop request; a replacement receives the duration alone.
  auto sleep = options.sleep ? options.sleep
                             : [stop = options.stop](std::chrono::seconds s) {
                                 (void)util::sleep_for(stop, s);
                               };
  // An empty Progress is allowed; calling it unchecked would throw.
  auto report = [&progress](std::uint8_t percent, const std::string& step) {
    if (progress) progress(percent, step);
  };
  const std::vector<Item> list = items(options.release_location);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Item& item = list[i];
    if (is_file(dir / item.check)) continue;

    auto on_progress = [&](std::uint64_t got, std::uint64_t total) {
      report(progress_percent(list, i, got, total), item.label);
    };
    std::string last_error;
    bool done = false;
    for (int n = 1; n <= kAttempts && !done; ++n) {
      // Catches a stop that came during a pause or while the previous item was being unpacked.
      if (options.stop.stop_requested()) {
        return std::unexpected(std::string(kDownloadStopped));
      }
      auto result = internal::attempt(item, dir, options, on_progress);
      if (result) {
        done = true;
        break;
      }
      // A stop also surfaces as a failed result; leaving here keeps it out of the log and out of
      // the attempt count.
      if (options.stop.stop_requested()) {
        return std::unexpected(std::string(kDownloadStopped));
      }
      last_error = result.error();
      log::warn("tessarine::models", "модель {}: попытка {}/{}: {}", item.file,
                n, kAttempts, last_error);
      sleep(std::chrono::seconds(2 * n));
    }
    if (!done) {
      // Names the reason of the last attempt only; the earlier ones are in the log.
      return std::unexpected(
          fmt::format("не удалось загрузить {}: {}", item.file, last_error));
    }
    // An unpack failure is not retried here. The archive then stays under its final name, not as a
    // ".part", so the next call fetches it from the start.
    if (item.file.ends_with(".tar.bz2")) {
      auto unpacked = unpack(dir, dir / item.file);
      if (!unpacked) {
        return std::unexpected(
            fmt::format("распаковка {}: {}", item.file, unpacked.error()));
      }
    }
    // An archive can unpack without error and still lack the expected file; success here would
    // contradict present().
    if (!is_file(dir / item.check)) {
      return std::unexpected(
          fmt::format("после загрузки не найден файл {}", item.check));
    }
  }
  // Sent even when nothing had to be fetched, and then it is the only report.
  report(100, "Модели готовы");
  return {};
}

}  // namespace tessarine::models
