/*
 * Turns the platform module's text about audio processes into rows. audio_processes fetches the
 * text into a fixed buffer and hands it to parse_list, which splits it at line feeds and keeps
 * what parse_line accepts. A valid pid followed by a tab is enough for a row; missing later fields
 * become an empty id or false.
 */
#include "capture/inputs/inputs.h"

#include <array>
#include <cstring>
#include <limits>

#include "core/util/json.h"
#include "qztap/qztap.h"

namespace tessarine::inputs {
namespace {

constexpr int32_t kBufferSize = 8192;

// A decimal with an optional leading '+' or '-', digits only, within the
// signed 32-bit range.
std::optional<int32_t> parse_pid(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked per digit, so value cannot overflow 64 bits. The extra 1 lets 2147483648 through for
    // a negative pid; the range check below rejects it without the minus.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
      return std::nullopt;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() ||
      value < std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// The next tab-separated field; none when `rest` is used up.
std::optional<std::string_view> next_field(
    std::optional<std::string_view>& rest) {
  if (!rest) return std::nullopt;
  std::string_view r = *rest;
  auto tab = r.find('\t');
  // The last field uses up rest: "x" yields one field, "x" with a trailing tab yields a second,
  // empty one.
  if (tab == std::string_view::npos) {
    rest.reset();
    return r;
  }
  rest = r.substr(tab + 1);
  return r.substr(0, tab);
}

}  // namespace

std::optional<InputProcess> parse_line(std::string_view line) {
  auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto pid = parse_pid(line.substr(0, tab));
  if (!pid) return std::nullopt;
  std::optional<std::string_view> rest = line.substr(tab + 1);
  InputProcess p;
  p.pid = *pid;
  p.bundle_id = std::string(next_field(rest).value_or(""));
  // Only exactly "1" counts; "01", "true" or a missing field gives false.
  p.input = next_field(rest) == std::optional<std::string_view>("1");
  p.output = next_field(rest) == std::optional<std::string_view>("1");
  return p;
}

std::vector<InputProcess> parse_list(std::string_view text) {
  std::vector<InputProcess> rows;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text =
        nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto row = parse_line(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<InputProcess> audio_processes() {
  std::array<char, kBufferSize> buf{};
  int32_t n = qz_input_processes(buf.data(), kBufferSize);
  if (n <= 0) return {};
  // The text ends at its null byte. A list too long for the buffer arrives cut, so its last row
  // may have a shortened id or false flags.
  std::string text =
      json::utf8_lossy(std::string_view(buf.data(), std::strlen(buf.data())));
  return parse_list(text);
}

}  // namespace tessarine::inputs
