/*
 * Puts a complete temporary file beside the target and renames it into place, in the same folder
 * because rename cannot cross file systems. The steps run in a fixed order: mode, bytes, optional
 * flush, close, rename, optional folder flush. Until the rename succeeds the target is untouched,
 * so a failure only has to clean up the temporary file.
 */
#include "core/util/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/util/json.h"
#include "core/util/os_error.h"

namespace tessarine::util {
namespace {

// Opens a new temporary file beside `path`; -1 with errno on failure.
int open_temporary(const std::filesystem::path& path, mode_t mode,
                   std::filesystem::path& tmp) {
  // Shared by all threads, so calls within one process get different names; a name already on disk
  // gives EEXIST and the next number is tried.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = path.parent_path() /
          fmt::format(".replace-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno, so EIO gives the caller an error to report and ends the loop.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              Durability durability,
                                              std::optional<mode_t> mode) {
  std::filesystem::path tmp;
  int fd = open_temporary(path, mode.value_or(0666), tmp);
  if (fd < 0) return std::unexpected(util::os_error(errno));
  // Callers pass errno by value, before close and unlink can overwrite it.
  const auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(util::os_error(err));
  };
  // The umask may have narrowed the requested mode; fchmod sets it exactly.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (durability == Durability::kSynced && ::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Keeps fail from closing the number again, which another thread may have been given since.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  if (durability == Durability::kSynced) sync_folder(path);
  return {};
}

}  // namespace tessarine::util
