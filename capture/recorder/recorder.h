// One recording: creates the recording directory, starts the microphone
// thread and the system-audio tap with one track writer each, decides whether
// anything records at all, and at stop ends both tracks, collects their
// reports and writes `session.json`. `Notes` is the small copyable handle the
// application keeps while the recording runs.
//
// Thread-safety: a `Recorder` is used by one thread (the application's
// recorder thread). `Notes` copies may be read from any thread.
#ifndef TESSARINE_CAPTURE_RECORDER_RECORDER_H_
#define TESSARINE_CAPTURE_RECORDER_RECORDER_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/mic/mic.h"
#include "capture/recorder/lock.h"
#include "capture/report/report.h"
#include "capture/writer/writer.h"
#include "core/util/channel.h"
#include "core/util/workers.h"

namespace tessarine::recorder {

using Clock = std::chrono::steady_clock;
using mic::MicBackend;

struct Options {
  std::string mic_device = "auto";  // "", "auto", "builtin" or a device name
  std::chrono::milliseconds mic_wait{4000};    // wait for the mic's answer
  std::chrono::milliseconds mic_grace{20000};  // "connecting" shown this long
  bool record_mic = true;
  bool record_system = true;
  MicBackend mic_backend = MicBackend::CoreAudio;

  // The defaults above, with `mic_backend` read from TESSARINE_MIC_BACKEND at
  // every call: AvEngine exactly for the value "avengine", else CoreAudio.
  static Options defaults();
};

// The backend that TESSARINE_MIC_BACKEND selects right now.
MicBackend backend_from_env();

struct MicState {
  enum class Kind { Off, Starting, Running, Denied, Failed };
  Kind kind = Kind::Off;
  std::string failure;  // the error's message for Failed, else empty

  static MicState off() { return {}; }
  static MicState starting() { return {Kind::Starting, {}}; }
  static MicState running() { return {Kind::Running, {}}; }
  static MicState denied() { return {Kind::Denied, {}}; }
  static MicState failed(std::string text) {
    return {Kind::Failed, std::move(text)};
  }
  bool operator==(const MicState&) const = default;
};

// The microphone state of one recording, shared by its microphone thread
// (the one writer) and every `Notes` copy.
struct SharedMicState {
  std::mutex mu;
  MicState state;
  // The sound server's error text when the running microphone was without
  // its server at the stop; set by the microphone thread before it ends the
  // capture (so before its track writer answers).
  std::optional<std::string> lost_at_stop;
  // The running microphone capture, set by the microphone thread while it
  // holds it, for its `lost()`.
  const mic::Guard* capture = nullptr;
  // The tap runs for this recording (from its start to the stop).
  bool system_running = false;
  MicState get() {
    std::lock_guard lock(mu);
    return state;
  }
  void set(MicState s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
};

// The warning for the microphone `state` at `elapsed` since the recording
// start: "Микрофон подключается…" while starting within `grace`; "Микрофон не
// запустился{}. Выберите другой микрофон в настройках" when still starting
// after it or failed; "Нет доступа к микрофону{}. Разрешите его в системных
// настройках" when denied; none otherwise. {} is " — записывается только
// звук системы" when `system` is set and empty otherwise.
std::optional<std::string> mic_warning(const MicState& state,
                                       std::chrono::nanoseconds elapsed,
                                       std::chrono::nanoseconds grace,
                                       bool system);

// The warnings of a capture that is without its sound server (it records
// again once the server answers).
inline constexpr std::string_view kMicNoServer =
    "Микрофон не записывается: звуковой сервер не отвечает";
inline constexpr std::string_view kSystemNoServer =
    "Звук системы не записывается: звуковой сервер не отвечает";

struct Notes {
  Clock::time_point started;
  std::chrono::milliseconds grace{20000};
  std::shared_ptr<SharedMicState> mic;
  bool system = false;

  // A copy of the current microphone state.
  MicState mic_state() const;
  // The warnings for this moment: the microphone's (`mic_warning`, whose
  // `system` flag counts only while the tap has its server), then
  // `kMicNoServer` while the running microphone and `kSystemNoServer` while
  // the running tap is without its sound server.
  std::vector<std::string> warnings() const;
};

// The value-less message of the microphone thread's stop and ready channels.
struct Signal {};

class Recorder {
 public:
  // Starts a recording in `dir` (created with its parents). Fails with the
  // directory's I/O error, a clock error, "failed to spawn thread", or
  // "nothing is recording: " followed by the start errors joined with "; ".
  // On success the lock file is written (a failure to write it is ignored).
  static std::expected<Recorder, std::string> start_with(
      const std::filesystem::path& dir, const Options& options);

  // Ends the recording: stops the microphone and the tap, collects the track
  // reports and writes "session.json". Writing "session.json" is best
  // effort: a failure adds "cannot write session.json: {}" to the report's
  // errors and the log, and the report is still returned; the track files
  // stay and the lock file is removed in every case. "mic.wav" is removed
  // when the microphone was not running at stop or captured nothing; it stays
  // when the running microphone's writer failed or was late. Blocks for the
  // tap's teardown and at most `collect_timeout` per track writer. A writer
  // answers once its file is flushed to the disk (also after an error), so
  // the tracks are on the disk before "session.json" is written and the
  // lock file removed.
  std::expected<capture::SessionReport, std::string> stop(
      std::chrono::milliseconds collect_timeout = capture::kCollectTimeout) &&;

  // The error of a track writer that ended during the recording (a full
  // disk, for example), or none while both write (or a writer ended without
  // an error). Does not wait. The writer's answer is kept for `stop`.
  std::optional<std::string> track_failure();

  const Notes& notes() const { return notes_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<std::string>& errors() const { return errors_; }
  std::uint64_t started_unix_ms() const { return started_unix_ms_; }

  // A recorder destroyed (or assigned over) without `stop` ends its capture
  // all the same: the microphone thread is told to end, the tap is stopped
  // (blocking for its teardown), both writers finish their files on their
  // own, and the lock file is removed. No report and no "session.json" are
  // written. A Warn log line says so.
  ~Recorder();
  Recorder(Recorder&& o) noexcept;
  Recorder& operator=(Recorder&& o) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

 private:
  Recorder() = default;
  // Ends what this value still holds (see the destructor).
  void abandon() noexcept;

  // The microphone and writer threads of this recording, joined when the
  // value goes (after `abandon` or `stop` has ended what they serve).
  std::unique_ptr<util::WorkerGroup> threads_;
  std::chrono::milliseconds join_limit_ = util::kDefaultStopLimit;
  std::optional<util::Sender<Signal>> stop_tx_;
  std::optional<util::Receiver<capture::TrackResult>> mic_rx_;
  std::optional<util::Receiver<capture::TrackResult>> system_rx_;
  // Answers that writers gave before the stop (see track_failure).
  std::optional<capture::TrackResult> mic_early_;
  std::optional<capture::TrackResult> system_early_;
  std::filesystem::path dir_;
  std::vector<std::string> errors_;
  Notes notes_;
  std::uint64_t started_unix_ms_ = 0;
  bool tap_on_ = false;  // the tap runs and this value must stop it
  bool locked_ = false;  // the lock file was written for this recording
};

}  // namespace tessarine::recorder

#endif  // TESSARINE_CAPTURE_RECORDER_RECORDER_H_
