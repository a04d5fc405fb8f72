// Finishing interrupted recordings at start-up and after "retry all".
#include "app/state/recovery.h"

#include <algorithm>
#include <stop_token>
#include <utility>
#include <vector>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/app_state.h"
#include "app/state/processing.h"
#include "app/state/recording_folder.h"
#include "capture/recorder/lock.h"
#include "core/util/log.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tessarine::state";

// A session this pass owns: its id is in the transcribing set and its folder is held. The hold
// makes the type move-only, and the folder stays held for as long as the value lives.
struct Claimed {
  std::string uuid;
  std::uint64_t started_unix_ms = 0;
  DirHold hold;
};

// Takes the item by value so that the folder hold lasts through finishing, processing and
// recording the outcome, and ends with this call.
void finish_and_process(const Handle& handle, const State& state, Claimed item,
                        bool& lock_checked, std::stop_token stop) {
  // An exception inside becomes a final failure below, so the session still gets an outcome and
  // its id still leaves the transcribing set.
  auto caught = logging::catch_panic([&] {
    const fs::path dir = state->recordings_dir / item.uuid;
    capture::SessionReport report =
        finish_interrupted(dir, item.started_unix_ms);
    // The tracks ran side by side, so the longer one counts, not the sum: 3.0 s of mic and 2.5 s
    // of system are logged as 3.0 s.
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
    // Nothing is written to the queue here, which leaves the row open and therefore listed again
    // by a later pass.
    log::info(kTarget, "interrupted recording {}: left for the next start",
              item.uuid);
  } else {
    log::error(kTarget, "interrupted recording {}: {}", item.uuid,
               outcome.error().text);
    record_failure(*state, item.uuid, outcome.error());
  }
  // Comes after the outcome is recorded: released earlier, a session whose row is still open could
  // be claimed by a second pass.
  state->recording().remove_transcribing(item.uuid);
  notify(handle);
}

}  // namespace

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
    // Asked again for each row, since a job may begin while the loop runs.
    if (state->recording().busy()) {
      log::info(kTarget, "interrupted recording {}: a job runs, left for later",
                row.client_uuid);
      continue;
    }
    // A refused add means that someone else is processing the id; it must not be released here, as
    // the entry is theirs.
    if (!state->recording().add_transcribing(row.client_uuid)) continue;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return;
  auto still = q->open_sessions();
  std::vector<Claimed> claimed;
  for (const queue::Pending& row : rows) {
    const std::string& uuid = row.client_uuid;
    // Each path that does not reach `claimed` has to call this, or the id stays in the set and
    // later passes skip the session.
    auto released = [&] { state->recording().remove_transcribing(uuid); };
    // Without the second listing no claim can be confirmed, so all are given back; the warning
    // follows once, after the loop.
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
    // The `error_code` overload does not throw, which would leave ids claimed with nothing to
    // release them.
    if (!fs::is_directory(dir, ec)) {
      log::info(kTarget, "interrupted recording {}: its folder is gone", uuid);
      const Failure lost{FailureKind::kFinal, std::string(kRecordingLost)};
      if (auto r = write_failure(*q, uuid, lost); !r) {
        log::error(kTarget, "interrupted recording {}: {}", uuid, r.error());
      }
      released();
      continue;
    }
    auto hold = DirHold::take(dir);
    if (!hold) {
      if (hold.error().refusal == HoldRefusal::kHeld) {
        log::info(kTarget, "recording {} is held by a running capture", uuid);
      } else {
        log::warn(kTarget, "interrupted recording {}: {}", uuid,
                  hold.error().text);
      }
      released();
      continue;
    }
    // A negative start time becomes 0 instead of wrapping to a huge unsigned value; 1000 stays
    // 1000.
    claimed.push_back({uuid,
                       static_cast<std::uint64_t>(
                           std::max<std::int64_t>(0, row.started_at_ms)),
                       std::move(*hold)});
  }
  if (!still) {
    log::warn(kTarget, "interrupted recordings not looked for: {}",
              still.error());
  }
  // Also needed when nothing was claimed, because a lost recording may just have been marked
  // failed.
  notify(handle);
  if (claimed.empty()) return;
  // Shared with the thread's function so that the ids are still at hand here if the thread cannot
  // be started.
  auto items = std::make_shared<std::vector<Claimed>>(std::move(claimed));
  auto spawned = logging::spawn_owned(
      state->workers.processing, "recovery",
      [handle, state, items](std::stop_token stop) {
        bool lock_checked = false;
        for (Claimed& item : *items) {
          // Goes on through the list instead of breaking off, so that every remaining id is
          // released.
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

std::expected<void, std::string> retry_unfinished(const Handle& handle,
                                                  AppState& state) {
  auto q = state.queue();
  if (!q) return std::unexpected(q.error());
  if (auto done = q->retry_all(); !done) return done;
  // Runs after `retry_all` because it sees only open sessions. Its own problems are logged, not
  // returned, so success here means only that the sessions were made due again.
  recover_interrupted(handle);
  return {};
}

}  // namespace tessarine::state
