// The program's entry.
//
// 1. The file log starts first, in every mode.
// 2. "--diagnose-audio" as a whole argument anywhere (the program path
//    included) runs the audio self test and ends with its status.
// 3. The application context is built on a thread with an 8 MiB stack.
// 4. The single-instance guard: a later launch hands over to the running
//    instance (which shows its window) and ends with 0 before any window,
//    tray or application state exists in it.
// 5. GTK starts; the hidden window "main" is made; the setup hook runs; the
//    main loop runs until "Закрыть", SIGTERM, SIGINT or SIGHUP (log-out,
//    shut-down, Ctrl+C), which all take the same way out.
// 6. After the main loop the window's commands still under way finish
//    first, against the running state (a sign-out's tokens leave the
//    keyring, a title typed last lands on its recording); then the
//    background work is stopped in its fixed order (a running recording
//    through the normal stop path, its transcription left for the next
//    start), every owned thread joined, and main returns 0. Only when a
//    thread overran its bound (logged by name) does the process end at
//    once, so that no static destructor runs under it.
// A fatal start-up error is a panic record in the log and on standard error
// and status 101.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/commands/commands.h"
#include "app/context/assets.h"
#include "app/context/config.h"
#include "app/logging/logging.h"
#include "app/main/setup.h"
#include "app/shell/handle.h"
#include "app/shell/single_instance.h"
#include "app/shell/window.h"
#include "app/state/app_state.h"
#include "capture/diag/diag.h"
#include "core/util/log.h"
#include "core/util/workers.h"

namespace {

using namespace tessarine;

// The application context: everything fixed at build time that the shell
// hands on to the window (the asset table, the start address, the window).
struct AppContext {
  context::AssetTable assets;
  std::string_view start_url;
  context::WindowConfig window;
};

[[noreturn]] void fatal(const std::string& message,
                        std::source_location where = std::source_location::current()) {
  logging::log_panic(std::make_exception_ptr(logging::Panic(message, where)));
  std::_Exit(101);
}

void* build_context(void* out) {
  auto* ctx = static_cast<std::optional<AppContext>*>(out);
  ctx->emplace(AppContext{context::page_assets(), context::kStartUrl,
                          context::kMainWindow});
  return nullptr;
}

// Runs the context constructor on its own thread with an 8 MiB stack.
AppContext make_context() {
  std::optional<AppContext> ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("failed to spawn thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!ctx) fatal("the application context could not be built");
  return *ctx;
}

std::filesystem::path env_dir(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / fallback;
}

}  // namespace

int main(int argc, char** argv) {
  logging::init();
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--diagnose-audio") {
      const int code = diag::run();
      // A probe that still hangs must not meet the static destructors.
      if (util::abandoned_threads() > 0) {
        std::fflush(nullptr);
        std::_Exit(code);
      }
      return code;
    }
  }

  const AppContext ctx = make_context();
  std::filesystem::path data_dir =
      env_dir("XDG_DATA_HOME", ".local/share") / context::kIdentifier;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path instance_dir =
      runtime != nullptr && runtime[0] == '/'
          ? std::filesystem::path(runtime) / context::kIdentifier
          : data_dir / "instance";

  auto handle = std::make_shared<shell::GtkHandle>(data_dir);
  std::weak_ptr<shell::GtkHandle> weak = handle;
  auto claim = shell::claim_instance(instance_dir, [weak] {
    if (auto h = weak.lock()) h->show_main();
  });
  std::unique_ptr<shell::InstanceGuard> guard;
  if (claim && std::holds_alternative<shell::HandedOver>(*claim)) {
    log::info("tessarine", "handed over to the running instance");
    return 0;
  }
  if (claim) {
    guard = std::move(std::get<std::unique_ptr<shell::InstanceGuard>>(*claim));
  } else {
    log::warn("tessarine", "single-instance check: {}", claim.error());
  }

  // GTK sees only the program path: its own options (--display,
  // --gtk-module, --g-fatal-warnings, ...) are ordinary arguments here and
  // ignored like every other.
  int gtk_argc = argc > 0 ? 1 : 0;
  char* gtk_args[] = {argv[0], nullptr};
  char** gtk_argv = gtk_args;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    fatal("error while building tessarine: cannot open the display");
  }

  state::Options options;
  if (const char* models = std::getenv("TESSARINE_MODELS")) {
    options.models_env = std::filesystem::path(models);
  }
  std::unique_ptr<app_main::Core> core =
      app_main::make_core(handle, std::move(options));
  commands::Table table(core->services(), handle);
  auto window = shell::Window::create(
      ctx.window, ctx.assets, ctx.start_url, data_dir, [&table](std::string_view op, const json::Json& args,
                         commands::Reply reply) {
        if (op == "event:listen" || op == "event:unlisten") {
          reply(json::OrderedJson(nullptr));
          return;
        }
        table.dispatch(op, args, std::move(reply));
      });
  if (!window) fatal("error while building tessarine: " + window.error());
  handle->set_window(window->get());

  // "Закрыть" and the signals of a session's end leave the main loop; the
  // work is stopped after it.
  bool quitting = false;
  std::function<void()> quit = [&quitting] {
    if (quitting) return;
    quitting = true;
    log::info("tessarine", "quitting");
    gtk_main_quit();
  };
  struct SignalQuit {
    int signal;
    std::function<void()>* quit;
    guint source = 0;
  };
  std::array<SignalQuit, 3> signals{
      {{SIGTERM, &quit}, {SIGINT, &quit}, {SIGHUP, &quit}}};
  for (SignalQuit& sq : signals) {
    sq.source = g_unix_signal_add(
        sq.signal,
        [](gpointer data) -> gboolean {
          auto* q = static_cast<SignalQuit*>(data);
          log::info("tessarine", "signal {}: quitting", q->signal);
          (*q->quit)();
          return G_SOURCE_CONTINUE;
        },
        &sq);
  }
  auto running = app_main::setup_hook(handle, *core, instance_dir / "tray", quit);
  if (!running) fatal(running.error());

  gtk_main();
  handle->end_main_loop();
  // The signal sources stay until the work is stopped: a second signal
  // meanwhile is caught and changes nothing. The commands go first: what
  // they change must land before the state's work stops, and the threads
  // they start (a sign-out's revocation, a retry's transcription) are then
  // stopped and joined with the rest.
  table.finish();
  core->shutdown();
  for (SignalQuit& sq : signals) g_source_remove(sq.source);
  if (util::abandoned_threads() > 0) {
    log::warn("tessarine", "tessarine ended with threads still running");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  log::info("tessarine", "tessarine ended");
  return 0;
}
