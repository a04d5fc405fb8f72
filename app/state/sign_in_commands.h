// The delivery card's sign-in commands: signing in to the ERP system, the
// cancel, and signing out.
//
// At most one sign-in runs at a time (`SignIn`, sign_in.h). Its thread
// reports the outcome through the last error and "state-changed". A change
// of the ERP address (settings_commands.h) cancels a running sign-in, and the
// sign-in stores its tokens and client id only while the address it signed
// in to is still the saved one: that test goes through `SettingsStore`
// (settings_store.h), under the same lock under which a changed address marks
// the tokens old, and the tokens are stored in one step with it
// (`oauth::Auth::save`), so a token of one server is never kept for another.
//
// Only http and https authorization addresses are handed to the opener.
//
// Thread-safety: every function may be called from any thread; the window
// calls `login` and `logout` in order with its other settings commands, off
// the main thread, and `cancel_login` on it. None holds two locks of the
// state at once.
#ifndef TESSARINE_APP_STATE_SIGN_IN_COMMANDS_H_
#define TESSARINE_APP_STATE_SIGN_IN_COMMANDS_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"
#include "app/state/app_state.h"
#include "core/oauth/tokens.h"

namespace tessarine::state {

inline constexpr std::string_view kNoAddressForLogin =
    "Сначала укажите адрес системы в настройках";
inline constexpr std::string_view kLoginRunning = "Вход уже выполняется";
inline constexpr std::string_view kLoginFailed = "Не удалось войти: ";
// The sign-in's failure when the authorization address it was given is not
// a web address.
inline constexpr std::string_view kBadAuthorizationAddress =
    "authorization address is not an http or https address";
// The last error of a sign-in that stands while settings.json, which keeps
// its client id, could not be written (the file's error goes to the log).
inline constexpr std::string_view kClientIdNotSaved =
    "Вход выполнен, но файл настроек не удалось записать, подробности в "
    "журнале приложения";
// The sign-in's failure text when the address changed under it (it is
// treated as a cancel: no error is shown).
inline constexpr std::string_view kLoginCancelled = "login cancelled";

// Starts a sign-in and returns at once: "Сначала укажите адрес системы в
// настройках" without an address, "Вход уже выполняется" while one runs;
// "failed to spawn thread" when its thread cannot start. Otherwise a fresh
// cancel flag is stored, the last error cleared, "state-changed" emitted and
// the sign-in thread started: the tokens of an earlier address that a failed
// clear left are cleared (`clear_tokens`; its failure is the sign-in's),
// discovery and client, the authorization address opened with the state's
// opener, the wait for the browser (the state's login time-out, the cancel
// flag), then, only while the address is unchanged, the tokens saved and the
// client id stored with settings.json (a failed write of the file is logged
// and becomes the last error; the sign-in stands), then the retry of "retry
// all" (`retry_unfinished`, recovery.h). At its end the thread drops its
// cancel flag and the pending mark (`SignIn::end`), sets the last error "Не
// удалось войти: {}" on a failure that was not cancelled, and emits
// "state-changed".
std::expected<void, std::string> login(const Handle& handle,
                                       const State& state);

// Sets the running sign-in's cancel flag, if there is one. Never fails.
void cancel_login(AppState& state);

// Clears the token store (`oauth::Auth::logout`): what the sign-out, a
// change of the ERP address and a sign-in after a failed clear do. Only a
// clear that succeeded counts: then no tokens of an earlier address remain,
// unless the address changed again since the clear began
// (`SettingsStore::old_tokens_cleared`); after a failure the old tokens stay
// marked, so the uploader gets no address. Returns what `Auth::logout` gives.
std::expected<std::optional<oauth::Tokens>, std::string> clear_tokens(
    AppState& state);

// Signs out: clears the token store (`oauth::Auth::logout`), then, when the
// tokens name a revocation endpoint, revokes the access token on a thread of
// the sign-in's worker group (`oauth::revoke`; the outcome ignored, the
// request cut short when the program ends). Returns once the store is
// cleared: the network is never waited for. Error: the store's text; the
// tokens stay, nothing is revoked and nothing emitted. Else "state-changed".
// The client id stays. Blocking (the keyring): the window runs it off the
// main thread.
std::expected<void, std::string> logout(const Handle& handle, AppState& state);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SIGN_IN_COMMANDS_H_
