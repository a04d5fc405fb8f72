// The window's commands that open something outside the program: the ERP
// system in the browser, the log folder, and the sound settings in place of
// the privacy panes. Each goes through the state's opener
// (`PlatformTools::open`).
//
// Only http and https addresses are handed to the opener as the ERP system.
//
// Thread-safety: any thread; the window calls them on the main thread.
#ifndef TESSARINE_APP_STATE_OPEN_COMMANDS_H_
#define TESSARINE_APP_STATE_OPEN_COMMANDS_H_

#include <expected>
#include <string>
#include <string_view>

#include "app/state/app_state.h"

namespace tessarine::state {

inline constexpr std::string_view kNoAddress = "Адрес системы не задан";
inline constexpr std::string_view kNotWebAddress =
    "Адрес системы должен начинаться с http:// или https://";

// Opens the ERP address: "Адрес системы не задан" when empty, "Адрес системы
// должен начинаться с http:// или https://" for any other kind of address;
// else the opener's result.
std::expected<void, std::string> open_system(const AppState& state);

// Creates the log folder (errors ignored) and opens it. The opener's result.
std::expected<void, std::string> open_logs(const AppState& state);

// Opens the audio-capture settings pane (platform::kAudioCapturePane) for
// "system_audio", the microphone pane (platform::kMicrophonePane) for
// anything else; the platform layer maps both to the desktop's sound
// settings or fails with its text. The opener's result.
std::expected<void, std::string> open_privacy_settings(const AppState& state,
                                                       std::string_view pane);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_OPEN_COMMANDS_H_
