/*
 * Converts JSON integers to signed ones without wrapping.
 */
#include "core/oauth/strict_json.h"

#include <limits>

namespace tessarine::oauth {

std::optional<std::int64_t> as_int64(const json::Json& value) {
  // Tested first, because 9223372036854775808 is held as unsigned and the cast below would make it
  // negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace tessarine::oauth
