// settings.json: reading, the file and reply texts, and the atomic write.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/state/settings.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return json::utf8_lossy(std::strerror(err)); }

}  // namespace

std::string default_mic() { return "auto"; }
std::string default_auto_detect() { return "ask"; }

json::OrderedJson to_json(const Settings& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["base_url"] = s.base_url;
  o["account_name"] = s.account_name;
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
  if (in.bad()) return {};
  auto s = parse_settings(buf.str());
  return s ? *s : Settings{};
}

std::expected<void, std::string> write_settings_file(
    const fs::path& path, const Settings& settings) {
  const std::string text = settings_file_text(settings);
  fs::path tmp = path;
  tmp += ".tmp-XXXXXX";
  std::string name = tmp.string();
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    close(fd);
    unlink(name.c_str());
    return std::unexpected(os_error(err));
  };
  // Private to the user, whatever the umask or an older file allowed.
  if (fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(name.c_str());
    return std::unexpected(os_error(err));
  }
  if (rename(name.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(name.c_str());
    return std::unexpected(os_error(err));
  }
  // Make the rename itself durable.
  int dfd = open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace tessarine::state
