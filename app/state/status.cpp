// The status object and the dismissal of the hints.
#include "app/state/status.h"

namespace tessarine::state {
namespace {

// True when tokens are stored and one of the newest sessions waits for a
// sign-in (a listed session, not done, whose last error is "login
// required"); false whenever the queue cannot be read. Asks the queue for
// exactly that instead of building the list with its part counts.
bool needs_login(const AppState& state, bool have_tokens) {
  if (!have_tokens) return false;
  auto q = state.queue();
  if (!q) return false;
  auto waiting = q->login_required();
  return waiting && *waiting;
}

std::string valid(std::string text) {
  return json::utf8_valid(text) ? text : json::utf8_lossy(text);
}

}  // namespace

std::string_view busy_text(Busy busy) {
  switch (busy) {
    case Busy::kStarting:
      return "starting";
    case Busy::kStopping:
      return "stopping";
  }
  return "stopping";
}

json::Json get_status(const AppState& state) {
  // Each part is read once, under its own lock, before the object is built:
  // the running recording's snapshot, the tokens (a locked keyring reads as
  // none, so the status never waits for an unlock prompt), the settings, and
  // the queue's answer whether a session waits for a sign-in.
  std::optional<Current> running = state.recording().current();
  std::optional<oauth::Tokens> tokens = state.options().peek_tokens();
  Settings settings = state.settings().get();
  const bool login = needs_login(state, tokens.has_value());

  json::Json s = json::Json::object();
  if (tokens && tokens->account && !tokens->account->empty()) {
    s["account"] = valid(*tokens->account);
  } else if (!settings.account_name.empty()) {
    s["account"] = valid(settings.account_name);
  } else {
    s["account"] = nullptr;
  }
  s["asr_ready"] = state.models().recognizer() != nullptr;
  s["base_url"] = valid(settings.base_url);
  auto busy = state.recording().busy();
  s["busy"] = busy ? json::Json(busy_text(*busy)) : json::Json(nullptr);
  json::Json hints = json::Json::array();
  for (const Hint& h : state.notices().hints()) {
    hints.push_back(to_json(Hint{h.pane, valid(h.text)}));
  }
  s["hints"] = std::move(hints);
  auto last_error = state.notices().last_error();
  s["last_error"] =
      last_error ? json::Json(valid(*last_error)) : json::Json(nullptr);
  s["logged_in"] = tokens.has_value();
  s["login_pending"] = state.sign_in().pending();
  s["mic_denied"] =
      running && running->notes.mic &&
      running->notes.mic_state().kind == recorder::MicState::Kind::Denied;
  s["models"] = models::to_json(state.models().snapshot());
  s["needs_login"] = login;
  s["offline"] =
      !settings.base_url.empty() && state.sign_in().link() == Link::kOffline;
  s["recording"] = running.has_value();
  s["started_ms"] =
      running ? json::Json(running->started_ms) : json::Json(nullptr);
  s["title"] =
      running ? json::Json(valid(running->title)) : json::Json(nullptr);
  json::Json transcribing = json::Json::array();
  for (const auto& id : state.recording().transcribing()) {
    transcribing.push_back(valid(id));
  }
  s["transcribing"] = std::move(transcribing);
  json::Json warnings = json::Json::array();
  if (running && running->notes.mic) {
    for (const auto& w : running->notes.warnings())
      warnings.push_back(valid(w));
  }
  s["warnings"] = std::move(warnings);
  return s;
}

void dismiss_hints(const Handle& handle, AppState& state) {
  state.notices().set_hints({});
  notify(handle);
}

}  // namespace tessarine::state
