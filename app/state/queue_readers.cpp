#include "app/state/queue_readers.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

namespace tessarine::state {
namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

std::expected<void, std::string> QueueReaders::run(
    const std::filesystem::path& path,
    const std::function<bool(queue::Queue&)>& read) {
  const auto me = std::this_thread::get_id();
  std::optional<Kept> kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(me); it != kept_.end()) {
      kept.emplace(std::move(it->second));
      kept_.erase(it);
    }
  }
  if (kept) {
    auto now = file_id(path);
    if (kept->path != path || !now || *now != FileId{kept->dev, kept->ino}) {
      kept.reset();  // the file is gone or another one: open it again
    } else if (read(kept->queue)) {
      std::lock_guard lock(mu_);
      kept_.insert_or_assign(me, std::move(*kept));
      return {};
    } else {
      kept.reset();  // read again on a fresh connection, as a new open would
    }
  }
  // The new connection is kept only when the path names the same file before
  // and after the open, so it is the file the connection has open.
  auto before = file_id(path);
  auto opened = open_(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto after = file_id(path);
  const bool ok = read(*opened);
  if (ok && before && after && *before == *after) {
    std::lock_guard lock(mu_);
    if (kept_.size() < kMaxKept) {
      kept_.insert_or_assign(
          me, Kept{std::move(*opened), path, after->dev, after->ino});
    }
  }
  return {};
}

}  // namespace tessarine::state
