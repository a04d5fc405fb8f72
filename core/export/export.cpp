/*
 * Renders transcript segments as text lines and derives a file name from a title. For each
 * segment, the renderer reads the text first and skips the segment if it is blank, then formats
 * the start time and resolves the speaker. Members that are absent or of the wrong type fall back
 * to empty text or zero instead of raising an error. No state is kept between calls.
 */
#include "core/export/export.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/util/white_space.h"

namespace tessarine::exporting {
namespace {

// The member `key` of `segment` when it is a string, else empty.
std::string_view string_member(const json::Json& segment, const char* key) {
  // The returned view points into the string held by `segment`, so it is valid while that segment
  // lives unchanged.
  if (!segment.is_object()) return {};
  auto it = segment.find(key);
  if (it == segment.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool is_forbidden(char32_t c) {
  switch (c) {
    case U'/':
    case U'\\':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

std::uint64_t whole_seconds(double start) {
  // 2^64 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 18446744073709551616.0;
  // These two guards must come before the cast, since converting NaN, a negative whole part or a
  // value of 2^64 or more to an unsigned integer is undefined behaviour.
  if (std::isnan(start) || start <= 0.0) return 0;
  if (start >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(start);
}

std::string time_stamp(const json::Json& segment) {
  double start = 0.0;
  if (segment.is_object()) {
    auto it = segment.find("start");
    if (it != segment.end() && it->is_number()) start = it->get<double>();
  }
  std::uint64_t seconds = whole_seconds(start);
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60,
                     seconds % 60);
}

std::string speaker_label(std::string_view id, const queue::SpeakerMap& names) {
  auto it = names.find(std::string(id));
  // A blank stored name falls through to the built-in labels, so "me" mapped to spaces still reads
  // "Вы".
  if (it != names.end() && !text::trim_white_space(it->second).empty()) {
    return it->second;
  }
  if (id == "me") return "Вы";
  constexpr std::string_view kRemote = "remote-";
  if (id.starts_with(kRemote)) {
    return fmt::format("Собеседник {}", id.substr(kRemote.size()));
  }
  return std::string(id);
}

std::string render_text(std::string_view title, std::string_view second,
                        const std::vector<json::Json>& segments,
                        const queue::SpeakerMap& names) {
  std::string out = fmt::format("{}\n{}\n\n", title, second);
  for (const json::Json& segment : segments) {
    std::string_view text =
        text::trim_white_space(string_member(segment, "text"));
    if (text.empty()) continue;
    fmt::format_to(
        std::back_inserter(out), "[{}] {}: {}\n", time_stamp(segment),
        speaker_label(string_member(segment, "speaker"), names), text);
  }
  return out;
}

std::string file_name(std::string_view title) {
  std::string valid =
      json::utf8_valid(title) ? std::string(title) : json::utf8_lossy(title);
  // Forbidden and control characters are at most two bytes long (the C1
  // controls U+0080..U+009F are C2 80..C2 9F); everything else is copied.
  std::string replaced;
  replaced.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    // Example: C2 85 rebuilds to 0x80 | 0x05 = 0x85, a control, and becomes one space. C2 A9
    // rebuilds to 0xA9, so both bytes are copied, one per pass.
    if (c < 0x80) {
      replaced.push_back(is_forbidden(c) ? ' ' : valid[i]);
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               is_forbidden(
                   0x80 | (static_cast<unsigned char>(valid[i + 1]) & 0x3F))) {
      replaced.push_back(' ');
      // The second byte must go too, or a stray continuation byte would make the name invalid
      // UTF-8.
      ++i;
    } else {
      replaced.push_back(valid[i]);
    }
  }
  std::string joined;
  // Splitting after the replacement lets spaces made from forbidden characters collapse with real
  // ones: "итоги / Q4?" gives "итоги Q4".
  for (std::string_view piece : text::split_white_space(replaced)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  if (joined.empty()) joined = "Стенограмма";
  return joined + ".txt";
}

}  // namespace tessarine::exporting
