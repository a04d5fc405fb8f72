/*
 * Runs one recording from start to stop. `start_with` gives each source a chunk channel: the
 * microphone thread or the tap sends into it, and a writer thread drains it into a WAV file and
 * answers with a track report. Closing a channel is the stop signal throughout: dropping
 * `stop_tx_` ends the microphone thread, whose capture then closes its chunk channel, which lets
 * the writer finish. `SharedMicState`, guarded by its mutex, links the microphone thread, the
 * recorder and the `Notes` copies. `stop` collects the reports, while `abandon` tears down without
 * them.
 */
#include "capture/recorder/recorder.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/tap/tap.h"
#include "core/util/log.h"

namespace tessarine::recorder {
namespace {

constexpr std::string_view kLog = "capture::recorder";
constexpr std::string_view kOnlySystem = " — записывается только звук системы";
// A track without its sound server at the stop: it went away after the
// track had audio, or no audio came at all (the server was never reached).
constexpr const char* kServerLost =
    "{}: the sound server went away and did not come back before the stop "
    "({}); the track is silent from then on";
constexpr const char* kServerNeverHeard =
    "{}: no audio came from the sound server before the stop ({})";

// The report's error for a track whose server was `lost` at the stop.
std::string server_lost(std::string_view label, const std::string& lost,
                        const std::optional<capture::TrackReport>& track) {
  // A missing report counts as heard, because its sample count is unknown; only a report with 0
  // samples selects the "no audio came" text.
  bool heard = !track || track->samples > 0;
  // The format is picked at run time, so it is not checked at compile time: both strings must keep
  // exactly two placeholders, label first and error text second.
  return fmt::format(fmt::runtime(heard ? kServerLost : kServerNeverHeard),
                     label, lost);
}

// The microphone thread of one recording.
void mic_thread(util::Sender<capture::Chunk> chunks, std::string setting,
                MicBackend backend, Clock::time_point start,
                std::shared_ptr<SharedMicState> state,
                util::Receiver<Signal> stop_rx, util::Sender<Signal> ready_tx) {
  auto began = Clock::now();
  // Stores the outcome before sending the ready signal: `start_with` wakes on that signal and
  // reads the state at once, so the reverse order could show it a microphone still starting.
  auto fail = [&](const mic::MicError& e) {
    log::warn(kLog, "microphone: {}", e.message);
    state->set(e.access_denied ? MicState::denied()
                               : MicState::failed(e.message));
    ready_tx.send(Signal{});
  };
  if (auto access = mic::ensure_mic_access(); !access) {
    { auto dropped = std::move(chunks); }  // the writer finishes an empty track
    return fail(access.error());
  }
  // An empty result is not an error; it means the system default input, and `open_mic` receives
  // the empty row as it is.
  std::optional<devices::InputInfo> row = mic::choose_input(setting);
  if (!row) {
    log::info(kLog, "microphone: system default input, backend={}",
              mic::debug_name(backend));
  } else {
    log::info(kLog,
              "microphone: selected \"{}\" uid={} transport={} backend={}",
              row->name, row->uid, devices::debug_name(row->transport),
              mic::debug_name(backend));
  }
  auto guard = mic::open_mic(backend, row, std::move(chunks), start);
  if (!guard) return fail(guard.error());
  log::info(kLog, "microphone: started in {:.2f} s",
            std::chrono::duration<double>(Clock::now() - began).count());
  {
    // State and capture pointer change under one lock, so `Notes::warnings` sees them together.
    // The thread keeps ownership of the capture; the shared pointer merely borrows it.
    std::lock_guard lock(state->mu);
    state->state = MicState::running();
    state->capture = guard->get();
  }
  ready_tx.send(Signal{});
  { auto dropped = std::move(ready_tx); }
  // Nothing is ever sent on this channel. `recv` blocks until the recorder drops `stop_tx_`, and
  // the closed channel ends the loop.
  while (stop_rx.recv()) {
  }
  {
    // The borrowed pointer is cleared before the capture is destroyed, since `Notes::warnings`
    // calls through it under this same mutex. `lost_at_stop` is also set first, because closing
    // the chunk channel lets the writer answer, and `stop` reads the field after that answer.
    std::lock_guard lock(state->mu);
    state->capture = nullptr;
    state->lost_at_stop = (*guard)->lost();
  }
  guard->reset();  // ends the capture and closes the chunk channel
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// `abandon` comes first because the threads end when their channels close; joining before that
// would just run into `join_limit_`. After `stop` it returns at once, and the join is all that is
// left.
Recorder::~Recorder() {
  abandon();
  if (threads_) (void)threads_->stop_and_join(join_limit_);
}

// A moved-from optional stays engaged, so the optionals are exchanged with `nullopt` and the flags
// with false. Otherwise the source's destructor would go through `abandon` and stop the tap or
// remove the lock file that now belong to the new value.
Recorder::Recorder(Recorder&& o) noexcept
    : threads_(std::move(o.threads_)),
      join_limit_(o.join_limit_),
      stop_tx_(std::exchange(o.stop_tx_, std::nullopt)),
      mic_rx_(std::exchange(o.mic_rx_, std::nullopt)),
      system_rx_(std::exchange(o.system_rx_, std::nullopt)),
      mic_early_(std::exchange(o.mic_early_, std::nullopt)),
      system_early_(std::exchange(o.system_early_, std::nullopt)),
      dir_(std::move(o.dir_)),
      errors_(std::move(o.errors_)),
      notes_(std::move(o.notes_)),
      started_unix_ms_(o.started_unix_ms_),
      tap_on_(std::exchange(o.tap_on_, false)),
      locked_(std::exchange(o.locked_, false)) {}

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    // The old recording is ended and joined before any member is overwritten. The tap and the lock
    // file are shared by the whole process, so doing this later would hit those of the incoming
    // recording.
    abandon();
    if (threads_) (void)threads_->stop_and_join(join_limit_);
    threads_ = std::move(o.threads_);
    join_limit_ = o.join_limit_;
    stop_tx_ = std::exchange(o.stop_tx_, std::nullopt);
    mic_rx_ = std::exchange(o.mic_rx_, std::nullopt);
    system_rx_ = std::exchange(o.system_rx_, std::nullopt);
    mic_early_ = std::exchange(o.mic_early_, std::nullopt);
    system_early_ = std::exchange(o.system_early_, std::nullopt);
    dir_ = std::move(o.dir_);
    errors_ = std::move(o.errors_);
    notes_ = std::move(o.notes_);
    started_unix_ms_ = o.started_unix_ms_;
    tap_on_ = std::exchange(o.tap_on_, false);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

// Does nothing for a moved-from or stopped value. A start that failed halfway arrives with
// `locked_` false: its capture is ended, but no warning is logged and the lock file is left alone.
void Recorder::abandon() noexcept {
  if (!locked_ && !tap_on_ && !stop_tx_) return;
  if (locked_) {
    log::warn(kLog,
              "recording in {} dropped without stop: its capture is ended",
              dir_.string());
  }
  stop_tx_.reset();  // the microphone thread ends its capture
  if (notes_.mic) {
    std::lock_guard lock(notes_.mic->mu);
    // Cleared before the tap stops, so later `warnings` calls on surviving `Notes` copies no
    // longer ask the tap about this recording.
    notes_.mic->system_running = false;
  }
  if (tap_on_) tap::stop();
  tap_on_ = false;
  // The writers finish their files when their chunk channels close; nobody
  // waits for their reports.
  mic_rx_.reset();
  system_rx_.reset();
  if (locked_) remove_lock();
  locked_ = false;
}

MicBackend backend_from_env() {
  const char* v = std::getenv("TESSARINE_MIC_BACKEND");
  return (v != nullptr && std::strcmp(v, "avengine") == 0)
             ? MicBackend::AvEngine
             : MicBackend::CoreAudio;
}

Options Options::defaults() {
  Options o;
  o.mic_backend = backend_from_env();
  return o;
}

std::optional<std::string> mic_warning(const MicState& state,
                                       std::chrono::nanoseconds elapsed,
                                       std::chrono::nanoseconds grace,
                                       bool system) {
  std::string_view suffix = system ? kOnlySystem : std::string_view();
  switch (state.kind) {
    case MicState::Kind::Starting:
      // The comparison is strict. With a grace of 20 s, 5 s gives the "connecting" text, while
      // exactly 20 s falls through to the text for a failed start.
      if (elapsed < grace) return std::string("Микрофон подключается…");
      [[fallthrough]];
    case MicState::Kind::Failed:
      return fmt::format(
          "Микрофон не запустился{}. Выберите другой микрофон в настройках",
          suffix);
    case MicState::Kind::Denied:
      return fmt::format(
          "Нет доступа к микрофону{}. Разрешите его в системных настройках",
          suffix);
    case MicState::Kind::Off:
    case MicState::Kind::Running:
      return std::nullopt;
  }
  return std::nullopt;
}

MicState Notes::mic_state() const { return mic ? mic->get() : MicState{}; }

std::vector<std::string> Notes::warnings() const {
  MicState state;
  bool mic_lost = false;
  bool system_running = false;
  if (mic) {
    std::lock_guard lock(mic->mu);
    state = mic->state;
    // `lost()` is called with the lock held, because the microphone thread needs the same lock to
    // clear the pointer before it destroys the capture.
    mic_lost = mic->capture && mic->capture->lost();
    system_running = mic->system_running;
  }
  bool system_lost = system_running && tap::lost();
  std::vector<std::string> out;
  // The suffix says that system audio is being recorded, so it is left out while the tap is
  // without its server.
  if (auto w = mic_warning(state, Clock::now() - started, grace,
                           system && !system_lost))
    out.push_back(std::move(*w));
  if (mic_lost) out.emplace_back(kMicNoServer);
  if (system_lost) out.emplace_back(kSystemNoServer);
  return out;
}

// Each early return after `r` exists relies on its destructor to undo what has started, so every
// resource is stored in `r` as soon as it is obtained. A source that fails to start is noted in
// `errors_` and does not by itself end the start.
std::expected<Recorder, std::string> Recorder::start_with(
    const std::filesystem::path& dir, const Options& options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());

  Recorder r;
  r.dir_ = dir;
  r.threads_ = std::make_unique<util::WorkerGroup>();
  // A start that fails gives a microphone that did not answer no longer than
  // it was given to answer.
  r.join_limit_ = options.mic_wait;
  // One time point is handed to both captures and both writers, so the two tracks share the same
  // zero.
  Clock::time_point start = Clock::now();
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned conversion below.
  if (since_epoch.count() < 0)
    return std::unexpected("the system clock is set before 1970");
  r.started_unix_ms_ = std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch)
          .count());
  auto state = std::make_shared<SharedMicState>();
  r.notes_ = Notes{start, options.mic_grace, state, false};

