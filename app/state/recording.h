// The recording: the one running recording, the label of the start or stop
// job under way, the recordings being transcribed, and the recorder thread
// with its command channel (recorder_thread.h).
//
// Ownership and life: one `Recording` per application state. `open` starts
// the recorder thread; `close` (or the destructor) closes its channel and
// joins it, and the thread stops a capture it still holds.
//
// The life of one recording, as the jobs (jobs.h) drive it: a start job
// takes the busy label `kStarting`, has the recorder thread start a capture
// (`start_capture`) and makes the recording current (`set_current`); a stop
// job takes `kStopping`, takes the recording back out (`take_current`), has
// the recorder thread stop the capture (`stop_capture`) and hands the result
// to the processing (processing.h), which keeps its id among the
// transcribing ones (`add_transcribing`) until its outcome is in place. The
// job frame gives the busy label back (`clear_busy`).
//
// Locking: the current recording, the busy label, the transcribing set, the
// left recordings and the channel each have their own lock. No member holds two
// of them at once or calls out while holding one, except `retitle`, which holds
// the lock of the current recording across its caller's queue write and emit
// (so that a new title lands on the recording that ran when it began). No
// caller may hold a lock of another part of the state while calling in, and
// none is held while a job waits for the recorder thread.
//
// Thread-safety: every member may be called from any thread.
#ifndef TESSARINE_APP_STATE_RECORDING_H_
#define TESSARINE_APP_STATE_RECORDING_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/state/guarded.h"
#include "app/state/recorder_thread.h"
#include "capture/recorder/recorder.h"
#include "core/util/channel.h"
#include "core/util/workers.h"

namespace tessarine::state {

// The running recording.
struct Current {
  std::string id;     // client UUID (v4, lower-case); names dir and session
  std::string title;  // never empty
  recorder::Notes notes;
  std::int64_t started_ms = 0;  // Unix milliseconds
};

// The failures of the recorder thread's start and stop as the jobs see them.
inline constexpr std::string_view kStartTimedOut =
    "Не удалось начать запись: устройство не отвечает";
inline constexpr std::string_view kStopTimedOut =
    "Не удалось остановить запись вовремя: звук остался на диске";
// The recorder thread's channel is closed (the program ends).
inline constexpr std::string_view kSendClosed = "sending on a closed channel";
// The recorder thread went away without answering.
inline constexpr std::string_view kReplyClosed =
    "channel is empty and sending half is closed";

// The job under way; the status shows it as "starting" or "stopping".
enum class Busy { kStarting, kStopping };

class Recording {
 public:
  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // `close()`.
  ~Recording();

  // Starts the recorder thread (`run_recorder`) over a new command channel.
  // Called once. Error "failed to spawn thread".
  std::expected<void, std::string> open(CaptureFactory start_capture);
  // Hands `cmd` to the recorder thread; false when the channel is closed (or
  // was never opened). Never waits.
  bool send(Cmd cmd);
  // Has the recorder thread start a capture for the session `id` into `dir`
  // with the microphone selection `mic_device`, waiting at most `timeout` for
  // its answer; `track_failed` hears of a writer that gives up while the
  // capture runs (on the recorder thread). Error: kSendClosed,
  // kStartTimedOut (the recorder thread then discards the capture when it
  // answers), kReplyClosed, kAlreadyRecording, or kStartFailed (the
  // capture's own error is in the log).
  std::expected<recorder::Notes, std::string> start_capture(
      const std::string& id, const std::filesystem::path& dir,
      const std::string& mic_device, std::chrono::milliseconds timeout,
      TrackFailed track_failed);
  // Has the recorder thread stop its capture, waiting at most `timeout`:
  // the stop's result, itself a failure when the capture's stop failed.
  // Error: kSendClosed, kStopTimedOut (the recorder thread then hands the
  // late result to `late`), kReplyClosed.
  std::expected<StopReply, std::string> stop_capture(
      std::chrono::milliseconds timeout, LateStop late);
  // Stops the capture of a start that cannot be recorded, dropping its
  // result and removing its directory; waits at most `timeout`.
  void discard_capture(std::chrono::milliseconds timeout);
  // Closes the channel and joins the recorder thread within `limit` (it
  // overruns only while it stops a capture; see core/util/workers.h for an
  // overrun and for a call on the recorder thread itself, which is not
  // waited for). A second call does nothing more.
  void close(std::chrono::milliseconds limit = util::kDefaultStopLimit);

  // The current recording.
  bool recording() const;
  bool is_current(std::string_view id) const;
  std::optional<Current> current() const;
  void set_current(Current current);
  // Takes the current recording out, leaving none.
  std::optional<Current> take_current();
  // Without a current recording: nothing, success. Otherwise, under the lock
  // of the current recording: `store(id)`; on success the title becomes
  // `title` and `changed()` runs. Error: `store`'s (the title is kept).
  std::expected<void, std::string> retitle(
      const std::string& title,
      const std::function<
          std::expected<void, std::string>(const std::string& id)>& store,
      const std::function<void()>& changed);

  // The busy label: at most one job at a time.
  std::optional<Busy> busy() const;
  // Takes the label for a job; false when another job has it.
  bool take_busy(Busy job);
  void clear_busy();

  // The recordings being transcribed, by client UUID.
  std::set<std::string> transcribing() const;
  bool is_transcribing(const std::string& id) const;
  // Adds `id`; false when it is there already.
  bool add_transcribing(const std::string& id);
  void remove_transcribing(const std::string& id);

  // The stopped recordings whose transcript could not be stored and that
  // wait on disk for the next try (processing.h), by client UUID, with the
  // failure's text: their session rows may still read "recording" when the
  // failure itself could not be written.
  std::map<std::string, std::string> left() const;
  void set_left(const std::string& id, std::string text);
  void clear_left(const std::string& id);

 private:
  Guarded<std::optional<Current>> current_;
  Guarded<std::optional<Busy>> busy_;
  Guarded<std::set<std::string>> transcribing_;
  Guarded<std::map<std::string, std::string>> left_;
  Guarded<std::optional<util::Sender<Cmd>>> tx_;
  util::WorkerGroup thread_;
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_RECORDING_H_
