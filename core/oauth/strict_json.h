// The strict JSON reading used for records read from outside (stored tokens,
// server metadata, tool results): one JSON value, nothing but whitespace after
// it, no object that names a key twice and at most `json::kMaxDepth` levels
// of nesting.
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

// Parses `text`; the error (valid UTF-8) names the reason (a syntax error,
// nesting that is too deep, or the key given twice).
std::expected<json::Json, std::string> parse_strict(std::string_view text);

// The value as a signed 64-bit integer when it is a JSON integer that fits;
// none for floats, other types and integers beyond the range.
std::optional<std::int64_t> as_int64(const json::Json& value);

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_STRICT_JSON_H_