  if (options.record_mic) {
    // Set before the thread is spawned; afterwards it could overwrite the thread's own result.
    state->set(MicState::starting());
    auto [chunk_tx, chunk_rx] = util::make_channel<capture::Chunk>();
    auto [stop_tx, stop_rx] = util::make_channel<Signal>();
    auto [ready_tx, ready_rx] = util::make_channel<Signal>();
    auto writer = capture::spawn_writer(*r.threads_, std::move(chunk_rx),
                                        dir / "mic.wav", "mic.wav", start);
    if (!writer) return std::unexpected(writer.error());
    r.mic_rx_ = std::move(*writer);
    r.stop_tx_.emplace(std::move(stop_tx));
    // The microphone thread ends when `stop_tx_` goes.
    struct Ends {
      util::Sender<capture::Chunk> chunks;
      util::Receiver<Signal> stop_rx;
      util::Sender<Signal> ready_tx;
    };
    // `start_with` keeps its reference to this struct while it waits for the ready signal. The
    // thread therefore moves the channel ends out into its own locals, so that dropping them there
    // closes the channels.
    auto ends = std::make_shared<Ends>(
        Ends{std::move(chunk_tx), std::move(stop_rx), std::move(ready_tx)});
    auto started =
        r.threads_->spawn("microphone", [ends, device = options.mic_device,
                                         backend = options.mic_backend, start,
                                         state](std::stop_token) mutable {
          Ends e = std::move(*ends);
          ends.reset();
          mic_thread(std::move(e.chunks), std::move(device), backend, start,
                     std::move(state), std::move(e.stop_rx),
                     std::move(e.ready_tx));
        });
    if (!started) return std::unexpected(started.error());
    (void)ready_rx.recv_timeout(options.mic_wait);
    // The state decides, not the result of the wait: a timeout leaves `Starting`, and the thread
    // may still switch to `Running` later.
    MicState s = state->get();
    switch (s.kind) {
      case MicState::Kind::Starting:
        log::warn(
            kLog, "microphone: no answer in {} s, going on without it",
            std::chrono::duration_cast<std::chrono::seconds>(options.mic_wait)
                .count());
        break;
      case MicState::Kind::Failed:
        r.errors_.push_back("microphone: " + s.failure);
        break;
      case MicState::Kind::Denied:
        r.errors_.push_back("microphone: access denied");
        break;
      default:
        break;
    }
  }

