// The logging facade. Every module logs through it; where the lines go is
// decided by the one installed sink (standard error until the program installs
// its file logger).
//
// Thread-safety: all functions may be called from any thread. The sink is
// called under no lock of the facade, and may be called concurrently.
#ifndef TESSARINE_CORE_UTIL_LOG_H_
#define TESSARINE_CORE_UTIL_LOG_H_

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace tessarine::log {

enum class Level { kError, kWarn, kInfo, kDebug };

// The level name as written in log lines: "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;   // the module that wrote it, e.g. "sender"
  std::string_view message;  // without a trailing newline
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink. A null sink restores the default, which writes
// "LEVEL target: message" lines to standard error.
void set_sink(Sink sink);

// Hands one record to the sink.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f,
           Args&&... args) {
  write(Level::kError, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f,
          Args&&... args) {
  write(Level::kWarn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f,
          Args&&... args) {
  write(Level::kInfo, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f,
           Args&&... args) {
  write(Level::kDebug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tessarine::log

#endif  // TESSARINE_CORE_UTIL_LOG_H_
