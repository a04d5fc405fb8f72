// The wall clock as the program stores it: whole seconds or milliseconds
// since the Unix epoch, 0 when the system clock is set before 1970.
// Code that needs the time takes one of these as an injectable function, so
// tests pass their own.
//
// Thread-safe.
#ifndef TESSARINE_CORE_UTIL_CLOCK_H_
#define TESSARINE_CORE_UTIL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace tessarine::clock {

inline std::int64_t unix_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

inline std::int64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace tessarine::clock

#endif  // TESSARINE_CORE_UTIL_CLOCK_H_
