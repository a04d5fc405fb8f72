// The recording lock file: tells other runs of the program (the audio self
// test) that a recording is in progress. It holds the recording process's id
// in decimal digits and nothing else.
//
// Location: $TMPDIR when set and not empty, else $XDG_RUNTIME_DIR when set and
// not empty, else /tmp; the name is the application identifier followed by
// ".recording". The file is never followed through a symbolic link, is
// created with mode 0600, and only a regular file counts.
//
// Thread-safety: all functions may be called from any thread.
#ifndef TESSARINE_CAPTURE_RECORDER_LOCK_H_
#define TESSARINE_CAPTURE_RECORDER_LOCK_H_

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/app_info.h"

namespace tessarine::recorder {

// The lock file is named after the application identifier.
inline constexpr std::string_view kLockFileName =
    "ru.kvartsel.tessarine.recording";
static_assert(kLockFileName.starts_with(app_info::kIdentifier));

// The lock file's path, from the environment at the moment of the call.
std::filesystem::path lock_path();

// Writes this process's id into the lock file, replacing its content.
std::expected<void, std::string> write_lock();

// Removes the lock file; errors are ignored.
void remove_lock();

// The process id written in lock-file text: white space around it is
// trimmed; one optional leading '+' and decimal digits, nothing else. Ids
// that name no single process (0, and values above the largest process id,
// which the kill call would treat as process groups) give none.
std::optional<pid_t> parse_lock_pid(std::string_view text);

// Lock files larger than this are not read (no recording in progress).
inline constexpr std::size_t kMaxLockFileBytes = 1 << 20;

// True when the lock file names a process that runs (kill(pid, 0) succeeds).
// The whole file is read, however much white space surrounds the id. A
// missing or unreadable file, one above `kMaxLockFileBytes`, or text that
// names no single process, is not a recording in progress.
bool recording_active();

}  // namespace tessarine::recorder

#endif  // TESSARINE_CAPTURE_RECORDER_LOCK_H_
