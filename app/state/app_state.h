// The application state: the one object shared by the window's commands, the
// tray and the background threads for the whole run, with the settings file,
// the recorder thread and the functions that start and stop recordings,
// process them, build the status object, keep the tray look and download the
// speech models.
//
// Ownership and life: `AppState::create` builds the state and starts the
// recorder thread; the shell registers the result with its handle, which
// keeps it until the process ends. Every worker thread holds its own
// `std::shared_ptr<AppState>`, so the state outlives every thread that uses
// it. Every thread started here belongs to one of the state's worker groups
// (`AppState::workers`): `state::shutdown` stops and joins them in the
// program's order before the program ends, and the state's destructor does
// the same for whatever is left. Their bodies run through
// `logging::catch_panic`, so an escaped exception is logged and never reaches
// std::terminate.
//
// Locking: every field has its own lock (or is atomic or fixed). Code here
// never holds two of these locks at once and holds none while it waits for
// the recorder thread, transcribes a track or writes the queue.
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
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/models/models.h"
#include "app/state/app_handle.h"
#include "app/state/queue_readers.h"
#include "app/state/reply_slot.h"
#include "capture/recorder/recorder.h"
#include "capture/report/report.h"
#include "core/oauth/auth.h"
#include "core/oauth/tokens.h"
#include "core/queue/queue.h"
#include "core/recognizer/recognizer.h"
#include "core/util/app_info.h"
#include "core/util/channel.h"
#include "core/util/json.h"
#include "core/util/workers.h"

namespace tessarine::state {

// A value behind its own mutex. Every access is one short critical section.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs `f` with the value under the lock and returns its result. `f` must
  // not take another lock of the application state.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// ---------------------------------------------------------------------------
// Settings

// The user's settings, kept in settings.json.
struct Settings {
  std::string base_url;                  // ERP address; empty when not set
  std::string account_name;              // display name; may be empty
  std::optional<std::string> client_id;  // OAuth client id after sign-in
  std::string mic_device;   // "auto", "builtin" or a device name
  std::string auto_detect;  // "auto", "ask" or "off"

  bool operator==(const Settings&) const = default;
};

// Defaults used only for keys missing from settings.json.
std::string default_mic();          // "auto"
std::string default_auto_detect();  // "ask"

// The record as an ordered JSON object: the five keys in declaration order,
// client_id null when none.
json::OrderedJson to_json(const Settings& settings);

// The settings file text: pretty, two-space indent, no final newline.
std::string settings_file_text(const Settings& settings);

// The reply of `get_settings`: the same object as compact JSON.
std::string settings_reply_text(const Settings& settings);

// Reads settings.json text: "base_url" and "account_name" required strings;
// "client_id" a string, null or missing; "mic_device" and "auto_detect"
// strings, or missing for their defaults; other keys ignored; a key twice, a
// null for any key but "client_id", a wrong type or not one JSON object is an
// error (English text), and so is text that begins with a byte-order mark or
// is not valid UTF-8.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// Reads the file at `path`; any failure gives the empty settings (every text
// empty, no client id). Logs nothing.
Settings read_settings_file(const std::filesystem::path& path);

// Writes `settings` to `path` atomically, mode 0600: a temporary file in the
// same folder, flushed to disk, then renamed over the old file. A crash leaves
// either the old or the new file, never a partial one. Error: the operating
// system's text, lossily decoded.
std::expected<void, std::string> write_settings_file(
    const std::filesystem::path& path, const Settings& settings);

// ---------------------------------------------------------------------------
// Capture seam: the recorder thread owns at most one running capture.

// One running capture. Used only by the recorder thread.
class Capture {
 public:
  virtual ~Capture() = default;
  // The live microphone state and warnings of this recording.
  virtual const recorder::Notes& notes() const = 0;
  // Ends the capture (blocks until both tracks are finished).
  virtual std::expected<capture::SessionReport, std::string> stop() = 0;
  // The error of a track writer that gave up during the recording (the
  // disk is full, for example), or none. Does not wait.
  virtual std::optional<std::string> track_failure() { return std::nullopt; }
};

// How often the recorder thread looks for a failed track writer while it
// holds a capture.
inline constexpr std::chrono::milliseconds kTrackWatchInterval{250};

// Starts a capture into `dir` with the given microphone selection; the
// capture's error message on failure. Called on the recorder thread.
using CaptureFactory =
    std::function<std::expected<std::unique_ptr<Capture>, std::string>(
        const std::filesystem::path& dir, const std::string& mic_device)>;

// The real capture: `recorder::Recorder::start_with` with
// `recorder::Options::defaults()` and the microphone selection.
CaptureFactory real_capture();

// ---------------------------------------------------------------------------
// The recorder thread's commands.

using StartReply = std::expected<recorder::Notes, std::string>;
using StopReply = std::expected<capture::SessionReport, std::string>;

struct StartCmd {
  std::filesystem::path dir;
  std::string mic_device;
  ReplySender<StartReply> reply;
};

struct StopCmd {
  ReplySender<StopReply> reply;
  // Set by a start that could not be recorded: the capture is stopped, its
  // result dropped and its directory removed, whether or not the reply is
  // delivered.
  bool discard = false;
};

using Cmd = std::variant<StartCmd, StopCmd>;

// The running recording.
struct Current {
  std::string id;     // client UUID (v4, lower-case); names dir and session
  std::string title;  // never empty
  recorder::Notes notes;
  std::int64_t started_ms = 0;  // Unix milliseconds
};

// One piece of advice after a recording. JSON: {"pane": ..., "text": ...}.
struct Hint {
  std::string pane;  // "mic" or "system_audio"
  std::string text;

