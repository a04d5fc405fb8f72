// Small text helpers shared by modules.
//
// All functions are pure and thread-safe.
#ifndef TESSARINE_CORE_UTIL_TEXT_H_
#define TESSARINE_CORE_UTIL_TEXT_H_

#include <string>
#include <string_view>

namespace tessarine::text {

// `s` without leading and trailing white space, where white space is every
// code point with the Unicode White_Space property (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are never taken for white space.
std::string trim(std::string_view s);

}  // namespace tessarine::text

#endif  // TESSARINE_CORE_UTIL_TEXT_H_
