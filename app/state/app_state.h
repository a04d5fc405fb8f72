// The application state: the one object shared by the window's commands, the
// tray and the background threads for the whole run. It holds the parts of
// the state, each an object that guards its own data:
//   - the recording (`Recording`, recording.h): the running recording, the
//     job label, the recordings being transcribed, the recorder thread;
//   - the settings (`SettingsStore`, settings_store.h);
//   - the sign-in (`SignIn`, sign_in.h) and the uploader's link state;
//   - the speech models (`SpeechModels`, speech_models.h) and the installed
//     recognizer;
//   - the last error and the hints (`Notices`, notices.h);
// besides the fixed paths and services of the run and the worker groups
// every background thread belongs to. What is done with it lives beside it,
// one header each: jobs.h (start and stop), processing.h, status.h, tray.h,
// models_thread.h, uploader.h, shutdown.h, recovery.h, and the window's
// commands in session_commands.h, settings_commands.h, sign_in_commands.h
// and open_commands.h. The recording's folder and its files are in
// recording_folder.h, which knows nothing of the state.
//
// Ownership and life: `AppState::create` builds the state and starts the
// recorder thread; the shell registers the result with its handle, which
// keeps it until the process ends. Every worker thread holds its own
// `std::shared_ptr<AppState>`, so the state outlives every thread that uses
// it. Every thread started here belongs to one of the state's worker groups
// (`AppState::workers`, or the recording's own recorder thread):
// `state::shutdown` stops and joins them in the program's order before the
// program ends, and the state's destructor does the same for whatever is
// left. Their bodies run through `logging::catch_panic`, so an escaped
// exception is logged and never reaches std::terminate.
//
// Locking: each part has its own locks (or atomics); everything else here is
// fixed after `create`. Code here never holds a lock of two parts at once
// and holds none while it waits for the recorder thread, calls the keyring,
// transcribes a track or writes the queue (the one exception, the rename of
// the running recording, is stated in recording.h).
//
// "state-changed" is emitted through the handle after every change the window
// should see (never by the uploader).
#ifndef TESSARINE_APP_STATE_APP_STATE_H_
#define TESSARINE_APP_STATE_APP_STATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/models/models.h"
#include "app/state/app_handle.h"
#include "app/state/notices.h"
#include "app/state/recorder_thread.h"
#include "app/state/recording.h"
#include "app/state/settings.h"
#include "app/state/settings_store.h"
#include "app/state/sign_in.h"
#include "app/state/speech_models.h"
#include "core/oauth/auth.h"
#include "core/oauth/tokens.h"
#include "core/queue/queue.h"
#include "core/recognizer/recognizer.h"
#include "core/util/json.h"
#include "core/util/workers.h"

namespace tessarine::state {

// ---------------------------------------------------------------------------
// Outside services, injectable; the defaults are the program's.

struct PlatformTools {
  // The record question; a stop request through the token closes it (false).
  std::function<bool(std::string_view, std::stop_token)> ask_record;
  std::function<bool()> tray_is_dark;
  std::function<std::expected<std::optional<std::string>, std::string>(
      std::string_view)>
      ask_save_path;
  std::function<std::expected<void, std::string>(std::string_view)> open;
  std::function<std::expected<void, std::string>(std::string_view)> copy_text;