  if (options.record_system) {
    auto [chunk_tx, chunk_rx] = util::make_channel<capture::Chunk>();
    if (auto t = tap::tap_start(std::move(chunk_tx), start); !t) {
      r.errors_.push_back("system audio: " + t.error());
    } else {
      // Set before the writer is spawned, so that a failed spawn leaves a value whose destructor
      // stops the tap.
      r.tap_on_ = true;
      r.notes_.system = true;
      {
        std::lock_guard lock(state->mu);
        state->system_running = true;
      }
      auto writer =
          capture::spawn_writer(*r.threads_, std::move(chunk_rx),
                                dir / "system.wav", "system.wav", start);
      if (!writer) return std::unexpected(writer.error());  // stops the tap
      r.system_rx_ = std::move(*writer);
    }
  }

  // Read again, since the microphone may have answered while the tap was starting.
  MicState s = state->get();
  // A microphone that is still starting counts if system audio was requested, even when the tap
  // failed. In a recording of the microphone alone it must already be running.
  bool mic_counts =
      (r.mic_rx_ && s.kind == MicState::Kind::Running) ||
      (s.kind == MicState::Kind::Starting && options.record_system);
  if (!mic_counts && !r.tap_on_)
    return std::unexpected("nothing is recording: " + join(r.errors_, "; "));

