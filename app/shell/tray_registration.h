// Makes sure that the tray item of this process is registered with the
// desktop's StatusNotifierWatcher (org.kde.StatusNotifierWatcher on the
// session bus), the host that shows it in the panel.
//
// The indicator library registers its item by itself, but it can lose that
// registration at start: it watches the watcher's name and asks for its own
// bus connection at the same time, and when the name's owner is reported
// before the connection has arrived it tries to reach the watcher without a
// connection (GLib-GIO-CRITICAL "g_dbus_proxy_new: assertion
// 'G_IS_DBUS_CONNECTION (connection)' failed") and never registers the item,
// although the item's object is exported on the bus. Under load this happens
// in a few launches out of a hundred.
//
// So the registration is checked, without polling:
// - once after start: when the indicator reports the watcher's answer, or at
//   the latest `deadline` after start, the watcher's
//   RegisteredStatusNotifierItems is read; when the item is not among them,
//   RegisterStatusNotifierItem is called for the item's path on the same
//   connection and the list is read again, at most `attempts` times, each
//   step logged;
// - again whenever a watcher takes the name on the bus (one that starts after
//   the program, or a restarted one): the library registers with it by
//   itself, and the same check follows.
// Nothing runs in between: one one-shot timer while a check is due, and the
// subscription to the watcher name's owner changes.
//
// Thread-safety: main thread only (the GLib default main context); made and
// destroyed there.
#ifndef TESSARINE_APP_SHELL_TRAY_REGISTRATION_H_
#define TESSARINE_APP_SHELL_TRAY_REGISTRATION_H_

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::shell {

// The object path under which the indicator library exports the item with
// the indicator id `id` (every character but an ASCII letter or digit is
// written as '_').
std::string tray_item_path(std::string_view id);

// Whether the watcher's list `registered` holds the item at `path` of the
// connection with the unique name `unique_name`: an entry is either
// "<unique name><path>" or, for a watcher that keeps only the bus name, the
// unique name alone.
bool tray_item_listed(const std::vector<std::string>& registered,
                      std::string_view unique_name, std::string_view path);

class TrayRegistration {
 public:
  struct Options {
    // How long after start (or after a watcher appeared, or after a failed
    // registration call) the check waits for the indicator's report.
    std::chrono::milliseconds deadline{2000};
    // How many times the item is registered again before giving up.
    int attempts = 3;
  };

  // `bus` is the session bus connection that the indicator exports its item
  // on (a reference is taken); `item_path` that item's object path. Subscribes
  // to the watcher name's owner changes and arms the first check.
  TrayRegistration(GDBusConnection* bus, std::string item_path,
                   Options options);
  // Unsubscribes, removes a pending timer and cancels the calls under way.
  ~TrayRegistration();
  TrayRegistration(const TrayRegistration&) = delete;
  TrayRegistration& operator=(const TrayRegistration&) = delete;

  // The indicator's report that the watcher answered its registration: a
  // check that is due runs now instead of at its deadline.
  void indicator_connected();

 private:
  enum class Phase { kIdle, kDue, kChecking, kRegistering };

  void arm();
  void disarm();
  void check();
  void on_list(GVariant* reply, GError* error);
  void register_again();
  void on_registered(GError* error);
  void on_owner_changed(std::string_view new_owner);

  static gboolean on_deadline(gpointer self);
  static void on_list_reply(GObject* source, GAsyncResult* result,
                            gpointer self);
  static void on_register_reply(GObject* source, GAsyncResult* result,
                                gpointer self);
  static void on_name_owner_changed(GDBusConnection* connection,
                                    const gchar* sender, const gchar* path,
                                    const gchar* interface, const gchar* signal,
                                    GVariant* parameters, gpointer self);

  GDBusConnection* bus_;
  std::string item_path_;
  Options options_;
  GCancellable* cancellable_;
  guint subscription_ = 0;
  guint timer_ = 0;
  Phase phase_ = Phase::kIdle;
  int attempt_ = 0;
  bool told_no_watcher_ = false;
  // What the due check follows, for the log: "after start", ...
  std::string_view reason_;
  std::chrono::steady_clock::time_point armed_at_;
};

}  // namespace tessarine::shell

#endif  // TESSARINE_APP_SHELL_TRAY_REGISTRATION_H_
