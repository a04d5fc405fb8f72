// Folders that hold the user's private data (recordings, transcripts,
// settings, logs): only the user may enter them.
//
// Thread-safety: the functions touch only the named folders; any thread.
#ifndef TESSARINE_CORE_UTIL_PRIVATE_DIR_H_
#define TESSARINE_CORE_UTIL_PRIVATE_DIR_H_

#include <expected>
#include <filesystem>
#include <string>

namespace tessarine::util {

// Creates `dir` with every missing parent, each new folder with mode 0700
// (whatever the umask), and narrows `dir` itself to 0700 when it exists
// already with wider rights and belongs to this user (a folder of another
// owner is left as it is). Error: the operating system's text for the first
// folder that cannot be made, or "not a folder" when `dir` names something
// else.
std::expected<void, std::string> create_private_dirs(
    const std::filesystem::path& dir);

}  // namespace tessarine::util

#endif  // TESSARINE_CORE_UTIL_PRIVATE_DIR_H_
