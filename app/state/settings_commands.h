// The settings view's save and the rules for the ERP address it stores.
//
// A change of the ERP address cancels a running sign-in (sign_in_commands.h)
// and marks the old tokens under the settings lock (`SettingsStore`,
// settings_store.h), so that a token of one server is never kept for another.
//
// Thread-safety: every function may be called from any thread. None holds
// two locks of the state at once.
#ifndef TESSARINE_APP_STATE_SETTINGS_COMMANDS_H_
#define TESSARINE_APP_STATE_SETTINGS_COMMANDS_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"
#include "app/state/app_state.h"

namespace tessarine::state {

inline constexpr std::string_view kNeedsHttps =
    "Адрес системы должен начинаться с https://";
inline constexpr std::string_view kAddressHasBlanks =
    "Адрес системы не должен содержать пробелов и управляющих символов";

// True for an address that begins with "http://" or "https://" (the scheme
// in any case).
bool is_web_address(std::string_view address);

// The address as stored: white space trimmed at both ends, then every
// trailing "/" removed.
std::string clean_address(std::string_view address);

// True when `address` holds a control character (bytes 0x00-0x1f, 0x7f) or
// white space (Unicode White_Space) anywhere.
bool has_blank_or_control(std::string_view address);

// Saves the settings: the cleaned address (refused with "Адрес системы
// должен начинаться с https://" unless empty or beginning with "https://",
// then with kAddressHasBlanks when it holds a space or a control character;
// nothing changes then). In one step under the settings lock: an address that
// differs byte for byte from the stored one drops the client id and marks the
// old tokens (the uploader gets no address and a sign-in keeps nothing until
// they are cleared); the address, the trimmed name, a non-empty microphone as
// given and a mode that is exactly "auto", "ask" or "off" are stored (other
// values ignored). Then settings.json is written outside the lock, and a
// changed address cancels a running sign-in and clears the token store
// (`clear_tokens`, sign_in_commands.h). A clear that fails does not fail the
// command: its text becomes the last error, and the old tokens stay marked
// (the uploader gets no address) until a later clear succeeds. A failed
// write returns its text (the new values stay in memory) and emits nothing;
// otherwise "state-changed".
//
// Blocking: waits for the disk and, after a change of address, for the
// keyring (up to the store's time-out). The window runs it off the main
// thread; readers of the settings meanwhile answer at once.
std::expected<void, std::string> save_settings(
    const Handle& handle, AppState& state, std::string_view base_url,
    std::string_view account_name, const std::optional<std::string>& mic_device,
    const std::optional<std::string>& auto_detect);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SETTINGS_COMMANDS_H_
