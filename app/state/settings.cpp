// settings.json: reading, the file and reply texts, and the atomic write.
#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "app/state/settings.h"
#include "core/util/replace_file.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string default_mic() { return "auto"; }
std::string default_auto_detect() { return "ask"; }

// The order of the assignments is the order of the keys in both texts, since this JSON type keeps
// insertion order.
json::OrderedJson to_json(const Settings& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["base_url"] = s.base_url;
  o["account_name"] = s.account_name;
  // A missing id is written as null instead of being left out; `parse_settings` reads both as no
  // id.
  o["client_id"] = s.client_id ? json::OrderedJson(*s.client_id) : nullptr;
  o["mic_device"] = s.mic_device;
  o["auto_detect"] = s.auto_detect;
  return o;
}

std::string settings_file_text(const Settings& settings) {
  return json::dump_pretty(to_json(settings));
}

std::string settings_reply_text(const Settings& settings) {
  return json::dump(to_json(settings));
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  // The file is UTF-8 JSON without a byte-order mark; anything else is not
  // a settings file (decoding it lossily would save damaged texts back).
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The mark is itself valid UTF-8 (U+FEFF), so it needs this test of its own: the check below
    // would let it pass.
    return std::unexpected(std::string("begins with a byte-order mark"));
  }
  if (!json::utf8_valid(text)) {
    return std::unexpected(std::string("not valid UTF-8"));
  }
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Json& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("not an object"));
  Settings s;
  // Without a fallback the key is required. The fallback covers only a missing key: "mic_device":
  // null is present but no string, so it is refused and does not become "auto".
  auto text_key = [&](const char* key, std::string& out,
                      std::optional<std::string> fallback)
      -> std::expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end()) {
      if (!fallback) {
        return std::unexpected(fmt::format("missing field `{}`", key));
      }
      out = *fallback;
      return {};
    }
    if (!it->is_string()) {
      return std::unexpected(fmt::format("`{}` is not a string", key));
    }
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text_key("base_url", s.base_url, std::nullopt); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = text_key("account_name", s.account_name, std::nullopt); !r) {
    return std::unexpected(r.error());
  }
  // Handled apart from `text_key`, which refuses null: here null and a missing key both leave the
  // id unset.
  if (auto it = v.find("client_id"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(std::string("`client_id` is not a string"));
    }
    s.client_id = it->get<std::string>();
  }
  if (auto r = text_key("mic_device", s.mic_device, default_mic()); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = text_key("auto_detect", s.auto_detect, default_auto_detect());
      !r) {
    return std::unexpected(r.error());
  }
  return s;
}

Settings read_settings_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file passes this test, but its empty text is no JSON document, so the parser refuses
  // it and the result is the same.
  if (in.bad()) return {};
  auto s = parse_settings(buf.str());
  // On failure every text is empty, the microphone and the mode too. "auto" and "ask" are filled
  // in only by `parse_settings`, for keys missing from a file that parses.
  return s ? *s : Settings{};
}

std::expected<void, std::string> write_settings_file(
    const fs::path& path, const Settings& settings) {
  // Private to the user, whatever the umask or an older file allowed.
  return util::replace_file(path, settings_file_text(settings),
                            util::Durability::kSynced, 0600);
}

}  // namespace tessarine::state
