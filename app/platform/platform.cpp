#include "app/platform/platform.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "core/util/app_info.h"
#include "core/util/json.h"

namespace tessarine::platform {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";
constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhitespace);
  return std::string(s.substr(first, last - first + 1));
}

// "--name=value" as one argument: zenity's option parser splits at the first
// "=", so a value that starts with "-" is still read as the value.
std::string opt(std::string_view name, std::string_view value) {
  std::string arg = "--";
  arg += name;
  arg += '=';
  arg += value;
  return arg;
}

// Starts `argv` and lets it run on its own.
std::expected<void, std::string> start_detached(
    const std::vector<std::string>& argv) {
  auto child = process::spawn(argv);
  if (!child) return std::unexpected(child.error());
  child->detach();
  return {};
}

// The sound settings stand in for the privacy panes (microphone, audio
// capture): Linux has no per-application permission for either, and the
// sound settings are where the input device and its level are chosen.
std::expected<void, std::string> open_sound_settings(std::string_view target) {
  if (process::on_path("gnome-control-center")) {
    return start_detached({"gnome-control-center", "sound"});
  }
  if (process::on_path("pavucontrol")) {
    // The "Recording" tab for the system-audio pane, "Input Devices" for the
    // microphone.
    bool capture =
        target.find("Privacy_AudioCapture") != std::string_view::npos;
    return start_detached({"pavucontrol", capture ? "--tab=2" : "--tab=4"});
  }
  return std::unexpected(
      "Не найдены настройки звука: установите pavucontrol или "
      "gnome-control-center");
}

}  // namespace

bool ask_record(std::string_view message, std::stop_token stop) {
  auto out = process::run_collect(
      {"zenity", "--question", "--no-markup",
       opt("title", app_info::kProductName), opt("text", message),
       opt("ok-label", "Записать"), opt("cancel-label", "Не сейчас"),
       opt("timeout", "30")},
      std::move(stop));
  // Only "Записать" ends the dialog with status 0; "Не сейчас" and closing it
  // give 1, the time limit 5.
  return out && out->exit_code == 0;
}

bool tray_is_dark() {
  auto out = process::run_collect(
      {"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"});
  return out && trim(json::utf8_lossy(out->out)) == "'prefer-dark'";
}

std::expected<std::optional<std::string>, std::string> ask_save_path(
    std::string_view default_name) {
  auto out = process::run_collect({"zenity", "--file-selection", "--save",
                                   "--confirm-overwrite", "--no-markup",
                                   opt("title", "Сохранить стенограмму"),
                                   opt("filename", default_name)});
  if (!out) return std::unexpected(out.error());
  std::string err = trim(json::utf8_lossy(out->err));
  if (out->exit_code != 0) {
    // zenity ends a cancelled dialog with status 1, but also a dialog that
    // could not be shown at all; the latter says so on standard error.
    bool failed = out->exit_code != 1 ||
                  err.find("cannot open display") != std::string::npos;
    if (!failed) return std::nullopt;
    return std::unexpected(err);
  }
  std::string path = trim(json::utf8_lossy(out->out));
  if (path.empty()) return std::nullopt;
  return path;
}

std::expected<void, std::string> open(std::string_view target) {
  if (target.starts_with(kSettingsScheme)) return open_sound_settings(target);
  return start_detached({"xdg-open", std::string(target)});
}

std::expected<void, std::string> copy_text(std::string_view text) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::vector<std::string> argv;
  if (wayland != nullptr && *wayland != '\0') {
    argv = {"wl-copy"};
  } else {
    argv = {"xclip", "-selection", "clipboard"};
  }
  auto child = process::spawn(argv, {.in = process::Stdio::kPipe});
  if (!child) return std::unexpected(child.error());
  if (!child->has_stdin()) return std::unexpected("pbcopy: нет входа");
  auto wrote = child->write_stdin(text);
  if (!wrote) return std::unexpected(wrote.error());
  auto waited = child->wait();
  if (!waited) return std::unexpected(waited.error());
  return {};
}

}  // namespace tessarine::platform
