/*
 * Checks with asynchronous D-Bus calls on the GLib main loop that the watcher lists this process's
 * tray item, and registers it again if not. Control goes round a loop: arm sets a timer, check
 * asks for the list, on_list decides, register_again calls the watcher, and on_registered goes
 * back to check, or to arm after a failure. phase_ says where the loop stands and attempt_ bounds
 * its rounds. A change of the watcher's owner breaks the loop off through disarm and, when there
 * is a new owner, starts it afresh.
 */
#include "app/shell/tray_registration.h"

#include "core/util/log.h"

namespace tessarine::shell {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemPathPrefix[] = "/org/ayatana/NotificationItem/";
// A watcher that does not answer a call within this time is taken as gone.
constexpr int kCallTimeoutMs = 5000;

bool no_watcher(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

// Example: "my-app.1" gives "/org/ayatana/NotificationItem/my_app_1". A letter outside ASCII gives
// one '_' for each of its UTF-8 bytes.
std::string tray_item_path(std::string_view id) {
  std::string path = kItemPathPrefix;
  for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
  return path;
}

bool tray_item_listed(const std::vector<std::string>& registered,
                      std::string_view unique_name, std::string_view path) {
  for (const std::string& entry : registered) {
    std::string_view e(entry);
    if (e == unique_name) return true;
    // The length check leaves no room between name and path: for ":1.4", an entry of ":1.42" and
    // the path has the right start and end but is one character too long, as it belongs to another
    // connection.
    if (e.size() == unique_name.size() + path.size() &&
        e.starts_with(unique_name) && e.ends_with(path)) {
      return true;
    }
  }
  return false;
}

TrayRegistration::TrayRegistration(GDBusConnection* bus, std::string item_path,
                                   Options options)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      item_path_(std::move(item_path)),
      options_(options),
      cancellable_(g_cancellable_new()) {
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      &TrayRegistration::on_name_owner_changed, this, nullptr);
  reason_ = "after start";
  arm();
}

// disarm comes first: replies can arrive after this object is gone, and only their cancelled state
// keeps the callbacks from using it.
TrayRegistration::~TrayRegistration() {
  disarm();
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(cancellable_);
  g_object_unref(bus_);
}

// Ignored outside kDue, so that a report during a check or registration does not start a second
// chain of calls beside it.
void TrayRegistration::indicator_connected() {
  if (phase_ != Phase::kDue) return;
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  check();
}

void TrayRegistration::arm() {
  if (timer_ != 0) g_source_remove(timer_);
  phase_ = Phase::kDue;
  armed_at_ = std::chrono::steady_clock::now();
  timer_ = g_timeout_add(static_cast<guint>(options_.deadline.count()),
                         &TrayRegistration::on_deadline, this);
}

void TrayRegistration::disarm() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  // Replies still under way come back cancelled and touch nothing.
  g_cancellable_cancel(cancellable_);
  // A cancelled object stays cancelled, so later calls need a new one.
  g_object_unref(cancellable_);
  cancellable_ = g_cancellable_new();
  phase_ = Phase::kIdle;
}

gboolean TrayRegistration::on_deadline(gpointer self) {
  auto* r = static_cast<TrayRegistration*>(self);
  // The source ends with this call; a kept id would later be removed a second time.
  r->timer_ = 0;
  r->check();
  return G_SOURCE_REMOVE;
}

void TrayRegistration::check() {
  phase_ = Phase::kChecking;
  // Without auto-start the question does not launch a watcher; its absence comes back as an error
  // that no_watcher recognises.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
      "Get",
      g_variant_new("(ss)", kWatcherInterface, "RegisteredStatusNotifierItems"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs,
      cancellable_, &TrayRegistration::on_list_reply, this);
}

void TrayRegistration::on_list_reply(GObject* source, GAsyncResult* result,
                                     gpointer self) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // `self` may be gone
    return;
  }
  static_cast<TrayRegistration*>(self)->on_list(reply, error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
}

