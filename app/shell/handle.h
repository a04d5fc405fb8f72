// The application handle over GTK: the data directory, "state-changed" to
// the page, tasks on the GLib main loop in posting order, the tray icon
// "main", the registered tray items and application state, and the window
// "main" (show_main).
//
// Thread-safety: as the interface says; the setters for the window, the tray
// and the tray items are main-thread only and made once by the setup hook.
#ifndef TESSARINE_APP_SHELL_HANDLE_H_
#define TESSARINE_APP_SHELL_HANDLE_H_

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/shell/main_loop.h"
#include "app/state/app_handle.h"

namespace tessarine::shell {

// What the handle needs of the window "main".
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Shows the window, then gives it the focus. Main thread.
  virtual void show_and_focus() = 0;
  // Delivers an event with a JSON payload to the page. Main thread.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

class GtkHandle : public state::AppHandle {
 public:
  // `data_dir` is the resolved data directory or the error of resolving it.
  GtkHandle(std::expected<std::filesystem::path, std::string> data_dir,
            GMainContext* context = nullptr);

  std::expected<std::filesystem::path, std::string> data_dir() const override;
  void emit_state_changed() override;
  std::expected<void, std::string> post_main(
      std::function<void()> task) override;
  state::TrayIcon* tray_icon(std::string_view id) override;
  state::TrayItems* tray_items() override;
  std::shared_ptr<state::AppState> state() const override;
  void register_state(std::shared_ptr<state::AppState> state) override;

  // Main thread, by the setup hook. The handle does not own them; they live
  // until the process ends.
  void set_window(MainWindow* window);
  void set_tray_icon(state::TrayIcon* icon);
  void register_tray_items(state::TrayItems* items);  // a second is ignored

  // Shows and focuses the window "main"; nothing when there is none. Any
  // thread: from another thread the request is posted to the main loop.
  void show_main();

  // Called when the main loop has ended: later posts fail and emits do
  // nothing. Any thread.
  void end_main_loop();

  // True on the thread that runs the main loop (the one that made the
  // handle).
  bool on_main_thread() const;

 private:
  std::expected<std::filesystem::path, std::string> data_dir_;
  MainQueue queue_;
  std::thread::id main_thread_;
  MainWindow* window_ = nullptr;          // main thread
  state::TrayIcon* tray_icon_ = nullptr;  // main thread
  state::TrayItems* tray_items_ = nullptr;
  mutable std::mutex state_mu_;
  std::shared_ptr<state::AppState> state_;  // guarded by state_mu_
};

}  // namespace tessarine::shell

#endif  // TESSARINE_APP_SHELL_HANDLE_H_
