/*
 * Creates a directory path component by component, giving new directories owner-only access, then
 * checks the final one and narrows its mode if needed.
 */
#include "core/util/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessarine::util {

std::expected<void, std::string> create_private_dirs(
    const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
  std::filesystem::path path;
  for (const auto& part : dir.lexically_normal()) {
    path /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The umask may have narrowed the mode further; it never widens it.
      continue;
    }
    // An existing entry is fine at this point; whether the last one really is a directory is
    // decided by the stat below.
    if (errno != EEXIST)
      return std::unexpected(std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a folder"));
  // Only clears group and other bits, and only on a directory this user owns: 0755 becomes 0700.
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid() &&
      ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace tessarine::util
