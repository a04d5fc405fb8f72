// The core behind the shell: the application state, its start-up services
// and the command bodies over it.
#include <cstdlib>
#include <system_error>

#include "app/detect/detect_start.h"
#include "app/logging/logging.h"
#include "app/main/setup.h"
#include "app/platform/platform.h"
#include "app/state/app_state.h"
#include "app/state/jobs.h"
#include "app/state/models_thread.h"
#include "app/state/open_commands.h"
#include "app/state/recovery.h"
#include "app/state/session_commands.h"
#include "app/state/settings_commands.h"
#include "app/state/shutdown.h"
#include "app/state/sign_in_commands.h"
#include "app/state/status.h"
#include "app/state/uploader.h"
#include "capture/devices/devices.h"
#include "core/queue/queue.h"

namespace tessarine::app_main {
namespace {

// The command table's services over the application state registered on
// the handle.
class StateServices : public commands::Services {
 public:
  // Holds the handle and not the state, since ProgramCore builds this object before any state is
  // registered; each call asks the handle afresh.
  explicit StateServices(state::Handle handle) : handle_(std::move(handle)) {}

  bool has_state() const override { return handle_->state() != nullptr; }

  // The shared pointer from st() lives until the end of the full expression, which keeps the state
  // alive during the call; a body that needs it longer must hold its own.
  void cancel_login() override { state::cancel_login(*st()); }
  void dismiss_hints() override { state::dismiss_hints(handle_, *st()); }
  void download_models() override { state::download_models(handle_); }
  // Blocking: runs on the command's own thread.
  std::expected<std::optional<std::string>, std::string> export_transcript(
      const std::string& client_uuid, const std::string& label) override {
    // Unlike the bodies that go through st(), this one checks for a state itself and returns an
    // error text without one. s keeps the state alive for the whole blocking export.
    auto s = handle_->state();
    if (!s) return std::unexpected(commands::no_state_text("export_transcript"));
    return state::export_transcript(*s, client_uuid, label);
  }
  json::OrderedJson get_settings() override {
    return state::to_json(state::get_settings(*st()));
  }
  json::Json get_status() override { return state::get_status(*st()); }
  std::expected<json::Json, std::string> get_transcript(
      const std::string& client_uuid) override {
    return state::get_transcript(*st(), client_uuid);
  }
  json::OrderedJson list_input_devices() override {
    // Does not touch the state, so it needs none to be registered.
    return devices::to_json(devices::list_inputs());
  }
  std::expected<json::OrderedJson, std::string> list_sessions() override {
    auto rows = state::list_sessions(*st());
    if (!rows) return std::unexpected(rows.error());
    return queue::to_json(*rows);
  }
  // login is handed the shared pointer itself, where logout gets a reference, so it can keep the
  // state alive after this call returns.
  commands::Status login() override { return state::login(handle_, st()); }
  commands::Status logout() override { return state::logout(handle_, *st()); }
  commands::Status open_logs() override {
    auto s = handle_->state();
    if (!s) return std::unexpected(commands::no_state_text("open_logs"));
    return state::open_logs(*s);
  }
  commands::Status open_privacy_settings(const std::string& pane) override {
    auto s = handle_->state();
    if (!s) {
      return std::unexpected(commands::no_state_text("open_privacy_settings"));
    }
    return state::open_privacy_settings(*s, pane);
  }
  commands::Status open_system() override { return state::open_system(*st()); }
  commands::Status retry_all() override {
    return state::retry_all(handle_, *st());
  }
  commands::Status save_session_labels(
      const std::string& client_uuid, const std::string& title,
      const commands::NameMap& speakers) override {
    return state::save_session_labels(handle_, *st(), client_uuid, title,
                                      speakers);
  }
  commands::Status save_settings(
      const std::string& base_url, const std::string& account_name,
      const std::optional<std::string>& mic,
      const std::optional<std::string>& mode) override {
    return state::save_settings(handle_, *st(), base_url, account_name, mic,
                                mode);
  }
  commands::Status set_current_title(const std::string& title) override {
    return state::set_current_title(handle_, *st(), title);
  }
  void start_recording(const std::optional<std::string>& title) override {
    state::start_recording(handle_, title);
  }
  void stop_recording() override { state::stop_recording(handle_); }
  // The opener and the clipboard of the state's platform tools (the
  // desktop's, or a test's stand-ins), the system's before a state exists.
  commands::Status open(std::string_view target) override {
    // The system's opener is also used when a state exists but its options carry no opener. s is
    // tested first, so a null state is never dereferenced, and it stays in scope through the call.
    if (auto s = handle_->state(); s && s->options().platform.open) {
      return s->options().platform.open(target);
    }
    return platform::open(target);
  }
  commands::Status copy_text(std::string_view text) override {
    if (auto s = handle_->state(); s && s->options().platform.copy_text) {
      return s->options().platform.copy_text(text);
    }
    return platform::copy_text(text);
  }

 private:
  // The registered state; the table calls the bodies that use it only once
  // has_state() holds.
  std::shared_ptr<state::AppState> st() const { return handle_->state(); }

  state::Handle handle_;
};

// The program's core: the application state on the shell's handle, its
// background services, the tray's toggle and the way out.
class ProgramCore : public Core {
 public:
  // services_ is built from the member handle_, as the parameter has been moved from by then; this
  // relies on handle_ being declared before services_.
  ProgramCore(std::shared_ptr<shell::GtkHandle> handle, state::Options options)
      : handle_(std::move(handle)),
        options_(std::move(options)),
        services_(std::make_shared<StateServices>(handle_)) {}

  std::expected<void, std::string> create_state() override {
    // Uses up options_: a second call would pass moved-from options, even after a failure. The
    // state is registered only once it has been created, so a failed first call leaves has_state()
    // false.
    auto made = state::AppState::create(handle_, std::move(options_));
    if (!made) return std::unexpected(made.error());
    handle_->register_state(*made);
    return {};
  }
  void start_workers() override {
    // The recovery in start_services is called before detection is started. setup_hook calls this
    // after create_state, so a state is already registered.
    start_services(handle_);
    detect::start(handle_);
  }
  void toggle_recording() override { state::toggle_recording(handle_); }
  // main calls this after the main loop has ended and the command table has finished, because late
  // commands still work on the running state.
  void shutdown() override { state::shutdown(handle_); }
  // Usable before create_state: main builds the command table from it first, and has_state()
  // answers false until a state is registered.
  std::shared_ptr<commands::Services> services() override { return services_; }

 private:
  std::shared_ptr<shell::GtkHandle> handle_;
  state::Options options_;
  std::shared_ptr<StateServices> services_;
};

}  // namespace

// Makes services for any state::Handle, without a ProgramCore; nothing is started and no state
// needs to be registered yet.
std::shared_ptr<commands::Services> make_services(state::Handle handle) {
  return std::make_shared<StateServices>(std::move(handle));
}

void start_services(const state::Handle& handle) {
  // Before anything can start a recording: what an earlier run left
  // unfinished is taken up first.
  state::recover_interrupted(handle);
  state::start_sender(handle);
  state::start_models_download(handle);
}

// Creates no state and starts nothing: the caller runs create_state, then start_workers, as
// setup_hook does.
std::unique_ptr<Core> make_core(std::shared_ptr<shell::GtkHandle> handle,
                                state::Options options) {
  return std::make_unique<ProgramCore>(std::move(handle), std::move(options));
}

}  // namespace tessarine::app_main
