// The program's way out: every thread of the state stopped and joined in a
// fixed order, the running recording stopped through the normal stop path.
#include "app/state/shutdown.h"

#include <algorithm>
#include <chrono>

#include "app/state/jobs.h"
#include "app/state/status.h"
#include "core/util/log.h"

namespace tessarine::state {
namespace {

constexpr std::string_view kTarget = "tessarine::state";
// Beyond a job's own time-out: its queue and file work.
constexpr std::chrono::milliseconds kJobMargin{5'000};

// Waits for the running start or stop job; false when it is still running.
bool wait_for_job(AppState& state, std::chrono::milliseconds limit) {
  if (state.workers.jobs.wait_idle(limit)) return true;
  const std::optional<Busy> busy = state.recording().busy();
  log::warn(kTarget, "exit: the {} job did not end within {} ms",
            busy ? busy_text(*busy) : "recording", limit.count());
  return false;
}

}  // namespace

void shutdown(const Handle& handle) {
  State state = handle ? handle->state() : nullptr;
  if (!state) return;
  Workers& w = state->workers;
  const Options& o = state->options();
  log::info(kTarget, "exit: stopping the background work");

  // No new start from here on; a transcription stops at its next step.
  state->closing.store(true);
  w.processing.request_stop();

  // Detection first, so that it cannot start or stop a recording meanwhile.
  w.detection.stop_and_join(util::kDefaultStopLimit);

  // A start still running is finished first, so that what it started is
  // stopped like any recording.
  bool idle = wait_for_job(
      *state, std::max(o.start_timeout, o.stop_timeout) + kJobMargin);
  if (idle && state->recording().recording()) {
    log::info(kTarget, "exit: stopping the recording");
    begin_stop(handle);
    idle = wait_for_job(*state, o.stop_timeout + kJobMargin);
  }
  // The recorder thread, then the rest of the background work, each group
  // within its bound; a job that did not end is not waited for again.
  state->stop_threads(idle ? util::kDefaultStopLimit
                           : std::chrono::milliseconds(0));
  if (o.end_token_reads) o.end_token_reads();
  log::info(kTarget, "exit: background work stopped");
}

}  // namespace tessarine::state
