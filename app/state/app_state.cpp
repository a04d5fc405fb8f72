// AppState::create with the program's own services, the queue helper and the
// "state-changed" emit.
#include "app/state/app_state.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app/logging/logging.h"
#include "app/platform/platform.h"
#include "app/recognizer/asr_recognizer.h"
#include "app/store/keychain_store.h"
#include "capture/notify/notify.h"
#include "core/util/app_info.h"
#include "core/util/clock.h"
#include "core/util/log.h"
#include "core/util/private_dir.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;

// Fills every service the caller left empty with the program's own, except
// the models download, which needs the state's models thread group (see
// `AppState::create`).
void fill_defaults(Options& o) {
  if (!o.start_capture) o.start_capture = real_capture();
  if (!o.select_recognizer) {
    o.select_recognizer = [](const fs::path& dir) {
      return recognizer::select(dir);
    };
  }
  if (!o.models_present) {
    o.models_present = [](const fs::path& dir) { return models::present(dir); };
  }
  if (!o.notify) {
    o.notify = [](std::string_view title, std::string_view body) {
      return notify::show(title, body);
    };
  }
  // One keyring store serves both saving and peeking. `end_token_reads` is filled only if the
  // store and the peek are both defaulted: a caller's own `peek_tokens` leaves it untouched.
  if (!o.token_store) {
    auto keychain = std::make_shared<store::KeychainStore>(
        std::string(app_info::kIdentifier));
    o.token_store = keychain;
    if (!o.peek_tokens) {
      o.peek_tokens = [keychain] { return keychain->peek(); };
      if (!o.end_token_reads) {
        o.end_token_reads = [keychain] { keychain->end_reads(); };
      }
    }
  }
  // Reached when the caller gave a store but no peek. The closure holds its own shared pointer to
  // the store, so it does not depend on the life of `o`.
  if (!o.peek_tokens) {
    o.peek_tokens = [store = o.token_store] { return store->load(); };
  }
  // The tools are filled one by one, so a caller may replace a single one, say `open`, and keep
  // the system's others.
  PlatformTools sys = PlatformTools::system();
  if (!o.platform.ask_record) o.platform.ask_record = sys.ask_record;
  if (!o.platform.tray_is_dark) o.platform.tray_is_dark = sys.tray_is_dark;
  if (!o.platform.ask_save_path) o.platform.ask_save_path = sys.ask_save_path;
  if (!o.platform.open) o.platform.open = sys.open;
  if (!o.platform.copy_text) o.platform.copy_text = sys.copy_text;
  if (!o.now_ms) o.now_ms = clock::unix_ms;
  if (!o.steady_now) o.steady_now = [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

PlatformTools PlatformTools::system() {
  PlatformTools t;
  t.ask_record = [](std::string_view m, std::stop_token stop) {
    return platform::ask_record(m, std::move(stop));
  };
  t.tray_is_dark = [] { return platform::tray_is_dark(); };
  t.ask_save_path = [](std::string_view n) {
    return platform::ask_save_path(n);
  };
  t.open = [](std::string_view target) { return platform::open(target); };
  t.copy_text = [](std::string_view text) {
    return platform::copy_text(text);
  };
  return t;
}

// Members are initialized in the order of their declaration: `auth` reads the token store before
// `options` is moved into `options_`. The parameter `data_dir` is moved from first and hides the
// member, hence `this->data_dir` in the later paths.
AppState::AppState(Options options, fs::path data_dir, fs::path models_dir)
    : data_dir(std::move(data_dir)),
      queue_path(this->data_dir / "queue.sqlite"),
      recordings_dir(this->data_dir / "recordings"),
      auth(std::make_shared<oauth::Auth>(options.token_store)),
      options_(std::move(options)),
      settings_(this->data_dir / "settings.json"),
      models_(std::move(models_dir)) {}

std::expected<std::shared_ptr<AppState>, std::string> AppState::create(
    const Handle& handle, Options options) {
  // Remembered here because the default download can be built only once the state, and with it the
  // models thread group, exists.
  const bool own_download = !options.download_models;
  fill_defaults(options);
  auto dir = handle->data_dir();
  if (!dir) return std::unexpected(dir.error());
  // Recordings, transcripts and settings are the user's alone.
  if (auto made = util::create_private_dirs(*dir); !made) {
    return std::unexpected(json::utf8_lossy(made.error()));
  }

  // The test is whether a value is set, not whether it has text: an empty path is kept, and only
  // an unset one gives "models" under the data directory. This has to come before `options` is
  // moved below.
  fs::path models_dir =
      options.models_env ? *options.models_env : *dir / "models";
  std::shared_ptr<AppState> s(
      new AppState(std::move(options), *dir, std::move(models_dir)));
  if (own_download) {
    // The program's own download ends when the models thread is asked to
    // stop.
    models::DownloadOptions opts = s->options_.download_options;
    // Replaces whatever stop token the caller's download options carried.
    opts.stop = s->workers.models.token();
    // The closure copies `opts` and does not capture `s`: a shared pointer to the state kept
    // inside the state's own options would keep it alive forever.
    s->options_.download_models = [opts](const fs::path& dir,
                                         const models::Progress& progress) {
      return models::download_all(dir, progress, opts);
    };
  }
  // The parameter `options` has been moved from, so the services are read from the state from here
  // on.
  const Options& o = s->options_;
  // The status' first keyring read starts now, on the store's own thread.
  (void)o.peek_tokens();
  auto opened = s->recording_.open(o.start_capture);
  if (!opened) logging::panic(opened.error());
  // Nothing is loaded yet: the recognizer loads its models on first use.
  if (o.models_present(s->models_.dir())) {
    // The recognizer is installed before the models are marked ready, so readiness is not
    // announced ahead of it. When a file is missing, both steps are left out and `create` still
    // succeeds.
    s->models_.set_recognizer(o.select_recognizer(s->models_.dir()));
    s->models_.mark_ready();
  }
  return s;
}

AppState::~AppState() {
  // What `state::shutdown` left: nothing, on the program's way out.
  stop_threads();
}

// The waits follow one another, so their limits add up: six groups at `kDefaultStopLimit`, the
// jobs at `jobs_limit`, and the recorder's close in between. The destructor runs this again after
// a shutdown, so a repeated call has to find nothing left to do.
void AppState::stop_threads(std::chrono::milliseconds jobs_limit) {
  workers.detection.stop_and_join(util::kDefaultStopLimit);
  recording_.close();
  workers.uploader.stop_and_join(util::kDefaultStopLimit);
  workers.models.stop_and_join(util::kDefaultStopLimit);
  workers.processing.stop_and_join(util::kDefaultStopLimit);
  workers.announcements.stop_and_join(util::kDefaultStopLimit);
  workers.sign_in.stop_and_join(util::kDefaultStopLimit);
  workers.jobs.stop_and_join(jobs_limit);
}

// Nothing is cached: two calls give two separate Queue objects on the same file, and each caller
// handles its own open error.
std::expected<queue::Queue, std::string> AppState::queue() const {
  return queue::Queue::open(queue_path);
}

// A null handle is accepted and does nothing.
void notify(const Handle& handle) {
  if (handle) handle->emit_state_changed();
}

// Returned by value, so later changes of the settings do not show in a copy already taken.
Settings get_settings(const AppState& state) { return state.settings().get(); }

}  // namespace tessarine::state
