#include "app/state/settings_commands.h"

#include <filesystem>
#include <utility>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/platform/platform.h"
#include "app/state/recovery.h"
#include "core/oauth/login.h"
#include "core/sender/sender.h"
#include "core/util/ascii.h"
#include "core/util/json.h"
#include "core/util/log.h"
#include "core/util/private_dir.h"
#include "core/util/white_space.h"

namespace tessarine::state {
namespace {

// Steps of the sign-in up to the retry; the first failure's text.
std::expected<void, std::string> sign_in(
    AppState& state, const std::string& address,
    const std::optional<std::string>& client_id,
    const std::shared_ptr<std::atomic<bool>>& cancel) {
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
  // one. No lock is held across the keyring call (it may wait for an unlock
  // prompt): the address is checked before the tokens are stored and again
  // after, through the count of address changes. A change in between
  // (save_settings clears the tokens after it) makes this sign-in take its
  // own tokens back out.
  auto changes = state.settings().address_check(address);
  if (!changes) {
    cancel->store(true);
    return std::unexpected(std::string(kLoginCancelled));
  }
  if (auto saved = state.tokens->store_new(*tokens); !saved) return saved;
  auto kept = state.settings().keep_client_id(*changes, used_client_id);
  if (!kept.kept) {
    (void)state.tokens->clear();
    cancel->store(true);
    return std::unexpected(std::string(kLoginCancelled));
  }
  // The sign-in stands (the tokens are stored), but the settings file lost
  // the client id: the user is told, and the next sign-in registers anew.
  if (!kept.written) {
    log::warn("settings", "settings.json not written after sign-in: {}",
              kept.written.error());
    state.notices().set_error(kept.written.error());
  }

  auto q = state.queue();
  if (!q) return std::unexpected(q.error());
  return q->retry_all();
}

void sign_in_thread(const Handle& handle, const State& state,
                    const std::string& address,
                    const std::optional<std::string>& client_id,
                    const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto outcome = logging::catch_panic(
      [&] { return sign_in(*state, address, client_id, cancel); });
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

bool is_web_address(std::string_view address) {
  return text::starts_with_ignoring_ascii_case(address, "http://") ||
         text::starts_with_ignoring_ascii_case(address, "https://");
}

std::string clean_address(std::string_view address) {
  std::string_view a = text::trim_white_space(address);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  return std::string(a);
}

bool has_blank_or_control(std::string_view address) {
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return text::split_white_space(address).size() > 1;
}

std::expected<void, std::string> save_settings(
    const Handle& handle, AppState& state, std::string_view base_url,
    std::string_view account_name, const std::optional<std::string>& mic_device,
    const std::optional<std::string>& auto_detect) {
  std::string address = clean_address(base_url);
  if (!address.empty() && !address.starts_with("https://"))
    return std::unexpected(std::string(kNeedsHttps));
  if (has_blank_or_control(address))
    return std::unexpected(std::string(kAddressHasBlanks));
  auto [written, changed] = state.settings().update([&](Settings& s) {
    s.base_url = address;
    s.account_name = std::string(text::trim_white_space(account_name));
    if (mic_device && !mic_device->empty()) s.mic_device = *mic_device;
    if (auto_detect && (*auto_detect == "auto" || *auto_detect == "ask" ||
                        *auto_detect == "off"))
      s.auto_detect = *auto_detect;
  });
  // The tokens and a sign-in under way belong to the old address. The
  // keyring is cleared outside the settings lock (it may wait for an unlock
  // prompt): until then the uploader gets no address, and a sign-in that
  // stores its tokens meanwhile sees the changed count and clears them
  // itself.
  if (changed) {
    state.sign_in().cancel();
    (void)state.tokens->clear();
    state.settings().old_tokens_cleared(*changed);
  }
  if (!written) return written;
  notify(handle);
  return {};
}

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

std::expected<void, std::string> logout(const Handle& handle,
                                        AppState& state) {
  auto out = state.auth->logout();
  if (!out) return out;
  notify(handle);
  return {};
}

std::expected<void, std::string> retry_all(const Handle& handle,
                                           AppState& state) {
  auto q = state.queue();
  if (!q) return std::unexpected(q.error());
  auto done = q->retry_all();
  if (!done) return done;
  state.notices().set_error(std::nullopt);
  notify(handle);
  // The recordings left for the next try (a transcript that could not be
  // stored, a recognition that failed) are open sessions again.
  recover_interrupted(handle);
  return {};
}

std::expected<void, std::string> open_system(const AppState& state) {
  std::string address = state.settings().get().base_url;
  if (address.empty()) return std::unexpected(std::string(kNoAddress));
  if (!is_web_address(address))
    return std::unexpected(std::string(kNotWebAddress));
  return state.options().platform.open(address);
}

std::expected<void, std::string> open_logs(const AppState& state) {
  std::filesystem::path dir = logging::log_dir();
  (void)util::create_private_dirs(dir);
  return state.options().platform.open(json::utf8_lossy(dir.string()));
}

std::expected<void, std::string> open_privacy_settings(const AppState& state,
                                                       std::string_view pane) {
  return state.options().platform.open(pane == "system_audio"
                                           ? platform::kAudioCapturePane
                                           : platform::kMicrophonePane);
}

void start_sender(const Handle& handle) {
  State state = handle->state();
  if (!state) logging::panic("start_sender: no application state");
  auto url_source = [state]() -> std::optional<std::string> {
    return state->settings().upload_address();
  };
  auto started = logging::spawn_owned(
      state->workers.uploader, "uploader",
      [state, url_source](std::stop_token token) {
        // The loop's own stop flag follows the group's stop request, and
        // its pause wakes on it.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::stop_callback on_stop(token, [stop] { stop->store(true); });
        sender::LoopEnv env;
        env.sleep = [token](std::chrono::milliseconds interval,
                            const std::atomic<bool>&) {
          (void)util::sleep_for(token, interval);
        };
        sender::run_loop(state->queue_path, url_source, state->auth, stop,
                         state->sign_in().link_state_cell(),
                         state->options().sender_interval, std::move(env));
      });
  if (!started) logging::panic(started.error());
}

}  // namespace tessarine::state
