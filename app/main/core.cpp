// The core behind the shell: the command bodies and the start-up services.
// The bodies that need no application state run here over the platform
// tools and the device list. The application state itself comes with its
// own module; until it is linked in, no state is registered and every body
// that needs it answers that the state is not ready.
#include <system_error>

#include "app/logging/logging.h"
#include "app/main/setup.h"
#include "app/platform/platform.h"
#include "capture/devices/devices.h"

namespace tessarine::app_main {
namespace {

constexpr std::string_view kNotReady = "application state is not ready";

class Bodies : public commands::Services {
 public:
  bool has_state() const override { return false; }
  void cancel_login() override {}
  void dismiss_hints() override {}
  void download_models() override {}
  std::expected<std::optional<std::string>, std::string> export_transcript(
      const std::string&, const std::string&) override {
    return std::unexpected(std::string(kNotReady));
  }
  json::OrderedJson get_settings() override { return nullptr; }
  json::Json get_status() override { return nullptr; }
  std::expected<json::Json, std::string> get_transcript(
      const std::string&) override {
    return std::unexpected(std::string(kNotReady));
  }
  json::OrderedJson list_input_devices() override {
    return devices::to_json(devices::list_inputs());
  }
  std::expected<json::OrderedJson, std::string> list_sessions() override {
    return std::unexpected(std::string(kNotReady));
  }
  commands::Status login() override { return not_ready(); }
  commands::Status logout() override { return not_ready(); }
  commands::Status open_logs() override {
    std::error_code ec;
    std::filesystem::create_directories(logging::log_dir(), ec);
    return platform::open(logging::log_dir().string());
  }
  commands::Status open_privacy_settings(const std::string& pane) override {
    return platform::open(
        pane == "system_audio"
            ? "x-apple.systempreferences:com.apple.preference.security?"
              "Privacy_AudioCapture"
            : "x-apple.systempreferences:com.apple.preference.security?"
              "Privacy_Microphone");
  }
  commands::Status open_system() override { return not_ready(); }
  commands::Status retry_all() override { return not_ready(); }
  commands::Status save_session_labels(const std::string&, const std::string&,
                                       const commands::NameMap&) override {
    return not_ready();
  }
  commands::Status save_settings(const std::string&, const std::string&,
                                 const std::optional<std::string>&,
                                 const std::optional<std::string>&) override {
    return not_ready();
  }
  commands::Status set_current_title(const std::string&) override {
    return not_ready();
  }
  void start_recording(const std::optional<std::string>&) override {}
  void stop_recording() override {}
  commands::Status open(std::string_view target) override {
    return platform::open(target);
  }
  commands::Status copy_text(std::string_view text) override {
    return platform::copy_text(text);
  }

 private:
  static commands::Status not_ready() {
    return std::unexpected(std::string(kNotReady));
  }
};

class PendingCore : public Core {
 public:
  explicit PendingCore(std::shared_ptr<shell::GtkHandle> handle)
      : handle_(std::move(handle)), bodies_(std::make_shared<Bodies>()) {}

  std::expected<void, std::string> create_state() override {
    auto dir = handle_->data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  void start_workers() override {}
  void toggle_recording() override {}
  void stop_before_exit() override {}
  std::shared_ptr<commands::Services> services() override { return bodies_; }

 private:
  std::shared_ptr<shell::GtkHandle> handle_;
  std::shared_ptr<Bodies> bodies_;
};

}  // namespace

std::unique_ptr<Core> make_core(std::shared_ptr<shell::GtkHandle> handle) {
  return std::make_unique<PendingCore>(std::move(handle));
}

}  // namespace tessarine::app_main
