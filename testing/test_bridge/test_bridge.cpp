// The test bridge: the page and the real command table in an ordinary
// browser, for the page's end-to-end tests. Built only with the tests.
//
// A loopback HTTP server (127.0.0.1 only, port 0 unless --port is given)
// serves the asset table exactly as the window's scheme does, with the
// bridge script (window.__TESSARINE__, WebSocket transport) injected at the
// top of "/index.html"'s head, before the page's own script. The page's
// invoke/listen calls travel over a WebSocket at "/__bridge" to the real
// command table over a real application state whose folders live in
// temporary XDG folders, and "state-changed" travels back the same way.
// The desktop's opener, clipboard and save dialog are recording stand-ins.
//
// The state runs the program's services (app_main::start_services): the
// uploader, which delivers to the address in the settings, and the models
// download when a model is missing. Recordings are transcribed by the real
// recognizer, which loads its models first in the build tree's model-check
// helper.
//
// Start:
//   build/test/testing/test_bridge/tessarine_test_bridge [--port N]
//       [--models DIR | --standin-models] [--home DIR] [--fake-erp]
//       [--exit-with-stdin]
// It prints one line, its address ("http://127.0.0.1:PORT/"), on standard
// output once it listens, and runs until it gets SIGTERM or SIGINT (with
// --exit-with-stdin also when its standard input reaches its end). --home names
// the folder under which the XDG folders are made (default: a new temporary
// folder, removed at the end); --models the models directory (default: an empty
// one, so the models read as missing); --standin-models the build tree's
// stand-in models, so recordings are transcribed. While a model is missing
// only the uploader starts: the download would go to the public release, and
// the page's own retry is what starts one then. --fake-erp starts the fake
// ERP server at once (see /__test/fake-erp).
//
// The fake ERP server runs in this process on 127.0.0.1 over https, with a
// certificate made when it starts and trusted by every HTTP client made
// afterwards. While it runs, the stand-in opener is also the user's browser
// for its authorization page: it follows the page's redirect to the sign-in's
// loopback callback, on a thread of its own, and records the callback's page.
//
// Test endpoints (JSON):
//   GET  /__test/records      {"opened": [...], "copied": [...],
//                              "save_dialogs": [...] (default names offered),
//                              "browsed": [...] (callback pages the stand-in
//                              browser got, in order)}
//   POST /__test/save-answer  {"path": "/x.txt"} | {"path": null} (cancel) |
//                             {"error": "text"}: the next save dialogs' answer
//   POST /__test/emit         emits "state-changed" as the core would
//   GET  /__test/paths        {"home", "data_dir", "models_dir"}
//   GET  /__test/fake-erp     {"base_url": "https://127.0.0.1:PORT" | null,
//                              "tool_calls": [{"name", "arguments"}, ...]
//                              (what its tool endpoint got, in order)}
//   POST /__test/fake-erp     starts the fake ERP server unless it runs;
//                             answers as GET, or 500 with the reason
//   POST /__test/transcription {"held": true | false}: while held, each
//                             transcription of a track waits (at most two
//                             minutes) before the recognizer starts it, so
//                             a test sees the recording being transcribed
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands/commands.h"
#include "app/context/assets.h"
#include "app/context/config.h"
#include "app/context/permissions.h"
#include "app/logging/logging.h"
#include "app/main/setup.h"
#include "app/recognizer/asr_recognizer.h"
#include "app/shell/handle.h"
#include "app/state/app_state.h"
#include "app/state/recovery.h"
#include "app/state/shutdown.h"
#include "app/state/uploader.h"
#include "core/http/testing_seam.h"
#include "core/util/log.h"
#include "core/util/workers.h"
#include "testing/erp_server/erp_server.h"
#include "testing/tls/tls.h"

