#include "app/shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "app/context/assets.h"
#include "app/state/tray.h"
#include "core/util/log.h"
#include "core/util/replace_file.h"

namespace tessarine::shell {
namespace {

// The indicator's id; the library names the item's object path after it.
constexpr char kIndicatorId[] = "tessarine";

constexpr state::TrayImage kImages[] = {state::TrayImage::kIdle,
                                        state::TrayImage::kRecording,
                                        state::TrayImage::kRecordingDark};

// Writes one tray image. The images are written anew at every start, so the
// system's write-back is enough.
std::expected<void, std::string> write_image(
    const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  auto written = util::replace_file(
      path,
      std::string_view(reinterpret_cast<const char*>(bytes.data()),
                       bytes.size()),
      util::Durability::kCached, 0600);
  if (!written) return std::unexpected(path.string() + ": " + written.error());
  return {};
}

}  // namespace

std::string tray_icon_name(state::TrayImage image) {
  switch (image) {
    case state::TrayImage::kRecording:
      return "tessarine-tray-recording";
    case state::TrayImage::kRecordingDark:
      return "tessarine-tray-recording-dark";
    case state::TrayImage::kIdle:
      break;
  }
  return "tessarine-tray-idle";
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(
    const std::filesystem::path& image_dir, MenuHandler on_menu) {
  std::error_code ec;
  std::filesystem::create_directories(image_dir, ec);
  if (ec) return std::unexpected(image_dir.string() + ": " + ec.message());
  ::chmod(image_dir.c_str(), 0700);
  for (state::TrayImage image : kImages) {
    auto written = write_image(image_dir / (tray_icon_name(image) + ".png"),
                               context::tray_image(image));
    if (!written) return std::unexpected(written.error());
  }

  std::unique_ptr<Tray> tray(new Tray());
  tray->on_menu_ = std::move(on_menu);
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  struct Item {
    const char* id;
    const char* text;
  };
  for (const Item& it : {Item{"toggle", "Начать запись"},
                         Item{"open", "Открыть окно"},
                         Item{"quit", "Закрыть"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(it.text);
    g_object_set_data_full(G_OBJECT(item), "tessarine-id", g_strdup(it.id),
                           g_free);
    g_signal_connect(item, "activate", G_CALLBACK(&Tray::on_activate),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
    if (std::strcmp(it.id, "toggle") == 0) tray->toggle_ = item;
  }
  gtk_widget_show_all(tray->menu_);

  // The process's session bus connection, made before the indicator: the
  // library asks for it and watches the watcher's name at once, and it
  // registers nothing when the name's owner is reported before its own
  // connection arrives. With the connection already made, its request ends
  // at once instead of waiting behind the connecting one, which closes most
  // of that window; the registration check mends the rest.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log::warn("tray", "no session bus, the tray item is not checked: {}",
              error->message);
    g_error_free(error);
  }

  std::string dir = image_dir.string();
  // With no status notifier watcher the library falls back to a status icon
  // and looks for the image folder in the default icon theme's search path
  // with a loop that reads past the path's end unless it finds the folder
  // there; so the folder is put there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  tray->indicator_ = app_indicator_new_with_path(
      kIndicatorId, tray_icon_name(state::TrayImage::kIdle).c_str(),
      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (tray->indicator_ == nullptr) {
    if (bus != nullptr) g_object_unref(bus);
    return std::unexpected("the tray icon cannot be created");
  }
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  (void)tray->set_tooltip(state::kTrayTooltipIdle);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(tray->indicator_, "connection-changed",
                   G_CALLBACK(&Tray::on_connection_changed), tray.get());
  if (bus != nullptr) {
    tray->registration_ = std::make_unique<TrayRegistration>(
        bus, tray_item_path(kIndicatorId), TrayRegistration::Options{});
    g_object_unref(bus);
  }
  return tray;
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
  }
  registration_.reset();
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
}

void Tray::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const char* id =
      static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tessarine-id"));
  if (id != nullptr && tray->on_menu_) tray->on_menu_(id);
}

void Tray::on_connection_changed(AppIndicator* /*indicator*/,
                                 gboolean connected, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  if (connected && tray->registration_) {
    tray->registration_->indicator_connected();
  }
}

std::expected<void, std::string> Tray::set_image(state::TrayImage image) {
  image_ = image;
  app_indicator_set_icon_full(indicator_, tray_icon_name(image).c_str(),
                              tooltip_.c_str());
  return {};
}

std::expected<void, std::string> Tray::set_template(bool is_template) {
  template_ = is_template;
  return {};
}

std::expected<void, std::string> Tray::set_tooltip(std::string_view text) {
  tooltip_ = std::string(text);
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_icon_full(indicator_, tray_icon_name(image_).c_str(),
                              tooltip_.c_str());
  return {};
}

std::expected<void, std::string> Tray::set_toggle_text(std::string_view text) {
  std::string label(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_), label.c_str());
  return {};
}

}  // namespace tessarine::shell
