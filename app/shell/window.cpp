/*
 * Joins one GTK window to one WebKit view and stands between the page and the rest of the program.
 * `create` hands the Window's own address to the scheme handler and to the signal callbacks, and
 * starts the load last, so the first request finds them in place. A call from the page is parsed
 * and checked in `on_message`, then goes to `on_call_` with a reply that may be answered later, on
 * the main thread. Events go the other way through `emit`, as a script run in the view. The
 * callbacks read `assets_`, `label_` and `on_call_` through that raw address.
 */
#include "app/shell/window.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "app/context/assets.h"
#include "app/context/config.h"
#include "app/context/permissions.h"
#include "core/util/log.h"

namespace tessarine::shell {
namespace {

std::string to_string(std::string_view s) { return std::string(s); }

// How often the web process checks its memory footprint, in seconds.
constexpr double kMemoryPollSeconds = 300;

// Decodes the compiled-in PNG. The caller owns the returned reference; null means that it could
// not be decoded, and `create` then leaves the window without an icon.
GdkPixbuf* window_icon() {
  auto png = context::window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out, so it needs a reference of its own to survive the
    // loader's release below.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Answers one bridge call in the page. Main thread: the reply object of the
// web view is not touched from other threads (a reply dropped on another
// thread after the main loop ended is leaked with the process).
commands::Reply make_reply(std::string operation, WebKitScriptMessageReply* reply,
                           JSCContext* js) {
  // Both objects are only lent to `on_message`, while the answer may come long after it has
  // returned. The references taken here are given back at the end of the callback, so one run on
  // the main thread balances them.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  std::thread::id main = std::this_thread::get_id();
  return commands::Reply(
      std::move(operation), [reply, js, main](commands::Result result) {
        if (std::this_thread::get_id() != main) return;
        if (result) {
          // The result crosses as JSON text inside a JavaScript string: an object {"a":1} arrives
          // as a string of seven characters, which the receiver has to parse.
          std::string text = json::dump(*result);
          JSCValue* v = jsc_value_new_string(js, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          // An error message rejects the promise that the page got for its call, where a value
          // resolves it.
          webkit_script_message_reply_return_error_message(
              reply, result.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
}

}  // namespace

std::expected<std::unique_ptr<Window>, std::string> Window::create(
    const context::WindowConfig& cfg, context::AssetTable assets,
    std::string_view start_url, const std::filesystem::path& data_dir,
    CallHandler on_call) {
  std::filesystem::path storage = data_dir / "webkit";
  // With an error code the call reports failure as a value instead of throwing. A folder left by
  // an earlier run is no error, and a failure returns before any GTK or WebKit object exists.
  std::error_code ec;
  std::filesystem::create_directories(storage, ec);
  if (ec) return std::unexpected(storage.string() + ": " + ec.message());
  ::chmod(storage.c_str(), 0700);

  // The object lives on the heap from the start, so the address given to the callbacks below stays
  // valid when the pointer is moved out to the caller. The constructor is private, which rules out
  // make_unique.
  std::unique_ptr<Window> w(new Window());
  w->on_call_ = std::move(on_call);
  w->assets_ = assets;
  w->label_ = std::string(cfg.label);

  std::string base = (storage / "data").string();
  std::string cache = (storage / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory",
      cache.c_str(), nullptr);
  // The web process measures its own memory to release caches under
  // pressure, by default every 30 s; each measurement reads and parses
  // /proc/self/smaps, which alone is about a third of what the hidden page
  // costs while idle. The page is one small form, far below the thresholds:
  // once every five minutes is enough.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  // The data manager and the memory settings can only be given at construction. The context keeps
  // its own hold on both, so the local ones are released right after.
  w->web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  std::string scheme(context::kScheme);
  webkit_web_context_register_uri_scheme(w->web_context_, scheme.c_str(),
                                         &Window::on_scheme_request, w.get(),
                                         nullptr);
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(w->web_context_);
  // A secure scheme lets the page count as a secure context, which some web APIs require; the CORS
  // registration below lets requests to the scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              scheme.c_str());

  w->content_ = webkit_user_content_manager_new();
  std::string bridge(context::bridge_script());
  // Injection at document start puts the bridge in place before the page's own scripts run. The
  // two null lists mean no filter by address, so the check of the page's address is left to
  // `on_message`.
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      w->content_, "tessarine", nullptr);
  // The detail after "::" has to equal the handler name registered above, or no call from the page
  // would reach `on_message`.
  g_signal_connect(w->content_, "script-message-with-reply-received::tessarine",
                   G_CALLBACK(&Window::on_message), w.get());

  // The context and the content manager are fixed when a view is constructed, which is why both
  // are prepared first.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", w->web_context_,
      "user-content-manager", w->content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is one small form: painting it directly costs a fraction of
  // what the compositor's layers cost for each change (the 1 s clock and
  // the live dot), most of all where GL is rendered in software.
  webkit_settings_set_hardware_acceleration_policy(
      settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view_, "decide-policy",
                   G_CALLBACK(&Window::on_decide_policy), w.get());
  g_signal_connect(w->view_, "create", G_CALLBACK(&Window::on_create), w.get());
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast.
  g_signal_connect(w->view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) log::info("shell", "page loaded");
                   }),
                   nullptr);
  // Dropped files are not taken: the view is no drop target.
  gtk_drag_dest_unset(GTK_WIDGET(w->view_));

  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A reference of our own keeps the pointer valid until the destructor, even if GTK drops its own
  // earlier.
  g_object_ref_sink(w->window_);
  std::string title(cfg.title);
  gtk_window_set_title(GTK_WINDOW(w->window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window_), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(w->window_), cfg.resizable);
  gtk_window_set_role(GTK_WINDOW(w->window_), "main");
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(w->window_), icon);
    g_object_unref(icon);
  }
  // The handler hides the window and returns TRUE, which stops GTK's default response of
  // destroying it; the page keeps running and can be shown again.
  g_signal_connect(w->window_, "delete-event",
                   G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  // The container takes over the view's floating reference, so `view_` is a borrowed pointer that
  // is valid as long as the window holds the view.
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
  gtk_widget_show(GTK_WIDGET(w->view_));
  // Realizing creates the native window without putting it on the screen.
  gtk_widget_realize(w->window_);

  std::string url(start_url);
  webkit_web_view_load_uri(w->view_, url.c_str());
  return w;
}

// The window goes first and takes the view with it; only then are the content manager and the
// context that the view used released. The null checks cover an object whose setup did not get
// that far.
Window::~Window() {
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  if (content_ != nullptr) g_object_unref(content_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

void Window::show_and_focus() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// The event name is dumped as JSON to get its quotes and escapes, but the payload is pasted in
// unchanged and must already be valid JSON. For "state-changed" and null the call ends in
// __emit("state-changed",null). The leading && makes it do nothing where the bridge object is
// absent.
void Window::emit(std::string_view event, std::string_view payload_json) {
  std::string script =
      "window.__TESSARINE__&&window.__TESSARINE__.__emit(" +
      json::dump(json::Json(to_string(event))) + "," +
      std::string(payload_json) + ")";
  // The length -1 means that the text is null-terminated. With no callback given, the script's
  // result and errors are dropped.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Expects a string holding an object such as {"command":"x","args":{}}. Returning TRUE tells
// WebKit that the message is taken care of, even when the answer is still to come.
gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  JSCContext* js = jsc_value_get_context(value);
  // "?" marks a call that could not be read: not a string, not JSON, not an object, or without a
  // text "command". A command literally named "?" ends the same way.
  std::string operation = "?";
  json::Json args = json::Json::object();
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = json::parse(text != nullptr ? text : "");
    g_free(text);
    if (parsed && parsed->is_object() && parsed->contains("command") &&
        (*parsed)["command"].is_string()) {
      operation = (*parsed)["command"].get<std::string>();
      // Without "args" the handler gets an empty object. When present, the value is passed on
      // whatever its JSON type, so handlers must check its shape.
      if (parsed->contains("args")) args = (*parsed)["args"];
    }
  }
  commands::Reply answer = make_reply(operation, reply, js);
  if (operation == "?") {
    answer(std::unexpected("malformed call"));
    return TRUE;
  }
  // Checked when the call is made: the page now in the view must be the
  // app's own, in the window "main".
  const char* uri = webkit_web_view_get_uri(self->view_);
  std::string url = uri != nullptr ? uri : "";
  // "family:name" is a shell operation; anything else names a command.
  bool is_app_command = commands::is_app_command(operation);
  // A view without an address is checked with an empty one. A refusal is both logged and sent to
  // the page, and the call handler does not run.
  auto admitted = context::check(
      {self->label_, url}, operation, is_app_command);
  if (!admitted) {
    log::warn("shell", "{}", admitted.error());
    answer(std::unexpected(admitted.error()));
    return TRUE;
  }
  self->on_call_(operation, args, answer);
  return TRUE;
}

// TRUE means that the decision was made here; FALSE leaves it to WebKit's default, as for response
// decisions and for navigations that stay local.
gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view target = uri != nullptr ? uri : "";
    // about:blank is let through besides the app's own addresses; a missing address is tested as
    // empty text.
    if (!context::is_local(target) && target != "about:blank") {
      log::warn("shell", "navigation to another origin refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows
}

// Answers each request for the app's scheme from the asset table. Every path finishes the request
// exactly once, with an error or a response.
void Window::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !context::is_local(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "not the application's origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = context::serve(self->assets_, path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                        "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes point into this string without copying it, and the stream may be read after this
  // function returns. The string therefore lives on the heap, and the free function deletes it
  // when the last reference to the bytes goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response,
                                              served->content_type.c_str());
  // The request, the stream and the response hold what they still need, so the local references
  // can be dropped at once.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace tessarine::shell
