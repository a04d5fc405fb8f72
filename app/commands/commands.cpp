#include "app/commands/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/logging/logging.h"
#include "core/util/log.h"

namespace tessarine::commands {

struct Reply::Slot {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  void answer(Result r) {
    if (done.exchange(true)) return;
    Sink s = std::move(sink);
    sink = nullptr;
    if (s) s(std::move(r));
  }
  ~Slot() {
    if (!done.load()) {
      answer(std::unexpected(
          fmt::format("command {} ended without a reply", command)));
    }
  }
};

Reply::Reply(std::string command, Sink sink)
    : slot_(std::make_shared<Slot>()) {
  slot_->command = std::move(command);
  slot_->sink = std::move(sink);
}

void Reply::operator()(Result result) const { slot_->answer(std::move(result)); }

bool Reply::answered() const { return slot_->done.load(); }

std::string not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args for command {}: missing required key {}",
                     command, key);
}

std::string wrong_type_text(std::string_view command, std::string_view key,
                            std::string_view message) {
  return fmt::format("invalid args: key {} of command {}: {}", key, command,
                     message);
}

std::string no_state_text(std::string_view command) {
  return fmt::format("state AppState is not registered for command {}",
                     command);
}

namespace {

constexpr std::array<std::string_view, 22> kNames{
    "cancel_login",          "copy_phrase_command", "dismiss_hints",
    "download_models",       "export_transcript",   "get_settings",
    "get_status",            "get_transcript",      "list_input_devices",
    "list_sessions",         "login",               "logout",
    "open_logs",             "open_mic_settings",   "open_privacy_settings",
    "open_system",           "retry_all",           "save_session_labels",
    "save_settings",         "set_current_title",   "start_recording",
    "stop_recording"};

// The commands whose body receives the application state.
constexpr std::array<std::string_view, 13> kNeedsState{
    "cancel_login", "dismiss_hints",      "get_settings",  "get_status",
    "get_transcript", "list_sessions",    "login",         "logout",
    "open_system",  "retry_all",          "save_session_labels",
    "save_settings", "set_current_title"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

std::string_view type_name(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return "a boolean";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float:
      return "a number";
    case json::Json::value_t::string:
      return "a string";
    case json::Json::value_t::array:
      return "an array";
    case json::Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

// Reads the arguments of one call; the first failure is kept and every later
// read gives an empty value.
class Args {
 public:
  Args(std::string_view command, const json::Json& args)
      : command_(command), args_(args) {}

  std::string text(std::string_view key) {
    const json::Json* v = find(key);
    if (v == nullptr) {
      fail(missing_key_text(command_, key));
      return {};
    }
    if (!v->is_string()) {
      fail(wrong_type_text(command_, key,
                           fmt::format("expected a string, found {}",
                                       type_name(*v))));
      return {};
    }
    return v->get<std::string>();
  }

  std::optional<std::string> optional_text(std::string_view key) {
    const json::Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      fail(wrong_type_text(command_, key,
                           fmt::format("expected a string or null, found {}",
                                       type_name(*v))));
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  NameMap name_map(std::string_view key) {
    NameMap out;
    const json::Json* v = find(key);
    if (v == nullptr) {
      fail(missing_key_text(command_, key));
      return out;
    }
    if (!v->is_object()) {
      fail(wrong_type_text(command_, key,
                           fmt::format("expected an object of strings, found {}",
                                       type_name(*v))));
      return out;
    }
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) {
        fail(wrong_type_text(
            command_, key,
            fmt::format("expected a string for {}, found {}", it.key(),
                        type_name(it.value()))));
        return {};
      }
      out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const json::Json* find(std::string_view key) const {
    if (error_ || !args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  std::string_view command_;
  const json::Json& args_;
  std::optional<std::string> error_;
};

Result to_result(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return json::OrderedJson(nullptr);
}


}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

bool is_command(std::string_view name) { return contains(kNames, name); }

Table::Table(std::shared_ptr<Services> services, state::Handle handle,
             Spawn spawn)
    : services_(std::move(services)),
      handle_(std::move(handle)),
      spawn_(std::move(spawn)) {
  if (spawn_) return;
  pool_ = std::make_unique<util::WorkerGroup>();
  spawn_ = [pool = pool_.get()](std::function<void()> work) -> Status {
    return pool->spawn("command",
                       [work = std::move(work)](std::stop_token) { work(); });
  };
}

void Table::dispatch(std::string_view name, const json::Json& args,
                     Reply reply) {
  if (!handle(name, args, reply)) {
    reply(std::unexpected(not_found_text(name)));
  }
}

void Table::run_async(std::string name, std::function<Result()> work,
                      std::function<Result(std::string)> on_spawn_failure,
                      Reply reply) {
  state::Handle handle = handle_;
  auto task = [name, work = std::move(work), reply, handle]() mutable {
    logging::set_thread_name(name);
    auto done = logging::catch_panic([&] { return work(); });
    Result result = done ? std::move(*done)
                         : Result(std::unexpected(fmt::format(
                               "command {} failed: {}", name, done.error())));
    auto posted = handle->post_main(
        [reply, result = std::move(result)]() mutable {
          reply(std::move(result));
        });
    if (!posted) {
      log::warn("commands", "reply of {} dropped: {}", name, posted.error());
    }
  };
  Status started = spawn_(std::move(task));
  if (!started) reply(on_spawn_failure(started.error()));
}

bool Table::handle(std::string_view name, const json::Json& args,
                   Reply reply) {
  if (!is_command(name)) return false;
  std::string cmd(name);
  if (contains(kNeedsState, name) && !services_->has_state()) {
    reply(std::unexpected(no_state_text(name)));
    return true;
  }
  Services& s = *services_;
  Args a(cmd, args);

  if (name == "export_transcript") {
    std::string uuid = a.text("clientUuid");
    std::string label = a.text("startedLabel");
    if (a.error()) {
      reply(std::unexpected(*a.error()));
      return true;
    }
    auto services = services_;
    run_async(
        cmd,
        [services, uuid, label]() -> Result {
          auto r = services->export_transcript(uuid, label);
          if (!r) return std::unexpected(r.error());
          if (!r->has_value()) return json::OrderedJson(nullptr);
          return json::OrderedJson(**r);
        },
        [cmd](std::string error) -> Result {
          return std::unexpected(
              fmt::format("command {} failed: {}", cmd, error));
        },
        reply);
    return true;
  }
  if (name == "list_input_devices") {
    auto services = services_;
    run_async(
        cmd,
        [services]() -> Result {
          return services->list_input_devices();
        },
        [](std::string) -> Result { return json::OrderedJson::array(); }, reply);
    return true;
  }

  // The synchronous commands: gather the arguments, then run the body here.
  std::function<Result()> body;
  if (name == "cancel_login") {
    body = [&] { s.cancel_login(); return Result(nullptr); };
  } else if (name == "copy_phrase_command") {
    body = [&] { return to_result(s.copy_text(kRecordingPhrase)); };
  } else if (name == "dismiss_hints") {
    body = [&] { s.dismiss_hints(); return Result(nullptr); };
  } else if (name == "download_models") {
    body = [&] { s.download_models(); return Result(nullptr); };
  } else if (name == "get_settings") {
    body = [&] { return Result(s.get_settings()); };
  } else if (name == "get_status") {
    body = [&] { return Result(json::OrderedJson(s.get_status())); };
  } else if (name == "get_transcript") {
    std::string uuid = a.text("clientUuid");
    body = [&s, uuid]() -> Result {
      auto r = s.get_transcript(uuid);
      if (!r) return std::unexpected(r.error());
      return json::OrderedJson(*r);
    };
  } else if (name == "list_sessions") {
    body = [&]() -> Result {
      auto r = s.list_sessions();
      if (!r) return std::unexpected(r.error());
      return std::move(*r);
    };
  } else if (name == "login") {
    body = [&] { return to_result(s.login()); };
  } else if (name == "logout") {
    body = [&] { return to_result(s.logout()); };
  } else if (name == "open_logs") {
    body = [&] { return to_result(s.open_logs()); };
  } else if (name == "open_mic_settings") {
    body = [&] { return to_result(s.open(kMicSettingsTarget)); };
  } else if (name == "open_privacy_settings") {
    std::string pane = a.text("pane");
    body = [&s, pane] { return to_result(s.open_privacy_settings(pane)); };
  } else if (name == "open_system") {
    body = [&] { return to_result(s.open_system()); };
  } else if (name == "retry_all") {
    body = [&] { return to_result(s.retry_all()); };
  } else if (name == "save_session_labels") {
    std::string uuid = a.text("clientUuid");
    std::string title = a.text("title");
    NameMap speakers = a.name_map("speakers");
    body = [&s, uuid, title, speakers] {
      return to_result(s.save_session_labels(uuid, title, speakers));
    };
  } else if (name == "save_settings") {
    std::string base = a.text("baseUrl");
    std::string account = a.text("accountName");
    auto mic = a.optional_text("micDevice");
    auto mode = a.optional_text("autoDetect");
    body = [&s, base, account, mic, mode] {
      return to_result(s.save_settings(base, account, mic, mode));
    };
  } else if (name == "set_current_title") {
    std::string title = a.text("title");
    body = [&s, title] { return to_result(s.set_current_title(title)); };
  } else if (name == "start_recording") {
    auto title = a.optional_text("title");
    body = [&s, title] { s.start_recording(title); return Result(nullptr); };
  } else if (name == "stop_recording") {
    body = [&] { s.stop_recording(); return Result(nullptr); };
  }
  if (a.error()) {
    reply(std::unexpected(*a.error()));
    return true;
  }
  auto done = logging::catch_panic([&] { return body(); });
  if (done) {
    reply(std::move(*done));
  } else {
    reply(std::unexpected(fmt::format("command {} failed: {}", cmd,
                                      done.error())));
  }
  return true;
}

}  // namespace tessarine::commands
