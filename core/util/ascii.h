// ASCII-only case handling for protocol texts (URL schemes, markup tags):
// bytes outside A-Z and a-z, UTF-8 sequences included, compare as they are.
//
// All functions are pure and thread-safe; none throws.
#ifndef TESSARINE_CORE_UTIL_ASCII_H_
#define TESSARINE_CORE_UTIL_ASCII_H_

#include <string_view>

namespace tessarine::text {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `s` begins with `prefix`, letters A-Z and a-z compared without
// regard to case.
bool starts_with_ignoring_ascii_case(std::string_view s,
                                     std::string_view prefix);

}  // namespace tessarine::text

#endif  // TESSARINE_CORE_UTIL_ASCII_H_
