// White space in the sense of the Unicode White_Space property, on UTF-8
// text. Bytes that are not valid UTF-8 count as ordinary (non-white)
// characters, so trimming and splitting never fail and never split a valid
// sequence.
//
// All functions are pure and thread-safe; none throws.
#ifndef TESSARINE_CORE_UTIL_WHITE_SPACE_H_
#define TESSARINE_CORE_UTIL_WHITE_SPACE_H_

#include <string_view>
#include <vector>

namespace tessarine::text {

// True when `c` has the Unicode White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool is_white_space(char32_t c);

// `s` without white space at both ends (a view into `s`).
std::string_view trim_white_space(std::string_view s);

// The non-empty runs of `s` between runs of white space (views into `s`).
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace tessarine::text

#endif  // TESSARINE_CORE_UTIL_WHITE_SPACE_H_
