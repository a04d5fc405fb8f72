// The recorder thread and its capture seam: the one thread that starts and
// stops captures, at most one at a time, on the commands of the start and
// stop jobs.
//
// Ownership: the thread belongs to `Recording` (recording.h), which holds the
// only sender of its command channel; closing that channel ends the loop. A
// capture the thread still holds then is stopped, so that both tracks are
// finished on disk, and its report is written beside them for the next
// start (its session stays open).
//
// Replies travel through reply slots (reply_slot.h): a start whose requester
// gave up is discarded at once (no capture runs unseen); a stop whose
// requester gave up hands its result to the command's `late` callback. The
// thread knows nothing of the jobs or the processing: what happens on a
// failed track writer or a late stop result is the requester's, given with
// its command.
//
// Thread-safety: `Capture` is used by the recorder thread only; the command
// types are values moved across threads, and their callbacks run on the
// recorder thread.
#ifndef TESSARINE_APP_STATE_RECORDER_THREAD_H_
#define TESSARINE_APP_STATE_RECORDER_THREAD_H_

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/state/reply_slot.h"
#include "capture/recorder/recorder.h"
#include "capture/report/report.h"
#include "core/util/channel.h"

namespace tessarine::state {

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
// capture's error message on failure (logged by the recorder thread, which
// answers the start with kStartFailed). Called on the recorder thread.
using CaptureFactory =
    std::function<std::expected<std::unique_ptr<Capture>, std::string>(
        const std::filesystem::path& dir, const std::string& mic_device)>;

// The real capture: `recorder::Recorder::start_with` with
// `recorder::Options::defaults()` and the microphone selection. While it
// runs, its directory is held (`DirHold`, recording_folder.h).
CaptureFactory real_capture();

using StartReply = std::expected<recorder::Notes, std::string>;
using StopReply = std::expected<capture::SessionReport, std::string>;

// A track writer of the running capture gave up: the session's id, the
// writer's error, and whether that was seen before. Called on the recorder
// thread every kTrackWatchInterval for as long as the capture runs with the
// failure standing.
using TrackFailed = std::function<void(
    const std::string& id, const std::string& failure, bool seen_before)>;
// A stop result nobody waited for any more: the session's id, the result and
// the capture's notes. Called on the recorder thread.
using LateStop = std::function<void(const std::string& id, StopReply result,
                                    recorder::Notes notes)>;

struct StartCmd {
  std::string id;  // the session's client UUID
  std::filesystem::path dir;
  std::string mic_device;
  ReplySender<StartReply> reply;
  TrackFailed track_failed;  // may be empty
};

struct StopCmd {
  ReplySender<StopReply> reply;
  // Set by a start that could not be recorded: the capture is stopped, its
  // result dropped and its directory removed, whether or not the reply is
  // delivered.
  bool discard = false;
  LateStop late;  // may be empty: a late result is then dropped
};

using Cmd = std::variant<StartCmd, StopCmd>;

// The replies' failure texts: a start while a capture runs, a stop without
// one, a capture that did not start (its own error goes to the log).
inline constexpr std::string_view kAlreadyRecording = "запись уже идёт";
inline constexpr std::string_view kNotRecording = "запись не идёт";
inline constexpr std::string_view kStartFailed =
    "Не удалось начать запись, подробности в журнале приложения";

// The recorder thread's loop over `rx` until every sender is gone. While it
// holds a capture it looks at the track writers every kTrackWatchInterval
// and tells a writer that gave up to the start's `track_failed`.
void run_recorder(util::Receiver<Cmd> rx, CaptureFactory start_capture);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_RECORDER_THREAD_H_
