// The settings view's and the delivery card's commands: saving the settings,
// signing in to the ERP system and out of it, sending failed recordings
// again, opening the ERP system, the log folder and the sound settings, and
// starting the uploader.
//
// At most one sign-in runs at a time (`SignIn`, sign_in.h). Its thread
// reports the outcome through the last error and "state-changed". A change
// of the ERP address cancels a running sign-in, and the sign-in stores its
// tokens and client id only while the address it signed in to is still the
// saved one: that test and the stores go through `SettingsStore`
// (settings_store.h), under the same lock under which a changed address
// marks the tokens old, so a token of one server is never kept for another.
//
// Only http and https addresses are handed to the opener.
//
// Thread-safety: every function may be called from any thread; the window
// calls them on the main thread. None holds two locks of the state at once.
#ifndef TESSARINE_APP_STATE_SETTINGS_COMMANDS_H_
#define TESSARINE_APP_STATE_SETTINGS_COMMANDS_H_

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"
#include "app/state/app_state.h"

namespace tessarine::state {

inline constexpr std::string_view kNeedsHttps =
    "Адрес системы должен начинаться с https://";
inline constexpr std::string_view kAddressHasBlanks =
    "the ERP address must not contain spaces or control characters";
inline constexpr std::string_view kNoAddressForLogin =
    "Сначала укажите адрес системы в настройках";
inline constexpr std::string_view kLoginRunning = "Вход уже выполняется";
inline constexpr std::string_view kLoginFailed = "Не удалось войти: ";
inline constexpr std::string_view kNoAddress = "Адрес системы не задан";
inline constexpr std::string_view kNotWebAddress =
    "Адрес системы должен начинаться с http:// или https://";
// The sign-in's failure when the authorization address it was given is not
// a web address.
inline constexpr std::string_view kBadAuthorizationAddress =
    "authorization address is not an http or https address";
// The sign-in's failure text when the address changed under it (it is
// treated as a cancel: no error is shown).
inline constexpr std::string_view kLoginCancelled = "login cancelled";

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
// changed address cancels a running sign-in and clears the token store (its
// error ignored). A failed write returns its text (the new values stay in
// memory) and emits nothing; otherwise "state-changed".
//
// Blocking: waits for the disk and, after a change of address, for the
// keyring (up to the store's time-out). The window runs it off the main
// thread; readers of the settings meanwhile answer at once.
std::expected<void, std::string> save_settings(
    const Handle& handle, AppState& state, std::string_view base_url,
    std::string_view account_name, const std::optional<std::string>& mic_device,
    const std::optional<std::string>& auto_detect);

// Starts a sign-in and returns at once: "Сначала укажите адрес системы в
// настройках" without an address, "Вход уже выполняется" while one runs;
// "failed to spawn thread" when its thread cannot start. Otherwise a fresh
// cancel flag is stored, the last error cleared, "state-changed" emitted and
// the sign-in thread started: discovery and client, the authorization address
// opened with the state's opener, the wait for the browser (the state's
// login time-out, the cancel flag), then, only while the address is
// unchanged, the tokens saved and the client id stored with settings.json (a
// failed write of the file is logged and becomes the last error; the sign-in
// stands), then `Queue::retry_all`. At its end the thread drops
// its cancel flag and the pending mark (`SignIn::end`), sets the last error
// "Не удалось войти: {}" on a failure that was not cancelled, and emits
// "state-changed".
std::expected<void, std::string> login(const Handle& handle,
                                       const State& state);

// Sets the running sign-in's cancel flag, if there is one. Never fails.
void cancel_login(AppState& state);

// Signs out (revokes the token when possible, clears the token store). Error:
// the store's text, nothing emitted; else "state-changed". The client id
// stays. Blocking (network and keyring): the window runs it off the main
// thread.
std::expected<void, std::string> logout(const Handle& handle, AppState& state);

// Makes every unfinished session due again, clears the last error and emits
// "state-changed", then takes up the recordings left on disk for another
// try (`recover_interrupted`, recovery.h: processed on a background
// thread). Error: the queue's text (the last error stays). Blocking (a
// database write): the window runs it off the main thread.
std::expected<void, std::string> retry_all(const Handle& handle,
                                           AppState& state);

// Opens the ERP address: "Адрес системы не задан" when empty, "Адрес системы
// должен начинаться с http:// или https://" for any other kind of address;
// else the opener's result.
std::expected<void, std::string> open_system(const AppState& state);

// Creates the log folder (errors ignored) and opens it. The opener's result.
std::expected<void, std::string> open_logs(const AppState& state);

// Opens the audio-capture settings pane (platform::kAudioCapturePane) for
// "system_audio", the microphone pane (platform::kMicrophonePane) for
// anything else; the platform layer maps both to the desktop's
// sound settings or fails with its text. The opener's result.
std::expected<void, std::string> open_privacy_settings(const AppState& state,
                                                       std::string_view pane);

// Starts the uploader thread for the registered state: its queue, the
// settings' address read under the settings lock on every cycle, the shared
// `Auth`, the sign-in's link state cell, a stop flag nothing sets and the
// state's sender interval. A missing state or a thread that cannot start is
// fatal.
void start_sender(const Handle& handle);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SETTINGS_COMMANDS_H_