  bool operator==(const Hint&) const = default;
};
json::Json to_json(const Hint& hint);

// ---------------------------------------------------------------------------
// Outside services, injectable; the defaults are the program's.

struct PlatformTools {
  std::function<bool(std::string_view)> ask_record;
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
  // models::download_all with `download_options`.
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
  // keyring reads as none). Default: the keyring store's non-prompting read
  // when `token_store` is defaulted, else `token_store->load()`.
  std::function<std::optional<oauth::Tokens>()> peek_tokens;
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

// The threads of the state, one group per kind (core/util/workers.h).
struct Workers {
  util::WorkerGroup detection;      // the call-detection loop
  util::WorkerGroup jobs;           // start and stop jobs
  util::WorkerGroup recorder;       // the recorder thread
  util::WorkerGroup announcements;  // recording announcements
  util::WorkerGroup uploader;
  util::WorkerGroup models;      // the models download (and reprocessing)
  util::WorkerGroup processing;  // transcription after a stop
  util::WorkerGroup sign_in;
};

// ---------------------------------------------------------------------------

class AppState {
 public:
  // Builds the state in the documented order: resolves and creates the data
  // directory (errors returned as text), reads settings.json, picks the
  // models directory, makes the token store and `auth`, starts the recorder
  // thread (a thread that cannot start panics with "failed to spawn
  // thread"), installs the recognizer when the models are present and sets
  // the models state. Touches no network and waits for nothing. The handle
  // is kept only weakly (for a late stop reply of the recorder thread).
  static std::expected<std::shared_ptr<AppState>, std::string> create(
      const Handle& handle, Options options = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Closes the recorder thread's channel and stops and joins every worker
  // group (each within util::kDefaultStopLimit). Normally `state::shutdown`
  // has done so already and there is nothing left to wait for.
  ~AppState();

  // A new queue connection on `queue_path`, or the error's text.
  std::expected<queue::Queue, std::string> queue() const;

  // Runs the read-only `read` on the calling thread's kept connection on
  // `queue_path` (see QueueReaders): for the reads the window repeats every
  // few seconds. `read` may run twice. Error: its own, or the open's text.
  template <class T>
  std::expected<T, std::string> read_queue(
      const std::function<std::expected<T, std::string>(queue::Queue&)>& read)
      const {
    std::optional<std::expected<T, std::string>> out;
    auto opened = readers_.run(queue_path, [&](queue::Queue& q) {
      out = read(q);
      return out->has_value();
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(*out);
  }

  // Replaces `last_error` (none clears it). Emits nothing.
  void set_error(std::optional<std::string> text);

  // --- fields, in their documented order ---
  Guarded<std::optional<util::Sender<Cmd>>> cmd_tx;  // fixed after create
  Guarded<std::optional<Current>> current;
  Guarded<std::optional<std::string>> busy;  // "starting" / "stopping"
  Guarded<std::set<std::string>> transcribing;
  std::shared_ptr<oauth::Auth> auth;  // fixed
  std::filesystem::path queue_path;   // fixed
  std::filesystem::path settings_path;
  std::filesystem::path recordings_dir;
  Guarded<Settings> settings;
  // How often `settings.base_url` has changed, and whether the tokens of an
  // earlier address may still be in the keyring (set with the change, cleared
  // once the keyring is cleared). Both are changed and read only under the
  // settings lock: a sign-in compares the count around its keyring call, and
  // the uploader gets no address while old tokens may remain.
  std::atomic<std::uint64_t> address_changes{0};
  std::atomic<bool> old_tokens{false};
  // The running sign-in's cancel flag.
  Guarded<std::shared_ptr<std::atomic<bool>>> login_cancel;
  std::shared_ptr<std::atomic<std::uint8_t>> link_state;  // 0, 1, 2
  Guarded<std::optional<std::string>> last_error;
  Guarded<std::vector<Hint>> hints;

  // The installed recognizer behind a read-write lock.
  std::shared_ptr<recognizer::Recognizer> recognizer() const;
  void set_recognizer(std::shared_ptr<recognizer::Recognizer> r);

  std::filesystem::path models_dir;  // fixed
  Guarded<models::ModelsState> models;
  std::atomic<bool> login_pending{false};

  // The data directory and the injected services (fixed).
  std::filesystem::path data_dir;
  const Options& options() const { return options_; }

  // Set once the program is on its way out: no new recording starts.
  std::atomic<bool> closing{false};
  Workers workers;

 private:
  explicit AppState(Options options) : options_(std::move(options)) {}

  Options options_;
  mutable QueueReaders readers_;
  mutable std::shared_mutex recognizer_mu_;
  std::shared_ptr<recognizer::Recognizer> recognizer_;
};

using State = std::shared_ptr<AppState>;

// ---------------------------------------------------------------------------
// Threads

// Starts a thread of `group` called `name`, running `body` through
// logging::catch_panic. Error "failed to spawn thread" when the system
// refuses a thread.
std::expected<void, std::string> spawn_owned(
    util::WorkerGroup& group, std::string name,
    std::function<void(std::stop_token)> body);

// The recorder thread's loop over `rx` until every sender is gone. `handle`
// is used only to process a stop reply that nobody waited for any more.
void run_recorder(util::Receiver<Cmd> rx, CaptureFactory start_capture,
                  std::weak_ptr<AppHandle> handle);

// ---------------------------------------------------------------------------
// Texts

inline constexpr std::string_view kDefaultTitle = "Запись встречи";
inline constexpr std::string_view kSource = "macos";
inline constexpr std::string_view kAlreadyRecording = "запись уже идёт";
inline constexpr std::string_view kNotRecording = "запись не идёт";
inline constexpr std::string_view kStartTimedOut =
    "Не удалось начать запись: устройство не отвечает";
inline constexpr std::string_view kStopTimedOut =
    "Не удалось остановить запись вовремя: звук остался на диске";
inline constexpr std::string_view kSendClosed = "sending on a closed channel";
inline constexpr std::string_view kReplyClosed =
    "channel is empty and sending half is closed";
inline constexpr std::string_view kInternalError = "Внутренняя ошибка: ";
// The status error when a track writer failed; the writer's error follows.
inline constexpr std::string_view kTrackFailed =
    "Запись остановлена: не удалось записать звук на диск: ";
inline constexpr std::string_view kNoModels =
    "модели распознавания ещё не загружены; запись сохранена на диске";
inline constexpr std::string_view kAnnounceTitle = "Идёт запись встречи";
inline constexpr std::string_view kAnnounceBody =
    "Предупредите участников. Фразу для них можно скопировать в окне "
    "приложения.";

// ---------------------------------------------------------------------------
// Notification and settings

// Emits "state-changed" (payload null); a failure is ignored.
void notify(const Handle& handle);

// A copy of the settings (the body of `get_settings`).
Settings get_settings(const AppState& state);

// ---------------------------------------------------------------------------
// Start and stop (all return at once; outcomes reach the window through
// last_error and "state-changed"). They find the state through the handle;
// without a registered state they panic.

// Window command: an empty or missing title becomes "Запись встречи"; no
// announcement.
void start_recording(const Handle& handle,
                     const std::optional<std::string>& title);
// Window command.
void stop_recording(const Handle& handle);
// Tray "toggle": stop when a recording is current, else start with the
// default title and the announcement.
void toggle_recording(const Handle& handle);
// Starts the start job unless a recording is current or a job runs.
void begin_start(const Handle& handle, std::string title, bool announce);
// Starts the stop job unless a job runs.
void begin_stop(const Handle& handle);

// The common frame of a job: busy guard, "{label}: begin/done/failed/panic"
// log lines, last_error, and finally busy cleared and "state-changed". Runs
// on the calling thread.
void run_job(const Handle& handle, const State& state, std::string_view label,
             const std::function<std::expected<void, std::string>()>& body);

// The two job bodies (exposed for tests).
std::expected<void, std::string> start_job(const Handle& handle,
                                           const State& state,
                                           const std::string& title,
                                           bool announce);
std::expected<void, std::string> stop_job(const Handle& handle,
                                          const State& state);

// Shows the recording announcement; an error is logged at Warn
// "notification: {}".
void announce_recording(const State& state);

// ---------------------------------------------------------------------------
// Processing after a stop

// The hints for a processed recording: one "mic" hint per warning, then the
// silent-microphone hint, then the silent-system-audio hint (rms strictly
// below 1e-5f; NaN gives none; a missing track gives none).
std::vector<Hint> hints_for(const std::vector<std::string>& warnings,
                            const capture::SessionReport& report);

// Transcribes both tracks, stores part 0, closes the session, deletes the
// directory. The first failure's text is returned. `stop` is looked at
// before each track: once it is requested nothing more is done and the
// error is exactly kLeftForNextStart (nothing stored, nothing deleted; a
// track already being transcribed is finished first).
std::expected<void, std::string> process_recording(
    const AppState& state, const std::string& client_uuid,
    const capture::SessionReport& report, std::stop_token stop = {});

// The outcome of a processing that the program's end interrupted. Never a
// failure of the recording: its session stays open and its directory, with
// report.json, stays for the next start.
inline constexpr std::string_view kLeftForNextStart = "left for the next start";

// The processing after one stop: runs on the calling thread (the stop job
// starts it on a thread of its own with `start_processing`). The outcome
// (the hints, or the error in `last_error` and on the session) is in place
// before the recording leaves `transcribing`; "state-changed" follows.
// Interrupted through `stop` (the program ends), the recording is left as
// it is for the next start, with report.json written beside its tracks: no
// failure is recorded and `last_error` is not touched.
void process_stopped(const Handle& handle, const State& state,
                     const std::string& client_uuid, const StopReply& result,
                     const recorder::Notes& notes, std::stop_token stop = {});

// What the stop job does once it has a stop result: report.json when no
// recognizer is installed, the UUID added to `transcribing`,
// "state-changed", and the processing thread. Error: "failed to spawn
// thread".
std::expected<void, std::string> start_processing(
    const Handle& handle, const State& state, const std::string& client_uuid,
    StopReply result, recorder::Notes notes);

// Transcribes again every recording directory that holds report.json and is
// neither the running recording nor being transcribed. A stop request ends
// the pass, leaving the rest (and an interrupted one) as they are.
void reprocess_pending(const Handle& handle, std::stop_token stop = {});

// ---------------------------------------------------------------------------
// The program's way out

// Stops everything the state runs and returns when it is done, each step
// bounded (a thread that overruns its bound is logged by name and the exit
// goes on). In this order:
//  1. no new recording starts (`closing`), and processing is asked to stop:
//     a recording stopped from here on, or being transcribed, is left on
//     disk with report.json and its session open, for the next start;
//  2. call detection;
//  3. the recording: a running start or stop job is waited for (its own
//     time-out bounds it); a recording still current is then stopped through
//     the normal stop path (`begin_stop`) and that job waited for; then the
//     recorder thread's channel is closed and the thread joined (it stops a
//     capture it still holds);
//  4. the uploader, the models thread, the processing, then the
//     announcements, the sign-in and whatever job is left.
// Called once, at the program's end, from a thread that is not one of the
// state's workers. Does nothing without a registered state.
void shutdown(const Handle& handle);

// ---------------------------------------------------------------------------
// Status

// The status object with its 17 keys (sorted). Cheap; never fails.
json::Json get_status(const AppState& state);

// Empties the hints and emits "state-changed".
void dismiss_hints(const Handle& handle, AppState& state);

// ---------------------------------------------------------------------------
// Tray

inline constexpr std::string_view kTrayTooltipIdle = app_info::kProductName;
inline constexpr std::string_view kTrayTooltipRecording =
    "Идёт запись встречи";
inline constexpr std::string_view kToggleStart = "Начать запись";
inline constexpr std::string_view kToggleStop = "Остановить запись";

// Posts `apply_tray` to the main thread; a failure to post is logged at Warn
// "tray update not scheduled: {}".
void set_tray_recording(const Handle& handle, bool recording);

// Main thread: image, template flag and tooltip of the icon "main" (when it
// exists), then the "toggle" text (when the items are registered). The dark
// test is asked only while recording. Uses the state's tray_is_dark when a
// state is registered, else the system's.
void apply_tray(const Handle& handle, bool recording);

// ---------------------------------------------------------------------------
// Models

inline constexpr std::string_view kModelsReadyStep = "Модели готовы";
inline constexpr std::string_view kModelsMissingStep =
    "Модели распознавания не загружены";
inline constexpr std::string_view kModelsFirstStep =
    "Загрузка модели распознавания речи…";
inline constexpr std::string_view kModelsFailedStep =
    "Не удалось загрузить модели распознавания";

// Starts the models thread unless a download runs or the models are ready.
void start_models_download(const Handle& handle);
// The window command: the same.
void download_models(const Handle& handle);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_APP_STATE_H_
