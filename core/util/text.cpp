#include "core/util/text.h"

#include <cstddef>
#include <cstdint>

namespace tessarine::text {
namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at s[i] when it is a white-space candidate (1 to 3
// bytes is enough for all of them); returns its length, or 0 when it is not
// white space.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return is_space(c) ? 1 : 0;
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
    char32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return is_space(cp) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    char32_t cp =
        ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return cp >= 0x800 && is_space(cp) ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 &&
           end - k < 3) {
      --k;
    }
    std::size_t n = space_at(s, k);
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace tessarine::text
