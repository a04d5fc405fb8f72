#include "core/oauth/strict_json.h"

#include <limits>
#include <set>
#include <vector>

namespace tessarine::oauth {

std::expected<json::Json, std::string> parse_strict(std::string_view text) {
  if (auto depth = json::check_depth(text); !depth) {
    return std::unexpected(depth.error());
  }
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::Json::parse_event_t event,
                      json::Json& parsed) {
    using E = json::Json::parse_event_t;
    switch (event) {
      case E::object_start:
        open_objects.emplace_back();
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second &&
            !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  json::Json value;
  try {
    value = json::Json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception& e) {
    return std::unexpected(json::error_text(e));
  }
  if (duplicate) {
    return std::unexpected("duplicate key \"" + json::utf8_lossy(*duplicate) +
                           "\"");
  }
  return value;
}

std::optional<std::int64_t> as_int64(const json::Json& value) {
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
