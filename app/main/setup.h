// The program's assembly once the main loop is ready: the setup hook, the
// tray menu's actions and the way out.
//
// Thread-safety: main thread only.
#ifndef TESSARINE_APP_MAIN_SETUP_H_
#define TESSARINE_APP_MAIN_SETUP_H_

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/commands/commands.h"
#include "app/shell/handle.h"
#include "app/shell/tray.h"
#include "app/state/app_state.h"

namespace tessarine::app_main {

// What the setup hook and the tray need of the application state.
class Core {
 public:
  virtual ~Core() = default;
  // Creates the application state and registers it on the handle.
  virtual std::expected<void, std::string> create_state() = 0;
  // Starts the services of start_services, then call detection.
  virtual void start_workers() = 0;
  // The tray item "toggle".
  virtual void toggle_recording() = 0;
  // The program's end, after the main loop: stops call detection, the
  // recording (through the normal stop path, after a start still running),
  // the uploader, the models download and the processing, in this order,
  // and joins their threads (state::shutdown). Blocks until that is done;
  // each step is bounded.
  virtual void shutdown() = 0;
  // The command bodies.
  virtual std::shared_ptr<commands::Services> services() = 0;
};

// The command bodies over the state registered on `handle`.
std::shared_ptr<commands::Services> make_services(state::Handle handle);

// The background services over the state registered on `handle`, in this
// order: the recordings an earlier run left unfinished are taken up
// (state::recover_interrupted), then the uploader (state::start_sender), then
// the models download when a model is missing (state::start_models_download). Call detection is not
// among them. Returns at once; panics without a registered state.
void start_services(const state::Handle& handle);

// Builds the core over the handle (see core.cpp).
std::unique_ptr<Core> make_core(std::shared_ptr<shell::GtkHandle> handle,
                                state::Options options);

struct Running {
  std::unique_ptr<shell::Tray> tray;
};

// The setup hook: the application state created and registered, the tray
// with its menu built, the tray items registered, the workers started and
// the notification click handler registered, in this order. `quit` is what
// "Закрыть" calls. Error text (a fatal start-up error) when the state or the
// tray cannot be made.
std::expected<Running, std::string> setup_hook(
    const std::shared_ptr<shell::GtkHandle>& handle, Core& core,
    const std::filesystem::path& tray_image_dir, std::function<void()> quit);

}  // namespace tessarine::app_main

#endif  // TESSARINE_APP_MAIN_SETUP_H_
