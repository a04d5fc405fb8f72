#include "app/main/setup.h"

#include "capture/notify/notify.h"

namespace tessarine::app_main {

std::expected<Running, std::string> setup_hook(
    const std::shared_ptr<shell::GtkHandle>& handle, Core& core,
    const std::filesystem::path& tray_image_dir, std::function<void()> quit) {
  // A menu-bar program has no dock icon on this desktop: the window is not
  // shown at start and the tray is the program's face.
  if (auto made = core.create_state(); !made) {
    return std::unexpected(made.error());
  }
  Core* c = &core;
  std::weak_ptr<shell::GtkHandle> weak = handle;
  auto tray = shell::Tray::create(
      tray_image_dir, [c, weak, quit](std::string_view id) {
        if (id == "toggle") {
          c->toggle_recording();
        } else if (id == "open") {
          if (auto h = weak.lock()) h->show_main();
        } else if (id == "quit") {
          quit();
        }
      });
  if (!tray) return std::unexpected(tray.error());
  handle->set_tray_icon(tray->get());
  handle->register_tray_items(tray->get());
  core.start_workers();
  notify::on_click([handle] { handle->show_main(); });
  return Running{std::move(*tray)};
}

}  // namespace tessarine::app_main
