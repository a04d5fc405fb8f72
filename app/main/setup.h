// The program's assembly once the main loop is ready: the setup hook, the
// tray menu's actions and the way out.
//
// Thread-safety: main thread only.
#ifndef TESSARINE_APP_MAIN_SETUP_H_
#define TESSARINE_APP_MAIN_SETUP_H_

#include <chrono>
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
  // Takes up the recordings an earlier run left unfinished, then starts the
  // uploader, the models download (when a model is missing) and call
  // detection, in this order.
  virtual void start_workers() = 0;
  // The tray item "toggle".
  virtual void toggle_recording() = 0;
  // True while a recording is current, a start or stop job runs, or a
  // stopped recording is being transcribed.
  virtual bool recording_or_busy() = 0;
  // Before the exit by "quit": begins the stop of a running recording
  // through the normal stop path and returns how long the exit may wait for
  // recording_or_busy() to turn false. Returns at once.
  virtual std::chrono::milliseconds stop_before_exit() = 0;
  // The command bodies.
  virtual std::shared_ptr<commands::Services> services() = 0;
};

// The command bodies over the state registered on `handle`.
std::shared_ptr<commands::Services> make_services(state::Handle handle);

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
