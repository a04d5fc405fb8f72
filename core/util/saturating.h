// Saturating arithmetic on signed 64-bit values (times, delays, sizes read
// from outside): a result beyond the range becomes its nearest end instead of
// overflowing.
//
// Pure and thread-safe.
#ifndef TESSARINE_CORE_UTIL_SATURATING_H_
#define TESSARINE_CORE_UTIL_SATURATING_H_

#include <cstdint>
#include <limits>

namespace tessarine::saturating {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// a + b, limited to the range.
constexpr std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// a - b, limited to the range.
constexpr std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

// a * b, limited to the range.
constexpr std::int64_t mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) == (b < 0) ? kMax : kMin;
  }
  return out;
}

}  // namespace tessarine::saturating

#endif  // TESSARINE_CORE_UTIL_SATURATING_H_
