/*
 * Turns the sound server's sources into InputInfo rows and picks the input to record from. A
 * source goes through pulse::info, which drops unusable ones and lets classify derive the
 * transport from its properties. pick_input asks no server: it works only on the rows and default
 * name handed to it, so a caller gathers those first. No state is kept between calls.
 */
#include "capture/devices/devices.h"

#include <algorithm>

namespace tessarine::devices {
namespace {

// Texts of 256 bytes or more count as unreadable.
constexpr std::size_t kMaxText = 255;

// Rejects a long text instead of cutting it, and counts bytes, not characters. An empty text
// passes, so callers that need a non-empty one must check for it.
std::optional<std::string> readable(const std::string& text) {
  if (text.size() > kMaxText || !json::utf8_valid(text)) return std::nullopt;
  return text;
}

// A missing key and an empty value look the same to the caller; classify relies on this when it
// tests for an absent form factor.
std::string prop(const qztap::Props& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

}  // namespace

std::string_view json_value(Transport t) {
  switch (t) {
    case Transport::BuiltIn:
      return "builtin";
    case Transport::Bluetooth:
      return "bluetooth";
    case Transport::Other:
      break;
  }
  return "other";
}

std::string_view debug_name(Transport t) {
  switch (t) {
    case Transport::BuiltIn:
      return "BuiltIn";
    case Transport::Bluetooth:
      return "Bluetooth";
    case Transport::Other:
      break;
  }
  return "Other";
}

json::OrderedJson to_json(const InputInfo& info) {
  json::OrderedJson j = json::OrderedJson::object();
  j["name"] = info.name;
  j["uid"] = info.uid;
  j["transport"] = std::string(json_value(info.transport));
  return j;
}

json::OrderedJson to_json(const std::vector<InputInfo>& rows) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::OrderedJson j = json::OrderedJson::array();
  for (const auto& r : rows) j.push_back(to_json(r));
  return j;
}

std::vector<InputInfo> list_inputs() { return pulse::list_inputs(); }

std::optional<std::string> pick_input(
    const std::vector<InputInfo>& rows,
    const std::optional<std::string>& default_name, std::string_view setting) {
  auto first_builtin = [&]() -> std::optional<std::string> {
    auto it = std::find_if(rows.begin(), rows.end(), [](const InputInfo& r) {
      return r.transport == Transport::BuiltIn;
    });
    if (it == rows.end()) return std::nullopt;
    return it->name;
  };
  // Steps in only when the default input is a listed Bluetooth device: default "Headset" gives the
  // first built-in row, default "USB" gives none. Without a built-in row the result is none too,
  // so the Bluetooth default stays in use.
  auto automatic = [&]() -> std::optional<std::string> {
    if (!default_name) return std::nullopt;
    auto it = std::find_if(rows.begin(), rows.end(), [&](const InputInfo& r) {
      return r.name == *default_name;
    });
    if (it == rows.end() || it->transport != Transport::Bluetooth) {
      return std::nullopt;
    }
    return first_builtin();
  };
  // The keywords are tested before the device names, so a device called "auto" or "builtin" cannot
  // be selected by its name.
  if (setting.empty() || setting == "auto") return automatic();
  if (setting == "builtin") return first_builtin();
  bool listed = std::any_of(rows.begin(), rows.end(), [&](const InputInfo& r) {
    return r.name == setting;
  });
  if (listed) return std::string(setting);
  // A chosen device that is no longer listed is treated like "auto", which may still move the
  // recording off a Bluetooth default.
  return automatic();
}

namespace pulse {

Transport classify(const qztap::Props& props) {
  std::string bus = prop(props, "device.bus");
  std::string api = prop(props, "device.api");
  // Tested first, so a Bluetooth source stays Bluetooth even if its form factor says "internal".
  if (bus == "bluetooth" || api.starts_with("bluez")) {
    return Transport::Bluetooth;
  }
  std::string form = prop(props, "device.form_factor");
  if (form.empty()) form = prop(props, "device.form-factor");
  if (form == "internal") return Transport::BuiltIn;
  // The bus decides only when no form factor is given: "pci" alone is built-in, but "pci" with
  // "headset" is Other.
  if (form.empty() && (bus == "pci" || bus == "platform")) {
    return Transport::BuiltIn;
  }
  return Transport::Other;
}

std::optional<InputInfo> info(const qztap::Device& source) {
  if (source.is_monitor) return std::nullopt;
  auto name = readable(source.description);
  if (!name || name->empty()) return std::nullopt;
  // An unreadable uid only empties that field, while an unreadable description has already dropped
  // the whole row.
  return InputInfo{*name, readable(source.name).value_or(""),
                   classify(source.props)};
}

std::vector<InputInfo> list_inputs() {
  std::vector<InputInfo> rows;
  auto sources = qztap::input_devices();
  if (!sources) return rows;
  for (const auto& s : *sources) {
    if (auto row = info(s)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<InputInfo> default_input() {
  auto source = qztap::default_input();
  // The outer check covers a failed query, the inner one a server without a default source; the
  // outer must come first because the inner dereferences it.
  if (!source || !*source) return std::nullopt;
  return info(**source);
}

}  // namespace pulse
}  // namespace tessarine::devices
