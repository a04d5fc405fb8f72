// The window's commands on recorded sessions: the list, one transcript, the
// running recording's title, a session's labels, the text export, and the
// delivery card's "retry all".
//
// Every command that reaches the queue does so through `AppState::queue`
// (each queue operation on a connection of its own). Failures are returned as
// the texts the window shows. `list_sessions`, `get_transcript` and
// `export_transcript` change nothing and emit nothing.
//
// Thread-safety: any thread. The window calls all but the export on the main
// thread; the export blocks (the save dialog) and runs on a worker.
#ifndef TESSARINE_APP_STATE_SESSION_COMMANDS_H_
#define TESSARINE_APP_STATE_SESSION_COMMANDS_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_handle.h"
#include "app/state/app_state.h"
#include "core/queue/queue.h"
#include "core/util/json.h"

namespace tessarine::state {

inline constexpr std::string_view kSessionNotFound = "встреча не найдена";
inline constexpr std::string_view kNothingToExport =
    "В записи нет распознанного текста";
inline constexpr std::string_view kTranscribingState = "transcribing";
inline constexpr std::string_view kRecordingState = "recording";
inline constexpr std::string_view kErrorState = "error";

// The newest 200 sessions, newest first, as the queue lists them, except that
// a session being transcribed reads "transcribing", a stopped recording left
// on disk for another try (`Recording::left`) reads "error" with that
// failure as its last error (its row may still read "recording" when the
// failure could not be written), and any other session that the queue reads
// "recording" (still open) reads so only while it is the running recording
// or a start or stop job runs: otherwise nothing records or transcribes it
// (it waits for the next start or retry) and it reads "error", its last
// error as stored. Error: the queue's text.
std::expected<std::vector<queue::SessionInfo>, std::string> list_sessions(
    const AppState& state);

// One session's transcript record (sorted keys): "parts", "segments",
// "speakers", "started_at_ms", "state" (the queue's own) and "title". Only
// the newest 200 sessions are found ("встреча не найдена" otherwise). Any
// queue failure gives its text and no partial record.
std::expected<json::Json, std::string> get_transcript(
    const AppState& state, std::string_view client_uuid);

// Names the running recording: the title trimmed (blank: nothing changes);
// no recording: nothing changes. Holds the lock of the current recording
// across the queue write, the new title and the "state-changed" emit, so the
// title lands on the recording that ran when the call began. Error: the
// queue's text; the title is then unchanged.
std::expected<void, std::string> set_current_title(const Handle& handle,
                                                   AppState& state,
                                                   std::string_view title);

// Stores a session's title (trimmed; blank keeps the stored one) and then its
// speaker names (the queue drops blank names and trims the others), then
// emits "state-changed". A session that is not among the newest 200 (as for
// `get_transcript`, the only way the window learns of a session's speakers)
// changes nothing: "встреча не найдена". Error: the queue's text (a title
// stored before a failing name store stays). Blocking (database writes): the
// window runs it off the main thread, as `set_current_title`.
std::expected<void, std::string> save_session_labels(
    const Handle& handle, AppState& state, std::string_view client_uuid,
    std::string_view title, const queue::SpeakerMap& speakers);

// Saves a session's text export where the user chooses: finds the session
// ("встреча не найдена"), reads its segments (none: "В записи нет
// распознанного текста", no dialog) and speaker names, renders the text with
// `started_label` as its second line, asks for the path with the state's
// save dialog and the proposed file name (its error text is returned; a
// cancel gives none and writes nothing) and writes the file (`write_file`;
// "не удалось сохранить файл: {}"). Returns the chosen path. Blocks.
std::expected<std::optional<std::string>, std::string> export_transcript(
    const AppState& state, std::string_view client_uuid,
    std::string_view started_label);

// Writes `text` to `path` as it is (UTF-8, no byte-order mark): into a new
// temporary file in the same folder, flushed to disk, then renamed over
// `path`, so a failed write never leaves a partial file under the name; the
// temporary file is removed on failure. Error: "не удалось сохранить файл:
// {}" with the operating system's text.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view text);

// Makes every unfinished session due again and takes up the recordings left
// on disk for another try (`retry_unfinished`, recovery.h: processed on a
// background thread), then clears the last error and emits "state-changed".
// Error: the queue's text (the last error stays). Blocking (a database
// write): the window runs it off the main thread.
std::expected<void, std::string> retry_all(const Handle& handle,
                                           AppState& state);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SESSION_COMMANDS_H_
