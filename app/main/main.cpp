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
//    main loop runs until "Закрыть".
// A fatal start-up error is a panic record in the log and on standard error
// and status 101. After the main loop the process ends with _exit, so no
// static destructor runs while worker threads still work.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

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
      return diag::run();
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
    std::_Exit(0);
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

  // "Закрыть": a running recording is stopped through the normal stop path
  // first; the exit waits, on the main loop, until it is stopped and
  // transcribed or the stop's limit has passed.
  bool quitting = false;
  auto quit = [&core, &quitting] {
    if (quitting) return;
    quitting = true;
    auto limit = core->stop_before_exit();
    if (!core->recording_or_busy()) {
      gtk_main_quit();
      return;
    }
    log::info("tessarine", "exit waits for the recording to stop");
    struct Wait {
      app_main::Core* core;
      std::chrono::steady_clock::time_point deadline;
    };
    auto* wait = new Wait{core.get(), std::chrono::steady_clock::now() + limit};
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          if (w->core->recording_or_busy() &&
              std::chrono::steady_clock::now() < w->deadline) {
            return G_SOURCE_CONTINUE;
          }
          if (w->core->recording_or_busy()) {
            log::warn("tessarine", "exit without the end of the recording");
          }
          delete w;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        wait);
  };
  auto running = app_main::setup_hook(handle, *core, instance_dir / "tray", quit);
  if (!running) fatal(running.error());

  gtk_main();
  handle->end_main_loop();
  log::info("tessarine", "tessarine ended");
  std::_Exit(0);
}