  (void)write_lock();
  r.locked_ = true;
  // The short limit was for failed starts; from here on the usual stop limit applies to the join.
  r.join_limit_ = util::kDefaultStopLimit;
  return r;
}

namespace {

// A writer's answer given before the stop, else `collect`'s.
std::optional<capture::TrackReport> take_track(
    std::optional<util::Receiver<capture::TrackResult>> rx,
    std::optional<capture::TrackResult> early, std::string_view label,
    std::vector<std::string>& errors, std::chrono::milliseconds timeout) {
  if (!early) return capture::collect(std::move(rx), label, errors, timeout);
  // An early answer has already been taken out of the channel, so its error is reported here
  // instead of by `collect`.
  if (!early->has_value()) {
    errors.push_back(fmt::format("{} writer: {}", label, early->error()));
    return std::nullopt;
  }
  return std::move(early->value());
}

std::optional<std::string> peek_failure(
    std::optional<util::Receiver<capture::TrackResult>>& rx,
    std::optional<capture::TrackResult>& early) {
  if (!early && rx) {
    // The answer is moved into `early` because the channel yields it once. Later calls repeat the
    // same error from there, and `stop` still finds the result. A successful early answer is kept
    // too, but reported as no failure.
    if (auto answer = rx->try_recv()) early = std::move(*answer);
  }
  if (early && !early->has_value()) return early->error();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Recorder::track_failure() {
  if (auto e = peek_failure(mic_rx_, mic_early_)) return e;
  return peek_failure(system_rx_, system_early_);
}

std::expected<capture::SessionReport, std::string> Recorder::stop(
    std::chrono::milliseconds collect_timeout) && {
  // Warnings and state are captured before anything is ended: once `stop_tx_` is gone, the
  // microphone thread clears its capture pointer and a lost server would no longer show.
  std::vector<std::string> warnings = notes_.warnings();
  MicState s = notes_.mic_state();
  stop_tx_.reset();
  std::vector<std::string> errors = errors_;
  if (notes_.mic) {
    std::lock_guard lock(notes_.mic->mu);
    notes_.mic->system_running = false;
  }
  std::optional<std::string> system_lost;
  if (tap_on_) {
    // Asked while the tap still runs; the text is held back until the system track's sample count
    // is known.
    system_lost = tap::lost();
    tap::stop();
  }
  tap_on_ = false;

  std::optional<capture::TrackReport> mic;
  std::optional<std::string> mic_lost;
  // A running microphone whose writer failed or did not answer in time has
  // still captured audio: its file stays (the report's errors say why the
  // track is missing). Only a file that holds no captured audio is removed.
  bool keep_mic_file = false;
  if (s.kind == MicState::Kind::Running) {
    mic = take_track(std::move(mic_rx_), std::move(mic_early_), "mic", errors,
                     collect_timeout);
    keep_mic_file = !mic;
    {
      // Read after `take_track`, because the microphone thread sets this field before it closes
      // the channel its writer is waiting on.
      std::lock_guard lock(notes_.mic->mu);
      if (notes_.mic->lost_at_stop) {
        mic_lost = server_lost("microphone", *notes_.mic->lost_at_stop, mic);
      }
    }
    // A report with 0 samples is dropped after `server_lost` has used it. `keep_mic_file` is still
    // false then, so the empty file is removed below; with no report at all it is true and the
    // file stays.
    if (mic && mic->samples == 0) mic.reset();
  }
  mic_rx_.reset();
  if (!mic && !keep_mic_file) {
    std::error_code ec;
    std::filesystem::remove(dir_ / "mic.wav", ec);
  }
  std::optional<capture::TrackReport> system =
      take_track(std::move(system_rx_), std::move(system_early_), "system",
                 errors, collect_timeout);
  if (system_lost)
    errors.push_back(server_lost("system audio", *system_lost, system));
  if (mic_lost) errors.push_back(std::move(*mic_lost));

  capture::SessionReport report{started_unix_ms_, std::move(mic),
                                std::move(system), std::move(errors),
                                std::move(warnings)};
  // The report is already serialized when this fails, so the added error reaches the caller but
  // not the file.
  if (auto w = capture::write_pretty(report, dir_ / "session.json"); !w) {
    log::error(kLog, "cannot write session.json: {}", w.error());
    report.errors.push_back("cannot write session.json: " + w.error());
  }
  // Removed last, so other runs see a recording in progress until the tracks are collected and the
  // session file has been attempted. Clearing `locked_` keeps the destructor from removing a lock
  // file written later by another recording.
  remove_lock();
  locked_ = false;
  return report;
}

}  // namespace tessarine::recorder
