// The program's one log sink and its handler for escaped exceptions.
//
// `init` installs `FileLogger` behind the logging facade (core/util/log.h):
// every Error, Warn and Info record becomes one line
//   "YYYY-MM-DD HH:MM:SSZ LEVEL message"
// (UTC, whole seconds, the level left-aligned in five characters) that is
// appended to tessarine.log in the log folder and mirrored to standard error.
// Debug records are dropped. A file that holds more than 1,500,000 bytes is
// renamed to tessarine.log.1 before the next line.
//
// An exception that escapes a thread ends in std::terminate; the handler
// `init` installs logs "PANIC in thread '{}' at {}: {}" and ends the process
// with status 101. Background jobs that catch such an exception themselves use
// `catch_panic` (or `panic_message`) to turn it into text.
#ifndef TESSARINE_APP_LOGGING_LOGGING_H_
#define TESSARINE_APP_LOGGING_LOGGING_H_

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/util/clock.h"
#include "core/util/log.h"

namespace tessarine::logging {

// The log folder: $XDG_STATE_HOME/ru.kvartsel.tessarine when XDG_STATE_HOME is
// an absolute path, else $HOME/.local/state/ru.kvartsel.tessarine (an unset
// HOME counts as empty, which makes the folder relative to the working
// directory). Reads the environment on every call.
std::filesystem::path log_dir();

// One line without its line feed, for a clock reading in whole seconds since
// the Unix epoch (a negative reading counts as 0).
std::string format_line(std::int64_t unix_seconds, log::Level level,
                        std::string_view message);

// Appends lines to one log file and mirrors them to a second descriptor.
// Thread-safe: one mutex serialises rotation, opening and both writes, so
// lines never interleave and the file and the mirror have the same order.
// Nothing is ever reported: every failure is ignored (see `log`).
class FileLogger {
 public:
  static constexpr std::uint64_t kRotateAbove = 1'500'000;

  // Opens nothing yet; the file is opened at the first line.
  explicit FileLogger(std::filesystem::path path,
                      std::function<std::int64_t()> clock = clock::unix_secs,
                      int mirror_fd = 2);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes one record. Debug records are ignored. Before the line, a file that
  // is open and holds more than kRotateAbove bytes is closed and renamed to
  // "<path>.1" (replacing it; a failed rename is ignored). A closed file is
  // opened for appending (created with mode 0666 before the umask), its size
  // taken as the byte count; a failed open is tried again at the next record.
  // The line then goes to the file (a failed write does not count) and, in
  // every case, to the mirror.
  void log(log::Level level, std::string_view message) noexcept;

 private:
  struct Open {
    int fd;
    std::uint64_t count;
  };

  std::filesystem::path path_;
  std::function<std::int64_t()> clock_;
  int mirror_fd_;
  std::mutex mu_;
  std::optional<Open> out_;  // guarded by mu_
};

// Creates the log folder (errors ignored), installs a FileLogger for
// log_dir()/tessarine.log as the facade's sink (only on the first call of the
// process), installs the terminate handler, ignores SIGPIPE (so a failed
// write to standard error or to any pipe is an error, not the end of the
// program) and logs at Info "tessarine 0.1.0 started". Never fails. Call it
// first in main.
void init();

// An exception thrown on purpose for an internal fault; it carries the place
// it was thrown from into the panic line.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws a Panic with `message` and the caller's location.
[[noreturn]] void panic(
    const std::string& message,
    std::source_location where = std::source_location::current());

// The text of an escaped exception: what() of a std::exception, the text of a
// thrown std::string or C string, else "unknown panic".
std::string panic_message(std::exception_ptr e);

// Names the calling thread for panic lines. Without a name the main thread is
// "main" and every other thread "<unnamed>".
void set_thread_name(std::string name);

// Logs at Error "PANIC in thread '{}' at {}: {}" for `e` on the calling
// thread: the thread name, the location as "file:line" (file names relative
// to the source root) and panic_message(e). The location is where a Panic
// was thrown; for any other exception it is `fallback` when given (the job
// that caught it), else "<unknown>".
void log_panic(std::exception_ptr e,
               std::optional<std::source_location> fallback = std::nullopt);

// Runs `body`. An exception that escapes it is logged like a panic
// (log_panic, with the caller's location for an exception that carries none)
// and returned as its panic_message; the body's own value is returned
// otherwise. Background jobs run their work through it.
template <class F>
auto catch_panic(F&& body,
                 std::source_location where = std::source_location::current())
    -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(body)();
      return {};
    } else {
      return std::forward<F>(body)();
    }
  } catch (...) {
    auto e = std::current_exception();
    log_panic(e, where);
    return std::unexpected(panic_message(e));
  }
}

}  // namespace tessarine::logging

#endif  // TESSARINE_APP_LOGGING_LOGGING_H_
