/*
 * Turns JSON values into text and text into JSON values. Writing goes through one recursive
 * template for both value types, which hands strings and floating-point numbers to their own
 * formatters. Reading scans the bracket depth first, then lets the library parse, and returns
 * failures as values whose text is repaired because it may quote broken input. Validation and
 * repair of UTF-8 both rest on one function that measures the sequence at the start of a view.
 */
#include "core/util/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace tessarine::json {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is
// invalid. When invalid, `*skip` is the length of the maximal invalid
// subsequence (at least 1), as Unicode's "substitution of maximal subparts".
std::size_t valid_sequence(std::string_view s, std::size_t* skip) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  // Reads the first byte unchecked, so `s` must not be empty; both callers loop only while bytes
  // remain.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms. Likewise F5 and
  // above would lie past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // The second byte has a narrower range after some leads. Below A0 after E0 would be an
    // overlong form, and above 9F after ED would be a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    // Below 90 after F0 would again be overlong, and above 8F after F4 would exceed U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *skip = 1;
    return 0;
  }
  std::size_t i = 1;
  // On a break, `i` is the length of the part that still fitted. E2 82 at the end of input gives
  // 2, while ED A0 gives 1, so A0 is then examined as a lead byte of its own.
  for (; i < need; ++i) {
    if (i >= s.size()) break;
    unsigned char lower = i == 1 ? lo : 0x80;
    unsigned char upper = i == 1 ? hi : 0xBF;
    if (b(i) < lower || b(i) > upper) break;
  }
  if (i == need) return need;
  *skip = i;
  return 0;
}

void append_string(std::string& out, std::string_view raw) {
  // Repairing first means the loop below can copy bytes of 0x80 and above unchanged and still
  // produce valid UTF-8.
  std::string text = utf8_valid(raw) ? std::string(raw) : utf8_lossy(raw);
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Key order is simply the iteration order of `J`, which is what separates sorted from ordered
// output. It recurses once per nesting level, so values that came through the parsers here go at
// most `kMaxDepth` containers deep.
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  const auto newline = [&](int d) {
    // A negative indent selects compact output, with no line breaks at all. With indent 2, depth 1
    // gives a line break and two spaces.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Without this case, pretty output would put a line break between the braces of an empty
      // object.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        append_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += number(v.template get<double>());
      return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    // Neither discarded nor binary values have a JSON form; writing null keeps the surrounding
    // text parseable.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
  }
}

template <class J>
std::expected<J, std::string> parse_as(std::string_view text) {
  if (auto depth = check_depth(text); !depth) {
    return std::unexpected(depth.error());
  }
  // The last argument turns exceptions off, so a failure comes back as a discarded value that
  // carries no reason.
  J out = J::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) {
    // Parse again with exceptions to learn the reason; the exception never
    // leaves this function.
    try {
      J ignored = J::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const std::exception& e) {
      return std::unexpected(error_text(e));
    }
    return std::unexpected(std::string("invalid JSON"));
  }
  return out;
}

}  // namespace

// Tracks only strings and brackets and does not validate. "[}" counts as closed here and is left
// for the parser to reject.
std::expected<void, std::string> check_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets after it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The limit itself is accepted: in a run of opening brackets the 256th passes, and the
        // 257th fails at byte 256.
        if (++depth > kMaxDepth) {
          return std::unexpected(fmt::format(
              "JSON nested deeper than {} levels at byte {}", kMaxDepth, i));
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned counter around to a huge depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

std::string error_text(const std::exception& e) { return utf8_lossy(e.what()); }

std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  // Far larger than any text produced below: the fixed form is limited to the plain range, and the
  // other form picks the shorter notation. The conversion result is therefore used without looking
  // at its error code.
  char buf[400];
  // Plain decimals from 0.0001 up to 1e16; exponent form only outside, where
  // the plain text would be long. Both are the shortest round-trip digits.
  const double mag = std::fabs(v);
  // Zero needs its own test because it lies below the lower bound.
  const bool plain_range = mag == 0.0 || (mag >= 1e-4 && mag < 1e16);
  auto res = plain_range ? std::to_chars(buf, buf + sizeof buf, v,
                                         std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // std::to_chars writes 100000.0 as "100000", which would read back as an integer. Text made of
  // digits and a sign only therefore gets ".0", while "0.25" and "1e+16" contain another character
  // and stay as they are.
  bool whole = true;
  for (char c : s) {
    if (!(c == '-' || (c >= '0' && c <= '9'))) {
      whole = false;
      break;
    }
  }
  if (whole) s += ".0";
  return s;
}

std::string dump(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}
std::string dump(const OrderedJson& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}
std::string dump_pretty(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}
std::string dump_pretty(const OrderedJson& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

std::expected<Json, std::string> parse(std::string_view text) {
  return parse_as<Json>(text);
}
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
  return parse_as<OrderedJson>(text);
}

std::expected<Json, std::string> parse_strict(
    std::string_view text, std::string_view duplicate_format) {
  if (auto depth = check_depth(text); !depth) {
    return std::unexpected(depth.error());
  }
  // One set of keys per object that is still open, innermost last. The same key in sibling or
  // nested objects lands in different sets and does not clash.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
        open_objects.emplace_back();
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        // A failed insert means the key was already seen in this object. Only the first duplicate
        // is kept, and it is the one the error names.
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second &&
            !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps the value and lets parsing go on after a duplicate. A syntax error
    // further along is therefore reported in place of the duplicate.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception& e) {
    return std::unexpected(error_text(e));
  }
  if (duplicate) {
    // fmt::runtime skips the compile-time check, so callers must pass a valid fmt pattern for one
    // string argument.
    return std::unexpected(
        fmt::format(fmt::runtime(duplicate_format), utf8_lossy(*duplicate)));
  }
  return value;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t skip = 0;
    // Every pass moves forward, by `n` for a valid sequence or by `skip`, which is at least 1, so
    // the loop ends.
    std::size_t n = valid_sequence(bytes.substr(i), &skip);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t skip = 0;
    std::size_t n = valid_sequence(bytes.substr(i), &skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < max_chars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone and continuation bytes are not checked, which is
    // why the text must already be valid.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += n;
    ++count;
  }
  // A last character cut short can push `i` past the end: a lone D0 gives 2 for a text of one
  // byte.
  if (i > text.size()) i = text.size();
  return std::string(text.substr(0, i));
}

}  // namespace tessarine::json
