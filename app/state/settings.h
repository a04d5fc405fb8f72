// The user's settings as kept in settings.json: the record, its defaults,
// its file and reply texts, the strict reader and the atomic writer.
//
// Thread-safety: plain functions over values; any thread. The live settings
// of a run are kept by `SettingsStore` (settings_store.h).
#ifndef TESSARINE_APP_STATE_SETTINGS_H_
#define TESSARINE_APP_STATE_SETTINGS_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"

namespace tessarine::state {

// The user's settings, kept in settings.json.
struct Settings {
  std::string base_url;                  // ERP address; empty when not set
  std::string account_name;              // display name; may be empty
  std::optional<std::string> client_id;  // OAuth client id after sign-in
  std::string mic_device;                // "auto", "builtin" or a device name
  std::string auto_detect;               // "auto", "ask" or "off"

  bool operator==(const Settings&) const = default;
};

// Defaults used only for keys missing from settings.json.
std::string default_mic();          // "auto"
std::string default_auto_detect();  // "ask"

// The record as an ordered JSON object: the five keys in declaration order,
// client_id null when none.
json::OrderedJson to_json(const Settings& settings);

// The settings file text: pretty, two-space indent, no final newline.
std::string settings_file_text(const Settings& settings);

// The reply of `get_settings`: the same object as compact JSON.
std::string settings_reply_text(const Settings& settings);

// Reads settings.json text: "base_url" and "account_name" required strings;
// "client_id" a string, null or missing; "mic_device" and "auto_detect"
// strings, or missing for their defaults; other keys ignored; a key twice, a
// null for any key but "client_id", a wrong type or not one JSON object is an
// error (English text), and so is text that begins with a byte-order mark or
// is not valid UTF-8.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// Reads the file at `path`; any failure gives the empty settings (every text
// empty, no client id). Logs nothing.
Settings read_settings_file(const std::filesystem::path& path);

// Writes `settings` to `path` atomically, mode 0600: a temporary file in the
// same folder, flushed to disk, then renamed over the old file. A crash leaves
// either the old or the new file, never a partial one. Error: the operating
// system's text, lossily decoded.
std::expected<void, std::string> write_settings_file(
    const std::filesystem::path& path, const Settings& settings);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SETTINGS_H_
