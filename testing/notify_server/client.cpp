/*
 * Drives the test notification server over the session bus with blocking GLib calls. The public
 * functions go through call(), which turns a GError into an error string or returns a reply the
 * caller must unref; call_void() does that for methods whose reply carries nothing of interest.
 */
#include "testing/notify_server/client.h"

#include <gio/gio.h>

namespace tessarine::testing::notify_server {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "ru.kvartsel.tessarine.TestNotifications";

// Calls a method of the test interface; `params` is consumed.
std::expected<GVariant*, std::string> call(const char* method,
                                           GVariant* params) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error->message;
    g_error_free(error);
    // A new GVariant has a floating reference that the D-Bus call would have taken over; here no
    // call is made, so it is sunk and released.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return std::unexpected(why);
  }
  // Blocks the calling thread for up to 5000 ms; a timeout comes back as an error like any other.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kName, kPath, kIface, method, params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string why = error->message;
    g_error_free(error);
    return std::unexpected(why);
  }
  return reply;
}

std::expected<void, std::string> call_void(const char* method,
                                           GVariant* params) {
  auto reply = call(method, params);
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

}  // namespace

std::expected<json::Json, std::string> list() {
  auto reply = call("List", nullptr);
  if (!reply) return std::unexpected(reply.error());
  const char* text = nullptr;
  g_variant_get(*reply, "(&s)", &text);
  // "&s" lends a pointer into the reply, so the text is parsed before the reply is released.
  auto parsed = json::parse(text ? text : "");
  g_variant_unref(*reply);
  return parsed;
}

std::expected<void, std::string> clear() { return call_void("Clear", nullptr); }

std::expected<void, std::string> invoke(uint32_t id,
                                        const std::string& action) {
  return call_void("Invoke", g_variant_new("(us)", id, action.c_str()));
}

std::expected<void, std::string> set_silent(bool silent) {
  return call_void("SetSilent", g_variant_new("(b)", silent ? TRUE : FALSE));
}

}  // namespace tessarine::testing::notify_server
