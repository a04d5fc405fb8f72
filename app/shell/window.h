// The window "main": a GTK window holding a WebKitGTK view of the page.
//
// - Created hidden, 520 x 720, resizable, titled and iconed from the
//   compiled-in configuration; a close request only hides it.
// - The page comes from the asset table through the "tessarine" URI scheme;
//   the view may show nothing else: navigations to other origins, new
//   windows and dropped files are refused.
// - The page's local storage persists under <data dir>/webkit.
// - The bridge script runs at document start in the top frame; calls arrive
//   through the script message handler "tessarine" (with a reply), pass the
//   permission check (window "main", the page's current address on the
//   app's origin) and go to the call handler; events go back through
//   window.__TESSARINE__.__emit.
//
// Thread-safety: main thread only.
#ifndef TESSARINE_APP_SHELL_WINDOW_H_
#define TESSARINE_APP_SHELL_WINDOW_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/commands/commands.h"
#include "app/context/assets.h"
#include "app/context/config.h"
#include "app/shell/handle.h"

namespace tessarine::shell {

class Window : public MainWindow {
 public:
  // Handles one admitted call: a command of the table, or "event:listen" /
  // "event:unlisten".
  using CallHandler = std::function<void(std::string_view operation,
                                         const json::Json& args,
                                         commands::Reply reply)>;

  // Builds the hidden window and starts loading the page. `data_dir` holds
  // the web view's storage. Error text when the storage folder cannot be
  // made.
  // The page comes from `assets`, starting at `start_url`.
  static std::expected<std::unique_ptr<Window>, std::string> create(
      const context::WindowConfig& config, context::AssetTable assets,
      std::string_view start_url, const std::filesystem::path& data_dir,
      CallHandler on_call);
  ~Window() override;

  void show_and_focus() override;
  void emit(std::string_view event, std::string_view payload_json) override;

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  Window() = default;
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view,
                                   WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view,
                              WebKitNavigationAction* action, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  CallHandler on_call_;
  context::AssetTable assets_;
  std::string label_;
};

}  // namespace tessarine::shell

#endif  // TESSARINE_APP_SHELL_WINDOW_H_
