// The processing after a stop: both tracks transcribed, the transcript
// stored as the session's part 0, the session closed and the recording
// directory deleted; the hints for the window; and the reprocessing of the
// recordings that waited for the speech models.
//
// Every recording being processed is in the recording's `transcribing` set
// (recording.h) from before its processing starts until its outcome (the
// hints, or the error in the last error and on the session) is in place.
// The program's end interrupts a processing between tracks: the recording
// is then left on disk with report.json and its session open, for the next
// start.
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

namespace tessarine::state {

inline constexpr std::string_view kNoModels =
    "модели распознавания ещё не загружены; запись сохранена на диске";

// The outcome of a processing that the program's end interrupted. Never a
// failure of the recording: its session stays open and its directory, with
// report.json, stays for the next start.
inline constexpr std::string_view kLeftForNextStart = "left for the next start";

// The hints for a processed recording: one "mic" hint per warning, then the
// silent-microphone hint, then the silent-system-audio hint (rms strictly
// below 1e-5f; NaN gives none; a missing track gives none).
std::vector<Hint> hints_for(const std::vector<std::string>& warnings,
                            const capture::SessionReport& report);

// Transcribes both tracks, stores part 0, closes the session, deletes the
// directory. The first failure's text is returned ("модели распознавания ещё
// не загружены; запись сохранена на диске" without a recognizer). `stop` is
// looked at before each track: once it is requested nothing more is done and
// the error is exactly kLeftForNextStart (nothing stored, nothing deleted; a
// track already being transcribed is finished first).
std::expected<void, std::string> process_recording(
    const AppState& state, const std::string& client_uuid,
    const capture::SessionReport& report, std::stop_token stop = {});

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

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_PROCESSING_H_
