#include "app/state/sign_in_commands.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/recovery.h"
#include "app/state/settings_commands.h"
#include "core/oauth/auth.h"
#include "core/oauth/login.h"
#include "core/util/log.h"

namespace tessarine::state {
namespace {

// Steps of the sign-in up to the retry; the first failure's text.
std::expected<void, std::string> sign_in(
    const Handle& handle, AppState& state, const std::string& address,
    const std::optional<std::string>& client_id,
    const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Tokens of an earlier address that a failed clear left in the keyring go
  // first: until they are gone no sign-in is stored.
  if (state.settings().old_tokens()) {
    if (auto cleared = clear_tokens(state); !cleared)
      return std::unexpected(cleared.error());
  }
  auto flow = oauth::LoginFlow::start(address, client_id);
  if (!flow) return std::unexpected(flow.error());
  if (!is_web_address(flow->auth_url))
    return std::unexpected(std::string(kBadAuthorizationAddress));
  auto opened = state.options().platform.open(flow->auth_url);
  if (!opened) return std::unexpected(opened.error());
  std::string used_client_id = flow->client_id;
  auto tokens = oauth::LoginFlow::complete(
      *std::move(flow), state.options().login_timeout, cancel);
  if (!tokens) return std::unexpected(tokens.error());

  // Kept only for the address signed in to, and only while it is the saved
  // one with no old tokens left. The address is checked as the tokens are
  // stored, in one step against every other write of the keyring: a change
  // of address after the check clears the keyring after this save (its
  // clear comes later), and the client id is then not kept either. No
  // settings lock is held across the keyring call (it may wait for an
  // unlock prompt).
  std::optional<std::uint64_t> change;
  auto saved = state.auth->save(*tokens, [&] {
    change = state.settings().address_check(address);
    return change.has_value();
  });
  if (!saved) return std::unexpected(saved.error());
  auto kept = *saved ? state.settings().keep_client_id(*change, used_client_id)
                     : SettingsStore::ClientIdKept{};
  if (!kept.kept) {
    cancel->store(true);
    return std::unexpected(std::string(kLoginCancelled));
  }
  // The sign-in stands (the tokens are stored), but the settings file lost
  // the client id: the user is told, and the next sign-in registers anew.
  if (!kept.written) {
    log::error("settings", "settings.json not written after sign-in: {}",
               kept.written.error());
    state.notices().set_error(std::string(kClientIdNotSaved));
  }

  // Sessions that waited for a sign-in are due again, and recordings left
  // for another try are taken up, as by "retry all".
  return retry_unfinished(handle, state);
}

void sign_in_thread(const Handle& handle, const State& state,
                    const std::string& address,
                    const std::optional<std::string>& client_id,
                    const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto outcome = logging::catch_panic(
      [&] { return sign_in(handle, *state, address, client_id, cancel); });
  std::optional<std::string> failure;
  if (!outcome) {
    failure = outcome.error();
  } else if (!*outcome) {
    failure = outcome->error();
  }
  // Only this sign-in's own flag is dropped: a sign-in started right after
  // this one keeps its flag.
  state->sign_in().end(cancel);
  if (failure && !cancel->load())
    state->notices().set_error(std::string(kLoginFailed) + *failure);
  notify(handle);
}

}  // namespace

std::expected<void, std::string> login(const Handle& handle,
                                       const State& state) {
  Settings settings = state->settings().get();
  const std::string address = settings.base_url;
  const std::optional<std::string> client_id = settings.client_id;
  if (address.empty()) return std::unexpected(std::string(kNoAddressForLogin));
  CancelFlag cancel = state->sign_in().begin();
  if (!cancel) return std::unexpected(std::string(kLoginRunning));
  state->notices().set_error(std::nullopt);
  notify(handle);
  // The sign-in waits on its cancel flag; the program's end sets it.
  auto started = logging::spawn_owned(
      state->workers.sign_in, "sign-in",
      [handle, state, address, client_id, cancel](std::stop_token token) {
        std::stop_callback on_stop(token, [cancel] { cancel->store(true); });
        sign_in_thread(handle, state, address, client_id, cancel);
      });
  if (!started) {
    state->sign_in().end(cancel);
    return std::unexpected(started.error());
  }
  return {};
}

void cancel_login(AppState& state) { state.sign_in().cancel(); }

std::expected<std::optional<oauth::Tokens>, std::string> clear_tokens(
    AppState& state) {
  // Read before the clear begins: a change of address after that may have
  // left tokens that this clear does not remove.
  const std::uint64_t change = state.settings().address_changes();
  auto cleared = state.auth->logout();
  if (cleared) state.settings().old_tokens_cleared(change);
  return cleared;
}

std::expected<void, std::string> logout(const Handle& handle, AppState& state) {
  auto signed_out = clear_tokens(state);
  if (!signed_out) return std::unexpected(std::move(signed_out.error()));
  if (*signed_out && (*signed_out)->revocation_endpoint) {
    // The server is told on a thread of the sign-in's group: the command
    // does not wait for the network, and the program's end cuts the request
    // short.
    auto started =
        logging::spawn_owned(state.workers.sign_in, "sign-out",
                             [tokens = **signed_out](std::stop_token stop) {
                               oauth::revoke(tokens, stop);
                             });
    if (!started) {
      log::warn("sign-in", "sign-out: the token was not revoked: {}",
                started.error());
    }
  }
  notify(handle);
  return {};
}

}  // namespace tessarine::state
