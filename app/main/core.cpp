// The core behind the shell: the application state, its start-up services
// and the command bodies over it.
#include <cstdlib>
#include <system_error>

#include "app/logging/logging.h"
#include "app/main/setup.h"
#include "app/platform/platform.h"
#include "app/state/app_state.h"
#include "capture/devices/devices.h"

namespace tessarine::app_main {
namespace {

// Bodies whose state operations are not part of this build yet answer this.
constexpr std::string_view kNotAvailable = "команда пока недоступна";

class Bodies : public commands::Services {
 public:
  explicit Bodies(state::Handle handle) : handle_(std::move(handle)) {}

  bool has_state() const override { return handle_->state() != nullptr; }

  void cancel_login() override {
    handle_->state()->login_cancel.with(
        [](std::shared_ptr<std::atomic<bool>>& flag) {
          if (flag) flag->store(true);
        });
  }
  void dismiss_hints() override {
    state::dismiss_hints(handle_, *handle_->state());
  }
  void download_models() override { state::download_models(handle_); }
  std::expected<std::optional<std::string>, std::string> export_transcript(
      const std::string&, const std::string&) override {
    return std::unexpected(std::string(kNotAvailable));
  }
  json::OrderedJson get_settings() override {
    return state::to_json(state::get_settings(*handle_->state()));
  }
  json::Json get_status() override {
    return state::get_status(*handle_->state());
  }
  std::expected<json::Json, std::string> get_transcript(
      const std::string&) override {
    return std::unexpected(std::string(kNotAvailable));
  }
  json::OrderedJson list_input_devices() override {
    return devices::to_json(devices::list_inputs());
  }
  std::expected<json::OrderedJson, std::string> list_sessions() override {
    return std::unexpected(std::string(kNotAvailable));
  }
  commands::Status login() override { return not_available(); }
  commands::Status logout() override { return not_available(); }
  commands::Status open_logs() override { return not_available(); }
  commands::Status open_privacy_settings(const std::string&) override {
    return not_available();
  }
  commands::Status open_system() override { return not_available(); }
  commands::Status retry_all() override { return not_available(); }
  commands::Status save_session_labels(const std::string&, const std::string&,
                                       const commands::NameMap&) override {
    return not_available();
  }
  commands::Status save_settings(const std::string&, const std::string&,
                                 const std::optional<std::string>&,
                                 const std::optional<std::string>&) override {
    return not_available();
  }
  commands::Status set_current_title(const std::string&) override {
    return not_available();
  }
  void start_recording(const std::optional<std::string>& title) override {
    state::start_recording(handle_, title);
  }
  void stop_recording() override { state::stop_recording(handle_); }
  // The opener and the clipboard of the state's platform tools (the
  // desktop's, or a test's stand-ins), the system's before a state exists.
  commands::Status open(std::string_view target) override {
    if (auto st = handle_->state(); st && st->options().platform.open) {
      return st->options().platform.open(target);
    }
    return platform::open(target);
  }
  commands::Status copy_text(std::string_view text) override {
    if (auto st = handle_->state(); st && st->options().platform.copy_text) {
      return st->options().platform.copy_text(text);
    }
    return platform::copy_text(text);
  }

 private:
  static commands::Status not_available() {
    return std::unexpected(std::string(kNotAvailable));
  }
  state::Handle handle_;
};

class StateCore : public Core {
 public:
  StateCore(std::shared_ptr<shell::GtkHandle> handle, state::Options options)
      : handle_(std::move(handle)),
        options_(std::move(options)),
        bodies_(std::make_shared<Bodies>(handle_)) {}

  std::expected<void, std::string> create_state() override {
    auto made = state::AppState::create(handle_, std::move(options_));
    if (!made) return std::unexpected(made.error());
    handle_->register_state(*made);
    return {};
  }
  void start_workers() override { state::start_models_download(handle_); }
  void toggle_recording() override { state::toggle_recording(handle_); }
  bool recording_or_busy() override {
    auto st = handle_->state();
    if (!st) return false;
    return st->current.get().has_value() || st->busy.get().has_value() ||
           !st->transcribing.get().empty();
  }
  std::chrono::milliseconds stop_before_exit() override {
    auto st = handle_->state();
    if (!st) return std::chrono::milliseconds(0);
    if (st->current.get().has_value()) state::begin_stop(handle_);
    // The stop's own limit, then as long again for the transcription of
    // what it stopped.
    return st->options().stop_timeout * 2;
  }
  std::shared_ptr<commands::Services> services() override { return bodies_; }

 private:
  std::shared_ptr<shell::GtkHandle> handle_;
  state::Options options_;
  std::shared_ptr<Bodies> bodies_;
};

}  // namespace

std::shared_ptr<commands::Services> make_services(state::Handle handle) {
  return std::make_shared<Bodies>(std::move(handle));
}

std::unique_ptr<Core> make_core(std::shared_ptr<shell::GtkHandle> handle,
                                state::Options options) {
  return std::make_unique<StateCore>(std::move(handle), std::move(options));
}

}  // namespace tessarine::app_main
