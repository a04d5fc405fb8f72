// Reading integers from records read from outside (stored tokens, server
// answers); the records themselves are read with `json::parse_strict`.
//
// Pure and thread-safe; never throws.
#ifndef TESSARINE_CORE_OAUTH_STRICT_JSON_H_
#define TESSARINE_CORE_OAUTH_STRICT_JSON_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace tessarine::oauth {

// The value as a signed 64-bit integer when it is a JSON integer that fits;
// none for floats, other types and integers beyond the range.
std::optional<std::int64_t> as_int64(const json::Json& value);

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_STRICT_JSON_H_
