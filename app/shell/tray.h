// The tray icon "main" over Ayatana AppIndicator (a StatusNotifierItem with a
// dbusmenu menu; hosts without one get the XEmbed fallback) and its menu
// "toggle" / "open" / "quit".
//
// The indicator names its image by a file, so the three tray images are
// written once into a folder of their own (icon theme path) and named
// there. The mapping of the icon's attributes onto the indicator:
// - image: the icon name of that image's file;
// - tooltip: the indicator's title (hosts show it as the item's tooltip)
//   and the image's accessible description;
// - template flag: the indicator has no template (recoloured) images; the
//   flag is kept and read back, and the idle image is drawn as a plain
//   monochrome glyph.
//
// The item's registration with the desktop's StatusNotifierWatcher is
// checked after start and whenever a watcher appears, and made again when the
// library lost it (tray_registration.h).
//
// Thread-safety: main thread only.
#ifndef TESSARINE_APP_SHELL_TRAY_H_
#define TESSARINE_APP_SHELL_TRAY_H_

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/tray_registration.h"
#include "app/state/app_handle.h"

typedef struct _AppIndicator AppIndicator;

namespace tessarine::shell {

// The icon name of a tray image in the folder written by Tray::create.
std::string tray_icon_name(state::TrayImage image);

class Tray : public state::TrayIcon, public state::TrayItems {
 public:
  // Called with the chosen item's id ("toggle", "open", "quit").
  using MenuHandler = std::function<void(std::string_view id)>;

  // Writes the three images into `image_dir` (created 0700), builds the menu
  // and the indicator with the idle image, the template flag on and the
  // tooltip, and shows it; then starts the registration check on the session
  // bus (none, with a warning logged, when there is no session bus). Error
  // text when the images cannot be written or the indicator cannot be made.
  static std::expected<std::unique_ptr<Tray>, std::string> create(
      const std::filesystem::path& image_dir, MenuHandler on_menu);
  ~Tray() override;

  std::expected<void, std::string> set_image(state::TrayImage image) override;
  std::expected<void, std::string> set_template(bool is_template) override;
  std::expected<void, std::string> set_tooltip(std::string_view text) override;
  std::expected<void, std::string> set_toggle_text(
      std::string_view text) override;

  state::TrayImage image() const { return image_; }
  bool is_template() const { return template_; }
  const std::string& tooltip() const { return tooltip_; }

 private:
  Tray() = default;
  static void on_activate(GtkMenuItem* item, gpointer self);
  static void on_connection_changed(AppIndicator* indicator, gboolean connected,
                                    gpointer self);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* toggle_ = nullptr;
  MenuHandler on_menu_;
  state::TrayImage image_ = state::TrayImage::kIdle;
  bool template_ = true;
  std::string tooltip_;
  std::unique_ptr<TrayRegistration> registration_;  // none without a bus
};

}  // namespace tessarine::shell

#endif  // TESSARINE_APP_SHELL_TRAY_H_
