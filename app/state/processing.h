// The processing after a stop: both tracks transcribed, the transcript
// stored as the session's part 0, the session closed and the recording
// directory deleted; the hints for the window; and the reprocessing of the
// recordings that waited for the speech models.
//
// Every recording being processed is in the recording's `transcribing` set
// (recording.h) from before its processing starts until its outcome (the
// hints, or the error in the last error and on the session) is in place.
// The program's end interrupts a processing at the next step of its
// transcription: the recording is then left on disk with report.json and its
// session open, for the next start.
//
// Thread-safety: any thread; no lock of the state is held while a track is
// transcribed or the queue is written.
#ifndef TESSARINE_APP_STATE_PROCESSING_H_
#define TESSARINE_APP_STATE_PROCESSING_H_

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_handle.h"
#include "app/state/app_state.h"
#include "app/state/notices.h"
#include "app/state/recorder_thread.h"
#include "capture/recorder/recorder.h"
#include "capture/report/report.h"
#include "core/queue/queue.h"

namespace tessarine::state {

inline constexpr std::string_view kNoModels =
    "модели распознавания ещё не загружены; запись сохранена на диске";
// The failure of a recording that holds no audio because of errors (the
// capture's errors go to the log). It begins like the other recognition
// failures, which the window tells apart from sending failures by that
// beginning.
inline constexpr std::string_view kNoAudio =
    "распознавание: запись не сохранила звук, подробности в журнале "
    "приложения";

// The failure of a transcript that could not be stored (the queue did not
// open, or the part or the closing was not written: a full disk, an I/O
// error, a file held too long by another writer); the queue's text goes to
// the log.
inline constexpr std::string_view kNotStored =
    "Не удалось записать расшифровку на диск, запись сохранена и будет "
    "обработана снова";

// The failure of a recording whose session is no longer in the queue (the
// queue file was replaced or deleted since the recording started); the
// recording's folder follows.
inline constexpr std::string_view kNotInQueue =
    "Расшифровка не сохранена: этой записи больше нет в очереди (файл "
    "очереди заменён или удалён). Звук записи остался на диске: ";

// How a processing that did not deliver its recording ended.
enum class FailureKind {
  // The recording itself failed (no models yet, a track that cannot be
  // transcribed, no audio): recorded on the session as failed, tried again
  // only after a models download or "retry all".
  kFinal,
  // Its transcript could not be stored: the recording stays on disk with
  // its session open, and is taken up again at the next start and by
  // "retry all"; never marked failed. Also a recording whose session is no
  // longer in the queue: it stays on disk, and nothing takes it up.
  kKept,
  // The program's end stopped it: nothing is recorded; the next start takes
  // it up.
  kInterrupted,
};

struct Failure {
  FailureKind kind = FailureKind::kFinal;
  std::string text;
};

// The hints for a processed recording: one "mic" hint per warning, then the
// silent-microphone hint, then the silent-system-audio hint (rms strictly
// below 1e-5f; NaN gives none; a missing track gives none).
std::vector<Hint> hints_for(const std::vector<std::string>& warnings,
                            const capture::SessionReport& report);

// Transcribes both tracks, stores part 0 and closes the session (one queue
// operation, only while the session's row is there), deletes the
// directory. The first failure is returned: kFinal with "модели
// распознавания ещё не загружены; запись сохранена на диске" without a
// recognizer, with the recognizer's or kNoAudio (the report's errors logged
// at Error); kKept with kNotStored (the queue's text logged at Error) when
// the queue does not open or the part or the closing is not written, and
// with kNotInQueue and the folder when the session's row is gone (nothing is
// stored, the folder stays). Once `stop` is requested nothing more is done
// and the failure is kInterrupted (nothing stored, nothing deleted): it is
// looked at before each track, and a track being transcribed stops at its
// next step (whatever the recognizer answers then counts as interrupted).
std::expected<void, Failure> process_recording(
    const AppState& state, const std::string& client_uuid,
    const capture::SessionReport& report, std::stop_token stop = {});

// Writes `failure` on the session of `uuid` in `q`: kFinal as failed with the
// largest next try (tried again only after a models download or "retry
// all"); kKept as not failed and due at once (the session stays open for
// the next start and "retry all"); kInterrupted not at all. Error: the
// queue's text.
queue::Status write_failure(queue::Queue& q, const std::string& uuid,
                            const Failure& failure);

// `write_failure` on a queue of its own, each failure to do so logged at
// Error; a kKept one also marks the recording left
// (`Recording::set_left`) first, so that the list shows it stopped even
// when the queue cannot be written.
void record_failure(AppState& state, const std::string& uuid,
                    const Failure& failure);

// After a recording was delivered: an earlier failure on its session is
// forgotten (`Queue::clear_failure`, a failure to do so logged at Error)
// and its left mark removed.
void record_delivered(AppState& state, const std::string& uuid);

// The processing after one stop: runs on the calling thread (the stop job
// starts it on a thread of its own with `start_processing`). The outcome
// (the hints, or the failure on the session and its text in `last_error`)
// is in place before the recording leaves `transcribing`; "state-changed"
// follows. A transcript that could not be stored (kKept) leaves the
// recording with report.json written beside its tracks (when it can be) for
// the next start or "retry all". Interrupted through `stop` (the program
// ends), the recording is left as it is for the next start, with
// report.json written beside its tracks: no failure is recorded and
// `last_error` is not touched.
void process_stopped(const Handle& handle, const State& state,
                     const std::string& client_uuid, const StopReply& result,
                     const recorder::Notes& notes, std::stop_token stop = {});

// What the stop job does once it has a stop result: report.json when no
// recognizer is installed (a failure to write it logged at Error: the
// recording is then found again only by "retry all", which rebuilds the
// report from the tracks), the UUID added to `transcribing`,
// "state-changed", and the processing thread. Error: "failed to spawn
// thread".
std::expected<void, std::string> start_processing(
    const Handle& handle, const State& state, const std::string& client_uuid,
    StopReply result, recorder::Notes notes);

// Transcribes again every recording directory that holds report.json and is
// neither the running recording nor being transcribed; a failure is
// recorded as `record_failure` does and logged at Error. A stop request
// ends the pass, leaving the rest (and an interrupted one) as they are.
void reprocess_pending(const Handle& handle, std::stop_token stop = {});

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_PROCESSING_H_
