// The desktop's small tools, each run as a child process without a shell: the
// record question and the save dialog (zenity), the dark-theme test
// (gsettings), opening addresses and folders (xdg-open, or the sound settings
// for the system-settings addresses), and the clipboard (wl-copy under
// Wayland, else xclip). Texts from outside reach a tool only as one element
// of its argument vector, and zenity never interprets markup.
//
// Thread-safety: no state is kept; any thread may call any function. Every
// function except `open` blocks its thread until the tool has ended.
#ifndef TESSARINE_APP_PLATFORM_PLATFORM_H_
#define TESSARINE_APP_PLATFORM_PLATFORM_H_

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tessarine::platform {

// The system-settings addresses of the microphone's and the audio
// capture's privacy panes, as the commands open them; `open` shows the
// desktop's sound settings for both.
inline constexpr std::string_view kMicrophonePane =
    "x-apple.systempreferences:com.apple.preference.security?"
    "Privacy_Microphone";
inline constexpr std::string_view kAudioCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?"
    "Privacy_AudioCapture";

// Asks whether to record a call, with the buttons "Не сейчас" and "Записать"
// (the default) and a 30 s limit. True only when the user chose "Записать";
// cancelling, the time limit, a failing or missing tool all give false. A
// stop requested through `stop` closes the dialog (its process is killed and
// reaped) and gives false at once; requested before, nothing is shown.
bool ask_record(std::string_view message, std::stop_token stop = {});

// True when the desktop prefers a dark colour scheme (gsettings answers
// 'prefer-dark'). Any other answer, or a failing tool, gives false.
bool tray_is_dark();

// The save dialog for a transcript, suggesting `default_name`. The chosen path
// (which need not exist yet), none when the user cancelled, or an error: the
// operating system's text when zenity cannot start, else zenity's standard
// error, trimmed.
std::expected<std::optional<std::string>, std::string> ask_save_path(
    std::string_view default_name);

// Opens a URL or a folder with xdg-open, without waiting for it; the child is
// reaped in the background. An address "x-apple.systempreferences:..." opens
// the desktop's sound settings instead (gnome-control-center or pavucontrol),
// or fails with a Russian text when neither is installed. Error: only a
// failure to start the tool.
std::expected<void, std::string> open(std::string_view target);

// Puts `text` on the clipboard: wl-copy when WAYLAND_DISPLAY is set, else
// "xclip -selection clipboard", fed through a pipe and waited for (its exit
// status is not looked at). Error: the operating system's text, or
// "pbcopy: нет входа" when the child has no input pipe.
std::expected<void, std::string> copy_text(std::string_view text);

}  // namespace tessarine::platform

#endif  // TESSARINE_APP_PLATFORM_PLATFORM_H_
