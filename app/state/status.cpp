// The status object and the dismissal of the hints.
#include "app/state/status.h"
#include "core/sender/sender.h"

namespace tessarine::state {
namespace {

// True when tokens are stored and one of the newest sessions waits for a
// sign-in (a listed session, not done, whose last error is "login
// required"); false whenever the queue cannot be read. Asks the queue for
// exactly that, on the thread's kept connection, instead of building the
// list with its part counts.
bool needs_login(const AppState& state, bool have_tokens) {
  if (!have_tokens) return false;
  auto waiting = state.read_queue<bool>(
      [](queue::Queue& q) { return q.login_required(); });
  return waiting && *waiting;
}

}  // namespace

namespace {
std::string valid(std::string text) {
  return json::utf8_valid(text) ? text : json::utf8_lossy(text);
}
}  // namespace

json::Json get_status(const AppState& state) {
  // 1: what the status needs of the running recording.
  struct Running {
    std::string title;
    std::int64_t started_ms;
    recorder::Notes notes;
  };
  std::optional<Running> running = state.current.with(
      [](const std::optional<Current>& c) -> std::optional<Running> {
        if (!c) return std::nullopt;
        return Running{c->title, c->started_ms, c->notes};
      });
  // 2: the tokens (a locked keyring reads as none).
  std::optional<oauth::Tokens> tokens = state.options().peek_tokens();
  // 3: the settings.
  Settings settings = state.settings.get();
  // 4.
  const bool login = needs_login(state, tokens.has_value());

  json::Json s = json::Json::object();
  if (tokens && tokens->account && !tokens->account->empty()) {
    s["account"] = valid(*tokens->account);
  } else if (!settings.account_name.empty()) {
    s["account"] = valid(settings.account_name);
  } else {
    s["account"] = nullptr;
  }
  s["asr_ready"] = state.recognizer() != nullptr;
  s["base_url"] = valid(settings.base_url);
  auto busy = state.busy.get();
  s["busy"] = busy ? json::Json(*busy) : json::Json(nullptr);
  json::Json hints = json::Json::array();
  for (const Hint& h : state.hints.get()) {
    hints.push_back(to_json(Hint{h.pane, valid(h.text)}));
  }
  s["hints"] = std::move(hints);
  auto last_error = state.last_error.get();
  s["last_error"] = last_error ? json::Json(valid(*last_error)) : json::Json(nullptr);
  s["logged_in"] = tokens.has_value();
  s["login_pending"] = state.login_pending.load();
  s["mic_denied"] = running && running->notes.mic &&
                    running->notes.mic_state().kind ==
                        recorder::MicState::Kind::Denied;
  s["models"] = state.models.with(
      [](const models::ModelsState& m) { return models::to_json(m); });
  s["needs_login"] = login;
  s["offline"] = !settings.base_url.empty() && state.link_state &&
                 state.link_state->load() == sender::kOffline;
  s["recording"] = running.has_value();
  s["started_ms"] =
      running ? json::Json(running->started_ms) : json::Json(nullptr);
  s["title"] = running ? json::Json(valid(running->title)) : json::Json(nullptr);
  json::Json transcribing = json::Json::array();
  state.transcribing.with([&](const auto& set) {
    for (const auto& id : set) transcribing.push_back(valid(id));
  });
  s["transcribing"] = std::move(transcribing);
  json::Json warnings = json::Json::array();
  if (running && running->notes.mic) {
    for (const auto& w : running->notes.warnings()) warnings.push_back(valid(w));
  }
  s["warnings"] = std::move(warnings);
  return s;
}

void dismiss_hints(const Handle& handle, AppState& state) {
  state.hints.set({});
  notify(handle);
}

}  // namespace tessarine::state
