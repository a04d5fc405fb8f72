// Recordings that a run of the program did not finish (a crash, `kill -9`,
// power loss, or a quit that left the transcription to the next start) and
// the tracks a failed writer left behind.
//
// A recording directory is held (an exclusive `flock` on the directory) by
// the process whose capture writes into it, from the start of the capture
// until its stop; the system lets go of it when that process dies. The
// start-up recovery takes up only directories nobody holds.
//
// What a crash leaves: the session row open ("recording"), the track files
// with headers as of their last refresh (up to 5 s short) or already
// finished, possibly `session.json` (the stop had finished) or `report.json`
// (the quit path or a stop without speech models wrote it), and maybe the
// recording lock file naming a dead process.
#ifndef TESSARINE_APP_STATE_RECOVERY_H_
#define TESSARINE_APP_STATE_RECOVERY_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"
#include "capture/report/report.h"

namespace tessarine::state {

// An exclusive hold on a recording directory; released when destroyed.
// Thread-safety: a value belongs to one thread at a time.
class DirHold {
 public:
  // Takes the hold without waiting. Error: "held" when another open
  // description (this process or another) holds it, else the operating
  // system's text (the directory is missing, for example).
  static std::expected<DirHold, std::string> take(
      const std::filesystem::path& dir);
  DirHold(DirHold&& o) noexcept;
  DirHold& operator=(DirHold&& o) noexcept;
  DirHold(const DirHold&) = delete;
  DirHold& operator=(const DirHold&) = delete;
  ~DirHold();

 private:
  explicit DirHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::string_view kHeld = "held";

// Added to the errors of a report built from the files at the next start.
inline constexpr std::string_view kInterruptedNote =
    "the recording was interrupted; finished at the next start";
// The failure of an open session whose recording directory is gone. Both
// failure texts begin like recognition failures, which the window tells
// apart from sending failures by that beginning.
inline constexpr std::string_view kRecordingLost =
    "распознавание: запись прервалась, и её звук не найден на диске";
// The failure of a recording that holds no audio because of errors; the
// errors follow, joined with "; ".
inline constexpr std::string_view kNoAudio =
    "распознавание: запись не сохранила звук: ";

// Whether a track file name from a report is a plain name in the
// recording's own directory (the only kind that is opened).
bool plain_file_name(const std::string& name);

// Whether every track that `report` names with samples holds at least those
// samples on disk in `dir` (a report written before its tracks reached the
// disk may name more).
bool tracks_hold(const std::filesystem::path& dir,
                 const capture::SessionReport& report);

// The track `file` in `dir` as its samples on disk give it: the file is
// finished first (header set to the whole samples, see wav::finish_file);
// offset 0, input rate 0 and no wall time, as nobody measured them. None
// when the file does not exist or cannot be finished (logged at Warn).
std::optional<capture::TrackReport> track_from_file(
    const std::filesystem::path& dir, const std::string& file);

// Fills in the tracks whose writer failed during the recording ("{label}
// writer: {error}" among the report's errors) from their files, so that
// what they wrote before the failure is transcribed.
void add_failed_tracks(const std::filesystem::path& dir,
                       capture::SessionReport& report);

// The report of an interrupted recording in `dir`: `report.json` as it
// stands when it reads and its tracks hold what it names (`tracks_hold`);
// otherwise both track files finished and measured (`track_from_file`),
// with the offsets, input rates, wall times, warnings and errors that the
// untrusted `report.json` or else `session.json` gives when it reads, the
// start time from it or else `started_unix_ms`, and `kInterruptedNote`
// added to the errors (a report that does not hold is logged at Warn); that
// report is then written to `report.json` (a failure to write it is logged
// at Warn). Never fails: a directory without tracks gives a report without
// tracks.
capture::SessionReport finish_interrupted(const std::filesystem::path& dir,
                                          std::uint64_t started_unix_ms);

// At start-up, before anything can start a recording, and after "retry
// all" (settings_commands.h): every session that is still open (neither
// closed, finished nor failed) and is neither current nor being transcribed
// is taken up; while a start or stop job runs, none is (the next start or
// retry takes them). Each is added to `transcribing` first (so the window
// shows it as transcribed) and dropped again when the queue, listed once
// more, no longer has it open. Its directory missing: the session gets the
// failure `kRecordingLost` (an Info line). Its directory held by a live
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

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_RECOVERY_H_
