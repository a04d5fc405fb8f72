/*
 * Compares byte by byte with both sides folded; checking the sizes first keeps `s[i]` in range,
 * and an empty prefix matches.
 */
#include "core/util/ascii.h"

#include <cstddef>

namespace tessarine::text {

bool starts_with_ignoring_ascii_case(std::string_view s,
                                     std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace tessarine::text