  // The tools of app/platform.
  static PlatformTools system();
};

struct Options {
  // Starts captures on the recorder thread. Default: `real_capture()`.
  CaptureFactory start_capture;
  // The recognizer for a models directory (may be null). Default:
  // recognizer::select.
  std::function<std::shared_ptr<recognizer::Recognizer>(
      const std::filesystem::path&)>
      select_recognizer;
  // Whether every model file is in the directory. Default: models::present.
  std::function<bool(const std::filesystem::path&)> models_present;
  // The download of the models into a directory. Default:
  // models::download_all with `download_options`, ended when the models
  // thread is asked to stop.
  std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                 const models::Progress&)>
      download_models;
  // Options of the default download (the release location included).
  models::DownloadOptions download_options;
  // Shows a desktop notification (title, body). Default: notify::show.
  std::function<std::expected<void, std::string>(std::string_view,
                                                 std::string_view)>
      notify;
  // The token store shared by `auth`. Default: the keyring store for the
  // application identifier.
  std::shared_ptr<oauth::TokenStore> token_store;
  // The status' token read: must never wait for an unlock prompt (a locked
  // keyring reads as none). Default: the keyring store's non-prompting read,
  // kept for up to a minute (`KeychainStore::peek`), when `token_store` is
  // defaulted, else `token_store->load()`.
  std::function<std::optional<oauth::Tokens>()> peek_tokens;
  // Ends the reads that `peek_tokens` left running, at the program's end.
  // Default: the keyring store's `end_reads` when `peek_tokens` is the
  // defaulted keyring read, else nothing.
  std::function<void()> end_token_reads;
  PlatformTools platform;  // default: PlatformTools::system()
  // Wall clock, Unix milliseconds. Default: the system clock (0 before 1970).
  std::function<std::int64_t()> now_ms;
  // Monotonic clock for the progress throttle. Default: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // The value of TESSARINE_MODELS when it is set (read by the program's
  // entry point; libraries read no environment). Set but empty, it is the
  // working directory, for the download, models::present and
  // recognizer::select alike.
  std::optional<std::filesystem::path> models_env;
  std::chrono::milliseconds start_timeout{15'000};
  std::chrono::milliseconds stop_timeout{60'000};
  std::chrono::milliseconds login_timeout{300'000};
  std::chrono::milliseconds sender_interval{5'000};
};

// The threads of the state, one group per kind (core/util/workers.h). The
// recorder thread is the recording's own (`Recording`).
struct Workers {
  util::WorkerGroup detection;      // the call-detection loop
  util::WorkerGroup jobs;           // start and stop jobs
  util::WorkerGroup announcements;  // recording announcements
  util::WorkerGroup uploader;
  util::WorkerGroup models;      // the models download (and reprocessing)
  util::WorkerGroup processing;  // transcription after a stop
  util::WorkerGroup sign_in;     // the sign-in, and a sign-out's revocation
};

// ---------------------------------------------------------------------------

class AppState {
 public:
  // Builds the state: resolves and creates the data directory (errors
  // returned as text), reads settings.json, picks the models directory
  // (`Options::models_env` or "models" in the data directory), makes the
  // token store and `auth`, starts the recorder thread (a thread that cannot
  // start panics with "failed to spawn thread"), and, when every model file
  // is present, installs the recognizer (nothing is loaded yet) and marks
  // the models ready. Touches no network and waits for nothing. The handle
  // gives the data directory and is not kept.
  static std::expected<std::shared_ptr<AppState>, std::string> create(
      const Handle& handle, Options options = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // `stop_threads()`. Normally `state::shutdown` has done so already and
  // there is nothing left to wait for.
  ~AppState();

  // Stops and joins every thread of the state in the program's order: call
  // detection (so that it cannot start or stop a recording meanwhile), the
  // recorder thread (`Recording::close`: it stops a capture it still
  // holds), then the work that no longer matters to the recording: the
  // uploader, the models thread, the processing, the announcements, the
  // sign-in, and last the jobs. Each group within util::kDefaultStopLimit,
  // the jobs within `jobs_limit`; a thread that overruns is logged by name
  // and left (core/util/workers.h), and a group whose own thread calls this
  // skips that thread.
  void stop_threads(
      std::chrono::milliseconds jobs_limit = util::kDefaultStopLimit);

  // The queue at `queue_path`, opened (and the file prepared) anew, or the
  // open's error text.
  std::expected<queue::Queue, std::string> queue() const;

  // The parts of the state.
  Recording& recording() { return recording_; }
  const Recording& recording() const { return recording_; }
  SettingsStore& settings() { return settings_; }
  const SettingsStore& settings() const { return settings_; }
  SignIn& sign_in() { return sign_in_; }
  const SignIn& sign_in() const { return sign_in_; }
  SpeechModels& models() { return models_; }
  const SpeechModels& models() const { return models_; }
  Notices& notices() { return notices_; }
  const Notices& notices() const { return notices_; }

  // Fixed after `create`.
  const std::filesystem::path data_dir;
  const std::filesystem::path queue_path;      // "queue.sqlite" in data_dir
  const std::filesystem::path recordings_dir;  // "recordings" in data_dir
  // Token access over `Options::token_store`, and every write of it: the
  // sign-in's save, the sign-out and the clear after a change of address
  // (core/oauth/auth.h). The status' non-prompting read shares the store.
  const std::shared_ptr<oauth::Auth> auth;
  // The injected services.
  const Options& options() const { return options_; }

  // Set once the program is on its way out: no new recording starts.
  std::atomic<bool> closing{false};
  Workers workers;

 private:
  AppState(Options options, std::filesystem::path data_dir,
           std::filesystem::path models_dir);

  Options options_;
  Recording recording_;
  SettingsStore settings_;
  SignIn sign_in_;
  SpeechModels models_;
  Notices notices_;
};

using State = std::shared_ptr<AppState>;

// The start of the text a background job shows for an escaped exception;
// the exception's text follows.
inline constexpr std::string_view kInternalError = "Внутренняя ошибка: ";

// Emits "state-changed" (payload null); a failure is ignored.
void notify(const Handle& handle);

// A copy of the settings (the body of `get_settings`).
Settings get_settings(const AppState& state);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_APP_STATE_H_
