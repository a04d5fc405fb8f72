// Recordings that a run of the program did not finish (a crash, `kill -9`,
// power loss, or a quit that left the transcription to the next start), and
// those left on disk for another try: taken up at start-up and by "retry
// all".
//
// The start-up recovery takes up only recording folders nobody holds
// (`DirHold`, recording_folder.h). Besides the folder, a crash leaves the
// session row open ("recording") and maybe the recording lock file naming a
// dead process.
#ifndef TESSARINE_APP_STATE_RECOVERY_H_
#define TESSARINE_APP_STATE_RECOVERY_H_

#include <expected>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"

namespace tessarine::state {

class AppState;

// The failure of an open session whose recording folder is gone. It begins
// like the recognition failures, which the window tells apart from sending
// failures by that beginning.
inline constexpr std::string_view kRecordingLost =
    "распознавание: запись прервалась, и её звук не найден на диске";

// At start-up, before anything can start a recording, and after "retry
// all" (session_commands.h): every session that is still open (neither
// closed, finished nor failed) and is neither current nor being transcribed
// is taken up; while a start or stop job runs, none is (the next start or
// retry takes them). Each is added to `transcribing` first (so the window
// shows it as transcribed) and dropped again when the queue, listed once
// more, no longer has it open. Its folder missing: the session gets the
// failure `kRecordingLost` (an Info line). Its folder held by a live
// process: left alone. Otherwise, on a background thread, in start order:
// finished (`finish_interrupted`), one Info line "recovered interrupted
// recording {uuid}: {seconds} s of audio", the stale recording lock file
// removed (when it names no live process), then processed like a stopped
// recording (`process_recording`): delivered once transcribed (an earlier
// failure cleared, `record_delivered`), or, on a failure, an Error line and
// the failure recorded (`record_failure`): a final one (no speech models
// yet, for example) marks the session failed with `report.json` kept for
// `reprocess_pending`; a transcript that could not be stored (a full disk)
// leaves the session open for the next start or retry. Neither
// `last_error` nor the hints are touched. "state-changed" follows every
// change. A queue that does not open is logged at Warn and nothing is
// done; a failure that cannot be written is logged at Error.
void recover_interrupted(const Handle& handle);

// The one way a retry is made, by "retry all" (session_commands.h) and after
// a sign-in (sign_in_commands.h): makes every unfinished session due again
// (`Queue::retry_all`), then at once takes up the recordings that this
// reopens (`recover_interrupted`), so that none is left open with nothing
// processing it. Error: the queue's text; nothing is taken up then.
std::expected<void, std::string> retry_unfinished(const Handle& handle,
                                                  AppState& state);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_RECOVERY_H_
