// Finishing interrupted recordings at start-up, and the tracks of failed
// writers.
#include "app/state/recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stop_token>
#include <utility>
#include <vector>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/app_state.h"
#include "app/state/processing.h"
#include "capture/recorder/lock.h"
#include "core/util/log.h"
#include "core/wav/wav_finish.h"
#include "core/wav/wav_writer.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tessarine::state";
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kTrackRate = 16000;

struct Claimed {
  std::string uuid;
  std::uint64_t started_unix_ms = 0;
  DirHold hold;
};

// Takes the track measures that only the writer knew from `known`.
void take_writer_measures(capture::TrackReport& track,
                          const std::optional<capture::TrackReport>& known) {
  if (!known) return;
  track.offset_ms = known->offset_ms;
  track.input_rate = known->input_rate;
  track.wall_s = known->wall_s;
}

void finish_and_process(const Handle& handle, const State& state, Claimed item,
                        bool& lock_checked, std::stop_token stop) {
  auto caught = logging::catch_panic([&] {
    const fs::path dir = state->recordings_dir / item.uuid;
    capture::SessionReport report =
        finish_interrupted(dir, item.started_unix_ms);
    double seconds = 0.0;
    if (report.mic) seconds = std::max(seconds, report.mic->duration_s);
    if (report.system) seconds = std::max(seconds, report.system->duration_s);
    log::info(kTarget, "recovered interrupted recording {}: {:.1f} s of audio",
              item.uuid, seconds);
    if (!lock_checked) {
      // The lock of a dead process would tell the audio self test that a
      // recording runs.
      if (!recorder::recording_active()) recorder::remove_lock();
      lock_checked = true;
    }
    return process_recording(*state, item.uuid, report, stop);
  });
  std::expected<void, Failure> outcome =
      caught ? *caught
             : std::unexpected(
                   Failure{FailureKind::kFinal,
                           std::string(kInternalError) + caught.error()});
  if (outcome) {
    record_delivered(*state, item.uuid);
  } else if (outcome.error().kind == FailureKind::kInterrupted) {
    log::info(kTarget, "interrupted recording {}: left for the next start",
              item.uuid);
  } else {
    log::error(kTarget, "interrupted recording {}: {}", item.uuid,
               outcome.error().text);
    record_failure(*state, item.uuid, outcome.error());
  }
  state->recording().remove_transcribing(item.uuid);
  notify(handle);
}

}  // namespace

std::expected<DirHold, std::string> DirHold::take(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(std::string(kHeld));
    return std::unexpected(std::string(std::strerror(err)));
  }
  return DirHold(fd);
}

DirHold::DirHold(DirHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DirHold& DirHold::operator=(DirHold&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirHold::~DirHold() {
  if (fd_ >= 0) ::close(fd_);
}

bool plain_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<capture::TrackReport> track_from_file(const fs::path& dir,
                                                    const std::string& file) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / file, ec)) return std::nullopt;
  auto done = wav::finish_file(dir / file, kTrackRate);
  if (!done) {
    log::warn(kTarget, "cannot finish {}: {}", (dir / file).string(),
              done.error());
    return std::nullopt;
  }
  capture::TrackReport t;
  t.file = file;
  t.samples = done->samples;
  t.duration_s = static_cast<double>(done->samples) / kTrackRate;
  t.rms = done->rms;
  t.peak = done->peak;
  return t;
}

void add_failed_tracks(const fs::path& dir, capture::SessionReport& report) {
  auto failed = [&](std::string_view label) {
    const std::string prefix = fmt::format("{} writer: ", label);
    for (const auto& e : report.errors) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  };
  if (!report.mic && failed("mic"))
    report.mic = track_from_file(dir, "mic.wav");
  if (!report.system && failed("system")) {
    report.system = track_from_file(dir, "system.wav");
  }
}

bool tracks_hold(const fs::path& dir, const capture::SessionReport& report) {
  auto holds = [&](const std::optional<capture::TrackReport>& track) {
    if (!track || track->samples == 0) return true;
    if (!plain_file_name(track->file)) return false;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dir / track->file, ec);
    return !ec && size >= wav::kHeaderBytes &&
           (size - wav::kHeaderBytes) / 4 >= track->samples;
  };
  return holds(report.mic) && holds(report.system);
}

