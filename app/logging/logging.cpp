#include "app/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/util/app_info.h"
#include "core/util/private_dir.h"

namespace tessarine::logging {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01, computed in
// 400-year eras (146,097 days) of years that begin on 1 March.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes everything or reports failure (a short write counts as a failure).
bool append_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

thread_local std::string t_thread_name;

std::string thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  return ::gettid() == ::getpid() ? "main" : "<unnamed>";
}

[[noreturn]] void on_terminate() noexcept {
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    try {
      log_panic(std::current_exception());
    } catch (...) {
    }
  }
  std::_Exit(101);
}

}  // namespace

std::filesystem::path log_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "") / ".local/state";
  }
  return base / app_info::kIdentifier;
}

std::string format_line(std::int64_t unix_seconds, log::Level level,
                        std::string_view message) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t tod = unix_seconds % 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z {:<5} {}", c.year,
                     c.month, c.day, tod / 3600, tod / 60 % 60, tod % 60,
                     log::level_name(level), message);
}

FileLogger::FileLogger(std::filesystem::path path,
                       std::function<std::int64_t()> clock, int mirror_fd)
    : path_(std::move(path)), clock_(std::move(clock)), mirror_fd_(mirror_fd) {}

FileLogger::~FileLogger() {
  if (out_) ::close(out_->fd);
}

void FileLogger::log(log::Level level, std::string_view message) noexcept {
  if (level == log::Level::kDebug) return;
  std::string line;
  std::string rotated;
  try {
    line = format_line(clock_(), level, message);
    line += '\n';
    rotated = path_.string() + ".1";
  } catch (...) {
    return;  // out of memory: the record is lost, the program goes on
  }
  std::lock_guard lock(mu_);
  if (out_ && out_->count > kRotateAbove) {
    ::close(out_->fd);
    out_.reset();
    ::rename(path_.c_str(), rotated.c_str());
  }
  if (!out_) {
    struct stat st;
    std::uint64_t size = ::stat(path_.c_str(), &st) == 0
                             ? static_cast<std::uint64_t>(st.st_size)
                             : 0;
    int fd =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) out_ = Open{fd, size};
  }
  if (out_ && append_all(out_->fd, line)) out_->count += line.size();
  write_all(mirror_fd_, line);
}

void init() {
  // Every line is mirrored to standard error, and a failure there must be
  // ignored: with SIGPIPE at its default, a standard error whose reader has
  // gone away would end the program at the next line. Writes then fail with
  // EPIPE instead; child processes get the default back (process::spawn).
  std::signal(SIGPIPE, SIG_IGN);
  static std::once_flag installed;
  std::call_once(installed, [] {
    std::filesystem::path dir = log_dir();
    // The log names meetings and people: only the user may read it.
    (void)util::create_private_dirs(dir);
    // Installed once and never removed: records may arrive from any thread
    // until the process ends.
    auto logger = std::make_shared<FileLogger>(dir / "tessarine.log");
    log::set_sink(
        [logger](const log::Record& r) { logger->log(r.level, r.message); });
  });
  std::set_terminate(on_terminate);
  log::info("tessarine", "tessarine {} started", app_info::kVersion);
}

void panic(const std::string& message, std::source_location where) {
  throw Panic(message, where);
}

std::string panic_message(std::exception_ptr e) {
  if (!e) return "unknown panic";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

void log_panic(std::exception_ptr e,
               std::optional<std::source_location> fallback) {
  std::string where =
      fallback ? fmt::format("{}:{}", fallback->file_name(), fallback->line())
               : "<unknown>";
  std::string message;
  if (!e) {
    message = "terminate called without an active exception";
  } else {
    message = panic_message(e);
    try {
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      where = fmt::format("{}:{}", p.where().file_name(), p.where().line());
    } catch (...) {
    }
  }
  log::error("tessarine", "PANIC in thread '{}' at {}: {}", thread_name(),
             where, message);
}

}  // namespace tessarine::logging
