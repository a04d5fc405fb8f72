#include "core/util/white_space.h"

#include <cstddef>

namespace tessarine::text {
namespace {

// Decodes the white-space character at the start of `s`, if there is one,
// and returns its length in bytes; 0 when `s` begins with anything else. All
// white-space characters are at most three bytes long in UTF-8.
std::size_t white_space_at(std::string_view s) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  unsigned char c = b(0);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    char32_t cp = (char32_t{c} & 0x1F) << 6 | (b(1) & 0x3F);
    return is_white_space(cp) ? 2 : 0;
  }
  if (c >= 0xE1 && c <= 0xE3 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 &&
      (b(2) & 0xC0) == 0x80) {
    char32_t cp = (char32_t{c} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 |
                  (b(2) & 0x3F);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = white_space_at(s.substr(i));
    if (w > 0) {
      i += w;
      continue;
    }
    if (begin == s.size()) begin = i;
    ++i;
    end = i;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = white_space_at(s.substr(i));
    if (w > 0) {
      if (in_piece) pieces.push_back(s.substr(start, i - start));
      in_piece = false;
      i += w;
      continue;
    }
    if (!in_piece) start = i;
    in_piece = true;
    ++i;
  }
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace tessarine::text
