// Replacing a file as a whole: the new bytes go into a temporary file in the
// same folder, which is then renamed over the target. A reader, and a program
// that crashes part way, see the old file or the new one, never a mix; a
// failure removes the temporary file and leaves the old file as it was.
//
// Thread-safety: any thread; concurrent calls for the same path each write a
// whole file, and the last rename wins.
#ifndef TESSARINE_CORE_UTIL_REPLACE_FILE_H_
#define TESSARINE_CORE_UTIL_REPLACE_FILE_H_

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine::util {

// How far a replacement is on disk when replace_file returns.
enum class Durability {
  // Left to the system's write-back. A crash of the program leaves the old
  // or the new file; a crash of the whole system may leave an empty or
  // partial file. For files that are written anew at every start.
  kCached,
  // The file's bytes are flushed to disk before the rename and the folder
  // after it, so even a power loss leaves the old or the new file whole.
  kSynced,
};

// Replaces (or creates) the file `path` with `bytes`. The temporary file is a
// hidden ".replace-<pid>-<n>.tmp" in the folder of `path`, created exclusively
// (an existing file or link under that name is never opened). The new file
// gets `mode` exactly when given, whatever the umask; otherwise 0666 narrowed
// by the umask, as a new file would. With kSynced a folder that cannot be
// flushed is not an error: the new file is in place by then.
// Error: the operating system's text of the first step that failed (for
// example "No such file or directory" for a missing folder, "Is a directory"
// when `path` names a folder).
std::expected<void, std::string> replace_file(
    const std::filesystem::path& path, std::string_view bytes,
    Durability durability, std::optional<mode_t> mode = std::nullopt);

}  // namespace tessarine::util

#endif  // TESSARINE_CORE_UTIL_REPLACE_FILE_H_