void TrayRegistration::on_list(GVariant* reply, GError* error) {
  // Set before the outcome is known: after an error, a listed item or the last attempt nothing
  // more is called, and the object rests until the watcher's name changes owner.
  phase_ = Phase::kIdle;
  if (error != nullptr) {
    if (no_watcher(error)) {
      if (!told_no_watcher_) {
        log::info("tray",
                  "no StatusNotifierWatcher on the session bus: the tray item "
                  "is registered when one starts");
      }
      told_no_watcher_ = true;
    } else {
      log::warn("tray", "the StatusNotifierWatcher did not list its items: {}",
                error->message);
    }
    return;
  }
  std::vector<std::string> registered;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A value of another type leaves the list empty, and the item then counts as not registered.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize n = 0;
    // The array is ours to free, but the strings belong to `value`, so they are copied before it
    // is released.
    const gchar** items = g_variant_get_strv(value, &n);
    registered.assign(items, items + n);
    g_free(items);
  }
  g_variant_unref(value);

  const char* unique = g_dbus_connection_get_unique_name(bus_);
  if (unique != nullptr && tray_item_listed(registered, unique, item_path_)) {
    if (attempt_ == 0) {
      log::info("tray",
                "tray item {}{} registered with the StatusNotifierWatcher",
                unique, item_path_);
    } else {
      log::info("tray",
                "tray item {}{} registered with the StatusNotifierWatcher "
                "after registering it again ({} of {} attempts)",
                unique, item_path_, attempt_, options_.attempts);
    }
    attempt_ = 0;
    return;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - armed_at_);
  // With 3 attempts and no success the list is read four times: attempt_ is 0, 1 and 2 at the
  // reads that lead to a registration, and 3 at the one that gives up.
  if (attempt_ >= options_.attempts) {
    log::error("tray",
               "the tray item is still not registered with the "
               "StatusNotifierWatcher after {} attempts; a second launch "
               "shows the window",
               attempt_);
    return;
  }
  ++attempt_;
  log::warn("tray",
            "the tray item {}{} is not registered with the "
            "StatusNotifierWatcher {} ms {}: registering it again (attempt {} "
            "of {})",
            unique != nullptr ? unique : "", item_path_, waited.count(),
            reason_, attempt_, options_.attempts);
  register_again();
}

// Only the path is sent, so the watcher has to take the connection from the call's sender: `bus_`
// must be the one that exports the item.
void TrayRegistration::register_again() {
  phase_ = Phase::kRegistering;
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherInterface,
      "RegisterStatusNotifierItem", g_variant_new("(s)", item_path_.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_,
      &TrayRegistration::on_register_reply, this);
}

void TrayRegistration::on_register_reply(GObject* source, GAsyncResult* result,
                                         gpointer self) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // `self` may be gone
    return;
  }
  static_cast<TrayRegistration*>(self)->on_registered(error);
  if (error != nullptr) g_error_free(error);
}

// A successful reply is not taken as proof: the list is read again at once. A failed call waits
// for the deadline or the indicator's report and keeps attempt_, so failures use up the attempts
// too.
void TrayRegistration::on_registered(GError* error) {
  if (error == nullptr) {
    check();
    return;
  }
  log::warn("tray", "registering the tray item again failed: {}",
            error->message);
  reason_ = "after a failed registration";
  arm();
}

void TrayRegistration::on_name_owner_changed(
    GDBusConnection* /*connection*/, const gchar* /*sender*/,
    const gchar* /*path*/, const gchar* /*interface*/, const gchar* /*signal*/,
    GVariant* parameters, gpointer self) {
  // Borrowed from `parameters` and valid only during this call.
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  static_cast<TrayRegistration*>(self)->on_owner_changed(new_owner);
}

void TrayRegistration::on_owner_changed(std::string_view new_owner) {
  // A late reply of the former owner says nothing about the new one, so it is dropped, and the
  // count restarts to give the new one all its attempts.
  disarm();
  attempt_ = 0;
  if (new_owner.empty()) {
    log::info("tray", "the StatusNotifierWatcher left the session bus");
    return;
  }
  // The indicator registers with the new watcher by itself; this checks it.
  log::info("tray", "a StatusNotifierWatcher ({}) took the session bus name",
            new_owner);
  told_no_watcher_ = false;
  reason_ = "after the watcher appeared";
  arm();
}

}  // namespace tessarine::shell
