// JSON conventions shared by every module.
//
// - Records with a fixed layout (reports, tokens, session rows, settings) are
//   `OrderedJson`: keys are written in declaration order.
// - Generic values (payloads, envelopes, status objects) are `Json`: keys are
//   written sorted.
// - Floating-point numbers are written with the shortest digits that read back
//   as the same double, as plain decimals with ".0" for whole numbers for
//   every magnitude from 0.0001 up to 1e16 (1.0, 0.25, 0.0003, 100000.0);
//   only outside that range may exponent form appear (1e-07, 1e+16);
//   integers stored as integers are written as integers.
// - Outside text that is not valid UTF-8 is decoded lossily (every maximal
//   invalid subsequence becomes U+FFFD) before it is stored or written.
//
// All functions are pure and thread-safe; none throws.
#ifndef TESSARINE_CORE_UTIL_JSON_H_
#define TESSARINE_CORE_UTIL_JSON_H_

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

namespace tessarine::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Shortest round-trip text of `v` as described above. Non-finite values
// (which JSON cannot hold) give "null".
std::string number(double v);

// Compact text (no spaces), numbers through `number`, strings lossily decoded.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// Pretty text with a two-space indent ("key": value), as written for files a
// person may read.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// The deepest nesting of arrays and objects accepted in text from outside:
// every parser here refuses deeper text before building anything, so a
// hostile answer cannot exhaust the stack of the code that copies or walks
// the value.
inline constexpr std::size_t kMaxDepth = 256;

// Fails with "JSON nested deeper than 256 levels at byte N" when `text` opens
// more than `kMaxDepth` arrays or objects inside each other (brackets inside
// strings do not count). Linear, allocates nothing.
std::expected<void, std::string> check_depth(std::string_view text);

// The message of a parser exception as valid UTF-8 (the parser quotes the
// bytes it last read, which may end inside a character).
std::string error_text(const std::exception& e);

// Parses `text` (at most `kMaxDepth` levels deep); the error, valid UTF-8,
// names the position and reason.
std::expected<Json, std::string> parse(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

// The strict reading of records from outside (stored tokens and reports,
// server metadata, tool results): `parse`, and also no object that names a
// key twice. That error is `duplicate_format` with "{}" replaced by the key
// (lossily decoded).
std::expected<Json, std::string> parse_strict(
    std::string_view text,
    std::string_view duplicate_format = "duplicate key \"{}\"");

// Decodes `bytes` as UTF-8, replacing every maximal invalid subsequence with
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool utf8_valid(std::string_view bytes);

// The first `max_chars` code points of valid UTF-8 `text` (all of it when it
// is shorter).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace tessarine::json

#endif  // TESSARINE_CORE_UTIL_JSON_H_
