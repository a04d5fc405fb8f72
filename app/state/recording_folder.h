// A recording's folder and its files: the folder "{recordings}/{id}" named
// by the session's client UUID, the two tracks ("mic.wav", "system.wav"),
// the capture's own report ("session.json"), the report kept for a later
// pass ("report.json"), and the hold (an exclusive `flock` on the folder)
// that the process whose capture writes into it keeps from the start of the
// capture until its stop; the system lets go of it when that process dies.
//
// What a crash leaves in a folder: the track files with headers as of their
// last refresh (up to 5 s short) or already finished, possibly
// `session.json` (the stop had finished) or `report.json` (the quit path or
// a stop without speech models wrote it).
//
// Knows nothing of the jobs, the processing or the queue.
//
// Thread-safety: free functions on the file system; `DirHold` values
// belong to one thread at a time.
#ifndef TESSARINE_APP_STATE_RECORDING_FOLDER_H_
#define TESSARINE_APP_STATE_RECORDING_FOLDER_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "capture/report/report.h"

namespace tessarine::state {

inline constexpr std::string_view kMicTrackFile = "mic.wav";
inline constexpr std::string_view kSystemTrackFile = "system.wav";
// Written by the capture's stop.
inline constexpr std::string_view kSessionFile = "session.json";
// Written for a later pass: the next start, "retry all" or the
// reprocessing after a models download.
inline constexpr std::string_view kReportFile = "report.json";

// The session's client UUID that a recording folder's name gives (bytes
// that are not UTF-8 replaced).
std::string folder_id(const std::filesystem::path& folder);

// Why a folder could not be held.
enum class HoldRefusal {
  kHeld,    // another open description (this process or another) holds it
  kFailed,  // the operating system refused (the folder is missing, ...)
};

struct HoldError {
  HoldRefusal refusal = HoldRefusal::kFailed;
  // "held", or the operating system's text.
  std::string text;
};

// An exclusive hold on a recording folder; released when destroyed.
class DirHold {
 public:
  // Takes the hold without waiting.
  static std::expected<DirHold, HoldError> take(
      const std::filesystem::path& folder);
  DirHold(DirHold&& o) noexcept;
  DirHold& operator=(DirHold&& o) noexcept;
  DirHold(const DirHold&) = delete;
  DirHold& operator=(const DirHold&) = delete;
  ~DirHold();

 private:
  explicit DirHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes `report` to the folder's report.json (compact form, replacing it).
// Error: the write's text.
std::expected<void, std::string> write_report(
    const std::filesystem::path& folder, const capture::SessionReport& report);

// Added to the errors of a report built from the files at the next start.
inline constexpr std::string_view kInterruptedNote =
    "the recording was interrupted; finished at the next start";

// Whether a track file name from a report is a plain name in the
// recording's own folder (the only kind that is opened).
bool plain_file_name(const std::string& name);

// Whether every track that `report` names with samples holds at least those
// samples on disk in `folder` (a report written before its tracks reached
// the disk may name more).
bool tracks_hold(const std::filesystem::path& folder,
                 const capture::SessionReport& report);

// The track `file` in `folder` as its samples on disk give it: the file is
// finished first (header set to the whole samples, see wav::finish_file);
// offset 0, input rate 0 and no wall time, as nobody measured them. None
// when the file does not exist or cannot be finished (logged at Warn).
std::optional<capture::TrackReport> track_from_file(
    const std::filesystem::path& folder, const std::string& file);

// Fills in each track that `report` does not name but whose file is in
// `folder` (`track_from_file`), so that what it holds is transcribed: the
// capture keeps the file of a running track only when its writer gave up
// (a full disk, say) or did not finish in time, and removes one that
// captured nothing.
void add_kept_tracks(const std::filesystem::path& folder,
                     capture::SessionReport& report);

// The report of an interrupted recording in `folder`: `report.json` as it
// stands when it reads and its tracks hold what it names (`tracks_hold`);
// otherwise both track files finished and measured (`track_from_file`),
// with the offsets, input rates, wall times, warnings and errors that the
// untrusted `report.json` or else `session.json` gives when it reads, the
// start time from it or else `started_unix_ms`, and `kInterruptedNote`
// added to the errors (a report that does not hold is logged at Warn); that
// report is then written to `report.json` (a failure to write it is logged
// at Warn). Never fails: a folder without tracks gives a report without
// tracks.
capture::SessionReport finish_interrupted(const std::filesystem::path& folder,
                                          std::uint64_t started_unix_ms);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_RECORDING_FOLDER_H_
