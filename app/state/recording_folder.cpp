// A recording's folder: its hold, its report and its tracks as the disk
// gives them.
#include "app/state/recording_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/util/json.h"
#include "core/util/log.h"
#include "core/wav/wav_finish.h"
#include "core/wav/wav_writer.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tessarine::state";
constexpr std::uint32_t kTrackRate = 16000;

// Takes the track measures that only the writer knew from `known`.
void take_writer_measures(capture::TrackReport& track,
                          const std::optional<capture::TrackReport>& known) {
  // Without an earlier report of this track the three fields keep the defaults of TrackReport.
  if (!known) return;
  track.offset_ms = known->offset_ms;
  track.input_rate = known->input_rate;
  track.wall_s = known->wall_s;
}

}  // namespace

std::string folder_id(const fs::path& folder) {
  return json::utf8_lossy(folder.filename().string());
}

std::expected<DirHold, HoldError> DirHold::take(const fs::path& folder) {
  // The lock taken below belongs to this open descriptor; O_CLOEXEC keeps a program started from
  // here from inheriting it and holding the folder on after this process lets go.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        HoldError{HoldRefusal::kFailed, std::strerror(errno)});
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(HoldError{HoldRefusal::kHeld, "held"});
    }
    return std::unexpected(HoldError{HoldRefusal::kFailed, std::strerror(err)});
  }
  return DirHold(fd);
}

// The -1 left behind marks the source as empty, so its destructor does not close the descriptor
// and drop the lock.
DirHold::DirHold(DirHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DirHold& DirHold::operator=(DirHold&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirHold::~DirHold() {
  // Closing the descriptor also releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> write_report(
    const fs::path& folder, const capture::SessionReport& report) {
  return capture::write_compact(report, folder / kReportFile);
}

bool plain_file_name(const std::string& name) {
  // A name must stay inside the folder: "a/b" and ".." are refused, and so is "a..b". A NUL would
  // cut the path short in the system call.
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<capture::TrackReport> track_from_file(const fs::path& folder,
                                                    const std::string& file) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / file, ec)) return std::nullopt;
  auto done = wav::finish_file(folder / file, kTrackRate);
  if (!done) {
    log::warn(kTarget, "cannot finish {}: {}", (folder / file).string(),
              done.error());
    return std::nullopt;
  }
  capture::TrackReport t;
  t.file = file;
  t.samples = done->samples;
  // 32000 samples give 2.0 seconds; the cast keeps the fraction, so 8000 give 0.5.
  t.duration_s = static_cast<double>(done->samples) / kTrackRate;
  t.rms = done->rms;
  t.peak = done->peak;
  return t;
}

void add_kept_tracks(const fs::path& folder, capture::SessionReport& report) {
  // Only a track the report lacks is looked for; measures already there are kept.
  if (!report.mic) {
    report.mic = track_from_file(folder, std::string(kMicTrackFile));
  }
  if (!report.system) {
    report.system = track_from_file(folder, std::string(kSystemTrackFile));
  }
}

bool tracks_hold(const fs::path& folder, const capture::SessionReport& report) {
  auto holds = [&](const std::optional<capture::TrackReport>& track) {
    // A track that is absent or claims no samples has nothing to miss on disk.
    if (!track || track->samples == 0) return true;
    if (!plain_file_name(track->file)) return false;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(folder / track->file, ec);
    // The header test comes before the unsigned subtraction, which would wrap for a shorter file.
    // A sample is counted as 4 bytes: 4000 bytes after the header hold 1000 samples, and a report
    // of 1001 fails.
    return !ec && size >= wav::kHeaderBytes &&
           (size - wav::kHeaderBytes) / 4 >= track->samples;
  };
  return holds(report.mic) && holds(report.system);
}

capture::SessionReport finish_interrupted(const fs::path& folder,
                                          std::uint64_t started_unix_ms) {
  std::optional<capture::SessionReport> known;
  if (auto kept = capture::read_report(folder / kReportFile)) {
    if (tracks_hold(folder, *kept)) return *kept;
    // The report names samples that never reached the disk (the power
    // failed before the tracks were written out): the tracks are measured
    // again, and only what the writers alone knew is taken from it.
    log::warn(kTarget, "{}: report.json names samples its tracks lack",
              folder.string());
    known = *kept;
  } else if (auto r = capture::read_report(folder / kSessionFile)) {
    known = *r;
  }

  capture::SessionReport report;
  // The caller's start time is used only when neither report could be read.
  report.started_unix_ms = known ? known->started_unix_ms : started_unix_ms;
  if (known) {
    report.errors = known->errors;
    report.warnings = known->warnings;
  }
  // Measured from the fixed track names, not from the names in the old report.
  report.mic = track_from_file(folder, std::string(kMicTrackFile));
  report.system = track_from_file(folder, std::string(kSystemTrackFile));
  if (report.mic)
    take_writer_measures(*report.mic, known ? known->mic : std::nullopt);
  if (report.system) {
    take_writer_measures(*report.system, known ? known->system : std::nullopt);
  }
  // Added after the earlier errors were copied, so they stay in front.
  report.errors.emplace_back(kInterruptedNote);
  // A failed write costs only the saved copy: the caller still gets the report. After a good write
  // the next call finds report.json and returns it early, as long as the tracks hold its samples.
  if (auto w = write_report(folder, report); !w) {
    log::warn(kTarget, "cannot write {}: {}", (folder / kReportFile).string(),
              w.error());
  }
  return report;
}

}  // namespace tessarine::state
