// One download attempt of one model file (used by download_all).
#ifndef TESSARINE_APP_MODELS_DOWNLOAD_H_
#define TESSARINE_APP_MODELS_DOWNLOAD_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/models/models.h"

namespace tessarine::models::internal {

// Fetches `item.url` into `dir`/`item.file` through the HTTP layer,
// resuming "<file>.part" with an open-ended Range request when it holds
// bytes. A 416 answer completes the part file only when its Content-Range
// "bytes */N" names the part file's size; otherwise the part file is removed
// and the file fetched again from the start. `on_progress(got, total)` is
// called after every written read when the total size is known. Error: the
// text of the HTTP client or the file system, "сервер ответил {}",
// "получено {} из {} байт" or the stall text.
std::expected<void, std::string> attempt(
    const Item& item, const std::filesystem::path& dir,
    const DownloadOptions& options,
    const std::function<void(std::uint64_t got, std::uint64_t total)>&
        on_progress);

}  // namespace tessarine::models::internal

#endif  // TESSARINE_APP_MODELS_DOWNLOAD_H_