namespace {

using namespace tessarine;
namespace fs = std::filesystem;

// What the stand-ins saw, and the save dialog's answer.
struct Records {
  std::mutex mu;
  json::Json opened = json::Json::array();
  json::Json copied = json::Json::array();
  json::Json save_dialogs = json::Json::array();
  json::Json save_answer = json::Json{{"path", nullptr}};
  // The fake ERP server's authorization address ("" while it is not
  // running), the callback pages the stand-in browser got, and its visits.
  std::string authorize_url;
  json::Json browsed = json::Json::array();
  std::vector<std::future<void>> browsers;
};

// Holds transcriptions while a test asks for it. Thread-safe.
class TranscriptionGate {
 public:
  void set_held(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  // Returns once the gate is open, or after `limit`.
  void pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return !held_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The real recognizer behind the gate.
class GatedRecognizer final : public recognizer::Recognizer {
 public:
  GatedRecognizer(std::shared_ptr<recognizer::Recognizer> inner,
                  std::shared_ptr<TranscriptionGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::expected<std::vector<recognizer::Segment>, std::string> transcribe_file(
      const fs::path& path, std::stop_token stop) override {
    gate_->pass(std::chrono::minutes(2));
    return inner_->transcribe_file(path, std::move(stop));
  }

 private:
  std::shared_ptr<recognizer::Recognizer> inner_;
  std::shared_ptr<TranscriptionGate> gate_;
};

class Server : public shell::MainWindow {
 public:
  std::string origin;  // "http://127.0.0.1:PORT"
  std::set<SoupWebsocketConnection*> sockets;
  commands::Table* table = nullptr;
  std::shared_ptr<Records> records;
  std::shared_ptr<shell::GtkHandle> handle;
  fs::path home, data_dir, models_dir;
  std::unique_ptr<tessarine::testing::FakeErpServer> erp;  // main thread only
  std::shared_ptr<TranscriptionGate> gate =
      std::make_shared<TranscriptionGate>();

  void show_and_focus() override {}
  void emit(std::string_view event, std::string_view payload) override {
    std::string text =
        "{\"event\":" + json::dump(json::Json(std::string(event))) +
        ",\"payload\":" + std::string(payload) + "}";
    for (SoupWebsocketConnection* ws : sockets) {
      if (soup_websocket_connection_get_state(ws) ==
          SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_send_text(ws, text.c_str());
      }
    }
  }
};

void respond(SoupServerMessage* msg, int status, const std::string& type,
             const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

std::string request_body(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

// Starts the fake ERP server over https unless it runs (main thread).
std::expected<void, std::string> start_fake_erp(Server& server) {
  namespace fake = tessarine::testing;
  if (server.erp) return {};
  try {
    fs::path dir = server.home / "fake-erp-tls";
    fs::create_directories(dir);
    fake::TlsFiles tls = fake::make_test_certificate(dir.string());
    auto erp = std::make_unique<fake::FakeErpServer>(tls);
    http::testing::set_trust_file(tls.cert_file);
    std::string authorize =
        erp->metadata().value("authorization_endpoint", std::string());
    if (authorize.empty()) return std::unexpected("no authorization address");
    server.erp = std::move(erp);
    std::lock_guard lock(server.records->mu);
    server.records->authorize_url = authorize;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the fake ERP server: ") + e.what());
  }
  return {};
}

json::Json fake_erp_json(const Server& server) {
  json::Json calls = json::Json::array();
  if (server.erp) {
    for (const auto& request : server.erp->requests_to("/mcp/desktop")) {
      auto call = json::parse(request.body);
      if (!call || !(*call)["params"].is_object()) continue;
      const json::Json& params = (*call)["params"];
      calls.push_back(
          json::Json{{"name", params.value("name", json::Json(nullptr))},
                     {"arguments", params.value("arguments", json::Json())}});
    }
  }
  return json::Json{{"base_url", server.erp ? json::Json(server.erp->base_url())
                                            : json::Json(nullptr)},
                    {"tool_calls", std::move(calls)}};
}

void on_http(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
             gpointer data) {
  auto* server = static_cast<Server*>(data);
  std::string method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  std::string path = g_uri_get_path(uri);
  if (path == "/__test/records" && method == "GET") {
    std::lock_guard lock(server->records->mu);
    json::Json out{{"opened", server->records->opened},
                   {"copied", server->records->copied},
                   {"save_dialogs", server->records->save_dialogs},
                   {"browsed", server->records->browsed}};
    respond(msg, 200, "application/json", json::dump(out));
    return;
  }
  if (path == "/__test/save-answer" && method == "POST") {
    auto parsed = json::parse(request_body(msg));
    if (!parsed || !parsed->is_object()) {
      respond(msg, 400, "text/plain", "expected a JSON object");
      return;
    }
    std::lock_guard lock(server->records->mu);
    server->records->save_answer = *parsed;
    respond(msg, 200, "application/json", "null");
    return;
  }
  if (path == "/__test/emit" && method == "POST") {
    server->handle->emit_state_changed();
    respond(msg, 200, "application/json", "null");
    return;
  }
  if (path == "/__test/paths" && method == "GET") {
    json::Json out{{"home", server->home.string()},
                   {"data_dir", server->data_dir.string()},
                   {"models_dir", server->models_dir.string()}};
    respond(msg, 200, "application/json", json::dump(out));
    return;
  }
  if (path == "/__test/fake-erp" && (method == "GET" || method == "POST")) {
    if (method == "POST") {
      if (auto started = start_fake_erp(*server); !started) {
        respond(msg, 500, "text/plain", started.error());
        return;
      }
    }
    respond(msg, 200, "application/json", json::dump(fake_erp_json(*server)));
    return;
  }
  if (path == "/__test/transcription" && method == "POST") {
    auto parsed = json::parse(request_body(msg));
    if (!parsed || !parsed->is_object() || !(*parsed)["held"].is_boolean()) {
      respond(msg, 400, "text/plain", "expected {\"held\": true | false}");
      return;
    }
    server->gate->set_held((*parsed)["held"].get<bool>());
    respond(msg, 200, "application/json", "null");
    return;
  }
  if (path == "/favicon.ico") {
    soup_server_message_set_status(msg, 204, nullptr);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    soup_server_message_set_status(msg, 405, nullptr);
    return;
  }
  auto served = context::serve(context::page_assets(), path);
  if (!served) {
    respond(msg, 404, "text/plain", "not found");
    return;
  }
  std::string body = std::move(served->body);
  if (served->key == "/index.html") {
    std::string script =
        "<script>\n" + std::string(context::bridge_script()) + "\n</script>\n";
    auto head = body.find("<head>");
    body.insert(head == std::string::npos ? 0 : head + 6, "\n" + script);
  }
  soup_message_headers_append(soup_server_message_get_response_headers(msg),
                              "Cache-Control", "no-store");
  respond(msg, 200, served->content_type, body);
}

void on_socket_message(SoupWebsocketConnection* ws, gint type, GBytes* message,
                       gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(message, &size));
  auto parsed =
      json::parse(std::string_view(text != nullptr ? text : "", size));
  if (!parsed || !parsed->is_object() || !parsed->contains("id") ||
      !(*parsed)["command"].is_string()) {
    return;
  }
  json::Json id = (*parsed)["id"];
  std::string op = (*parsed)["command"].get<std::string>();
  json::Json args = parsed->value("args", json::Json::object());
  g_object_ref(ws);
  commands::Reply reply(op, [ws, id](commands::Result result) {
    json::OrderedJson out;
    out["id"] = json::OrderedJson(id);
    if (result) {
      out["ok"] = *result;
    } else {
      out["error"] = result.error();
    }
    if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_text(ws, json::dump(out).c_str());
    }
    g_object_unref(ws);
  });
  // The same permission check as the window's: the socket was opened by the
  // bridge's own page (checked at the handshake), in the window "main".
  bool is_app_command = commands::is_app_command(op);
  auto admitted = context::check(
      {context::kMainWindow.label, context::kStartUrl}, op, is_app_command);
  if (!admitted) {
    reply(std::unexpected(admitted.error()));
    return;
  }
  if (op == "event:listen" || op == "event:unlisten") {
    reply(json::OrderedJson(nullptr));
    return;
  }
  server->table->dispatch(op, args, std::move(reply));
}

void on_socket_closed(SoupWebsocketConnection* ws, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (server->sockets.erase(ws) != 0) g_object_unref(ws);
}

void on_socket(SoupServer*, SoupServerMessage* msg, const char*,
               SoupWebsocketConnection* ws, gpointer data) {
  auto* server = static_cast<Server*>(data);
  const char* origin = soup_message_headers_get_one(
      soup_server_message_get_request_headers(msg), "Origin");
  if (origin == nullptr || server->origin != origin) {
    soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
                                    "not the bridge's own page");
    return;
  }
  g_object_ref(ws);
  server->sockets.insert(ws);
  g_signal_connect(ws, "message", G_CALLBACK(on_socket_message), server);
  g_signal_connect(ws, "closed", G_CALLBACK(on_socket_closed), server);
}

gboolean on_stop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean on_stdin(gint fd, GIOCondition, gpointer loop) {
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  if (n <= 0) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "tessarine_test_bridge: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  guint port = 0;
  std::string home_arg, models_arg;
  bool exit_with_stdin = false;
  bool fake_erp = false;
  bool standin_models = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<guint>(std::stoul(argv[++i]));
    } else if (a == "--models" && i + 1 < argc) {
      models_arg = argv[++i];
    } else if (a == "--standin-models") {
      standin_models = true;
    } else if (a == "--fake-erp") {
      fake_erp = true;
    } else if (a == "--exit-with-stdin") {
      exit_with_stdin = true;
    } else if (a == "--home" && i + 1 < argc) {
      home_arg = argv[++i];
    } else {
      return fail("unknown argument " + a);
    }
  }
  bool own_home = home_arg.empty();
  fs::path home;
  if (own_home) {
    char tmpl[] = "/tmp/tessarine-bridge-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
      return fail("cannot make a temporary folder");
    home = tmpl;
  } else {
    home = fs::absolute(home_arg);
  }
  // The state's folders (the log too) live under the temporary home.
  for (const char* name : {"data", "state", "config", "cache"}) {
    fs::create_directories(home / name);
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  logging::init();

  auto server = std::make_unique<Server>();
  server->home = home;
  server->data_dir = home / "data" / context::kIdentifier;
  if (standin_models && !models_arg.empty()) {
    return fail("--models and --standin-models exclude each other");
  }
  server->models_dir = standin_models       ? fs::path(TESS_STANDIN_MODELS)
                       : models_arg.empty() ? home / "models"
                                            : fs::path(models_arg);
  fs::create_directories(server->models_dir);
  server->records = std::make_shared<Records>();
  if (fake_erp) {
    if (auto started = start_fake_erp(*server); !started) {
      return fail(started.error());
    }
  }

  server->handle = std::make_shared<shell::GtkHandle>(server->data_dir);
  server->handle->set_window(server.get());

  auto records = server->records;
  state::Options options;
  options.models_env = server->models_dir;
  // The helper beside the program is not beside this bridge: name the build
  // tree's.
  options.select_recognizer =
      [gate = server->gate](
          const fs::path& dir) -> std::shared_ptr<recognizer::Recognizer> {
    auto real = recognizer::select(dir, TESS_MODEL_CHECK);
    if (!real) return nullptr;
    return std::make_shared<GatedRecognizer>(std::move(real), gate);
  };
  options.platform = state::PlatformTools::system();
  options.platform.open =
      [records](std::string_view target) -> std::expected<void, std::string> {
    std::lock_guard lock(records->mu);
    records->opened.push_back(std::string(target));
    // The fake ERP server's authorization page: be the user's browser. The
    // sign-in waits for its callback after opening, so follow on a thread.
    const std::string& authorize = records->authorize_url;
    if (!authorize.empty() && target.starts_with(authorize + "?")) {
      try {
        records->browsers.push_back(std::async(
            std::launch::async, [records, url = std::string(target)] {
              std::string page = tessarine::testing::follow_authorization(url);
              std::lock_guard inner(records->mu);
              records->browsed.push_back(std::move(page));
            }));
      } catch (const std::system_error& e) {
        return std::unexpected(std::string("the stand-in browser: ") +
                               e.what());
      }
    }
    return {};
  };
  options.platform.copy_text =
      [records](std::string_view text) -> std::expected<void, std::string> {
    std::lock_guard lock(records->mu);
    records->copied.push_back(std::string(text));
    return {};
  };
  options.platform.ask_save_path = [records](std::string_view name)
      -> std::expected<std::optional<std::string>, std::string> {
    std::lock_guard lock(records->mu);
    records->save_dialogs.push_back(std::string(name));
    const json::Json& a = records->save_answer;
    if (a.contains("error") && a["error"].is_string()) {
      return std::unexpected(a["error"].get<std::string>());
    }
    if (a.contains("path") && a["path"].is_string()) {
      return std::optional<std::string>(a["path"].get<std::string>());
    }
    return std::optional<std::string>();
  };
  options.platform.ask_record = [](std::string_view, std::stop_token) {
    return false;
  };
  options.platform.tray_is_dark = [] { return false; };
  auto made = state::AppState::create(server->handle, std::move(options));
  if (!made) return fail("the application state: " + made.error());
  server->handle->register_state(*made);

  commands::Table table(app_main::make_services(server->handle),
                        server->handle);
  server->table = &table;
  if ((*made)->models().ready()) {
    app_main::start_services(server->handle);
  } else {
    state::recover_interrupted(server->handle);
    state::start_sender(server->handle);
  }

  SoupServer* soup = soup_server_new(nullptr, nullptr);
  soup_server_add_websocket_handler(soup, "/__bridge", nullptr, nullptr,
                                    on_socket, server.get(), nullptr);
  soup_server_add_handler(soup, nullptr, on_http, server.get(), nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, port);
  GError* error = nullptr;
  if (!soup_server_listen(soup, address,
                          static_cast<SoupServerListenOptions>(0), &error)) {
    std::string text = error->message;
    g_error_free(error);
    return fail("listen: " + text);
  }
  g_object_unref(address);
  g_object_unref(loopback);
  GSList* uris = soup_server_get_uris(soup);
  if (uris == nullptr) return fail("no address");
  GUri* uri = static_cast<GUri*>(uris->data);
  server->origin = "http://127.0.0.1:" + std::to_string(g_uri_get_port(uri));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_stop, loop);
  g_unix_signal_add(SIGINT, on_stop, loop);
  if (exit_with_stdin) {
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                  on_stdin, loop);
  }
  std::cout << server->origin << "/" << std::endl;
  g_main_loop_run(loop);
  server->gate->set_held(false);

  server->handle->end_main_loop();
  // Let the stand-in browser finish before its server and the home go.
  std::vector<std::future<void>> browsers;
  {
    std::lock_guard lock(records->mu);
    browsers.swap(records->browsers);
  }
  for (auto& b : browsers) b.wait();
  // The program's own way out: every thread of the state stopped and joined.
  state::shutdown(server->handle);
  // As the program does, a thread that overran its bound is not given the
  // chance to meet freed objects, a removed home or the static destructors.
  if (util::abandoned_threads() > 0) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  soup_server_disconnect(soup);
  g_object_unref(soup);
  g_main_loop_unref(loop);
  server->erp.reset();
  if (own_home) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::fflush(stdout);
  return 0;
}