capture::SessionReport finish_interrupted(const fs::path& dir,
                                          std::uint64_t started_unix_ms) {
  std::optional<capture::SessionReport> known;
  if (auto kept = capture::read_report(dir / "report.json")) {
    if (tracks_hold(dir, *kept)) return *kept;
    // The report names samples that never reached the disk (the power
    // failed before the tracks were written out): the tracks are measured
    // again, and only what the writers alone knew is taken from it.
    log::warn(kTarget, "{}: report.json names samples its tracks lack",
              dir.string());
    known = *kept;
  } else if (auto r = capture::read_report(dir / "session.json")) {
    known = *r;
  }

  capture::SessionReport report;
  report.started_unix_ms = known ? known->started_unix_ms : started_unix_ms;
  if (known) {
    report.errors = known->errors;
    report.warnings = known->warnings;
  }
  report.mic = track_from_file(dir, "mic.wav");
  report.system = track_from_file(dir, "system.wav");
  if (report.mic)
    take_writer_measures(*report.mic, known ? known->mic : std::nullopt);
  if (report.system) {
    take_writer_measures(*report.system, known ? known->system : std::nullopt);
  }
  report.errors.emplace_back(kInterruptedNote);
  if (auto w = capture::write_compact(report, dir / "report.json"); !w) {
    log::warn(kTarget, "cannot write {}: {}", (dir / "report.json").string(),
              w.error());
  }
  return report;
}

void recover_interrupted(const Handle& handle) {
  State state = handle ? handle->state() : nullptr;
  if (!state) return;
  auto q = state->queue();
  if (!q) {
    log::warn(kTarget, "interrupted recordings not looked for: {}", q.error());
    return;
  }
  auto open = q->open_sessions();
  if (!open) {
    log::warn(kTarget, "interrupted recordings not looked for: {}",
              open.error());
    return;
  }
  // Claimed first, then looked at: a session that a job or a processing
  // is about to take is either current, under a running job, or already
  // among the transcribed ones; one whose processing ended since the
  // listing is no longer open when listed again below.
  std::vector<queue::Pending> rows;
  for (queue::Pending& row : *open) {
    if (state->recording().is_current(row.client_uuid)) continue;
    if (state->recording().busy()) {
      log::info(kTarget, "interrupted recording {}: a job runs, left for later",
                row.client_uuid);
      continue;
    }
    if (!state->recording().add_transcribing(row.client_uuid)) continue;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return;
  auto still = q->open_sessions();
  std::vector<Claimed> claimed;
  for (const queue::Pending& row : rows) {
    const std::string& uuid = row.client_uuid;
    auto released = [&] { state->recording().remove_transcribing(uuid); };
    if (!still) {
      released();
      continue;
    }
    if (std::ranges::none_of(*still, [&](const queue::Pending& p) {
          return p.client_uuid == uuid;
        })) {
      released();
      continue;
    }
    const fs::path dir = state->recordings_dir / uuid;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      log::info(kTarget, "interrupted recording {}: its folder is gone", uuid);
      if (auto r = q->record_failure(uuid, kRecordingLost, kNever, true); !r) {
        log::error(kTarget, "interrupted recording {}: {}", uuid, r.error());
      }
      released();
      continue;
    }
    auto hold = DirHold::take(dir);
    if (!hold) {
      if (hold.error() == kHeld) {
        log::info(kTarget, "recording {} is held by a running capture", uuid);
      } else {
        log::warn(kTarget, "interrupted recording {}: {}", uuid, hold.error());
      }
      released();
      continue;
    }
    claimed.push_back({uuid,
                       static_cast<std::uint64_t>(
                           std::max<std::int64_t>(0, row.started_at_ms)),
                       std::move(*hold)});
  }
  if (!still) {
    log::warn(kTarget, "interrupted recordings not looked for: {}",
              still.error());
  }
  notify(handle);
  if (claimed.empty()) return;
  auto items = std::make_shared<std::vector<Claimed>>(std::move(claimed));
  auto spawned = logging::spawn_owned(
      state->workers.processing, "recovery",
      [handle, state, items](std::stop_token stop) {
        bool lock_checked = false;
        for (Claimed& item : *items) {
          if (stop.stop_requested()) {
            // Still open: the next start takes it up again.
            state->recording().remove_transcribing(item.uuid);
            continue;
          }
          finish_and_process(handle, state, std::move(item), lock_checked,
                             stop);
        }
      });
  if (!spawned) {
    log::error(kTarget, "interrupted recordings not taken up: {}",
               spawned.error());
    for (const Claimed& item : *items) {
      state->recording().remove_transcribing(item.uuid);
    }
    notify(handle);
  }
}

}  // namespace tessarine::state
