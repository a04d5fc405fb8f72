/*
 * Gives other threads one object through which to reach the window and the main loop. Emits,
 * posted tasks and shows from other threads all go through one MainQueue, so what one thread sends
 * runs in the order it was sent. The application state is guarded by its own mutex and does not
 * pass through the queue.
 */
#include "app/shell/handle.h"

#include <utility>

#include "app/context/config.h"

namespace tessarine::shell {

GtkHandle::GtkHandle(std::expected<std::filesystem::path, std::string> data_dir,
                     GMainContext* context)
    : data_dir_(std::move(data_dir)),
      queue_(context),
      main_thread_(std::this_thread::get_id()) {}

std::expected<std::filesystem::path, std::string> GtkHandle::data_dir() const {
  return data_dir_;
}

void GtkHandle::emit_state_changed() {
  // Posted, so it never blocks on the page and takes no lock of the caller's;
  // refused quietly once the main loop has ended.
  (void)queue_.post([this] {
    // The pointer is read when the task runs, so a window set after the emit was posted still gets
    // the event.
    if (window_ != nullptr) window_->emit("state-changed", "null");
  });
}

std::expected<void, std::string> GtkHandle::post_main(
    std::function<void()> task) {
  return queue_.post(std::move(task));
}

state::TrayIcon* GtkHandle::tray_icon(std::string_view id) {
  return id == context::kTrayId ? tray_icon_ : nullptr;
}

state::TrayItems* GtkHandle::tray_items() { return tray_items_; }

std::shared_ptr<state::AppState> GtkHandle::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void GtkHandle::register_state(std::shared_ptr<state::AppState> state) {
  std::lock_guard lock(state_mu_);
  // The first state stays. Registering null leaves the slot empty, so a later state is still
  // accepted.
  if (!state_) state_ = std::move(state);
}

void GtkHandle::set_window(MainWindow* window) { window_ = window; }

void GtkHandle::set_tray_icon(state::TrayIcon* icon) { tray_icon_ = icon; }

void GtkHandle::register_tray_items(state::TrayItems* items) {
  if (tray_items_ == nullptr) tray_items_ = items;
}

void GtkHandle::show_main() {
  // On the main thread this acts at once and so overtakes tasks still waiting in the queue.
  if (on_main_thread()) {
    if (window_ != nullptr) window_->show_and_focus();
    return;
  }
  (void)queue_.post([this] {
    if (window_ != nullptr) window_->show_and_focus();
  });
}

void GtkHandle::end_main_loop() { queue_.close(); }

bool GtkHandle::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

}  // namespace tessarine::shell
