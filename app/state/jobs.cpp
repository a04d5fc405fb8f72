// The start and stop requests, the job frame and the two job bodies.
#include "app/state/jobs.h"

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/processing.h"
#include "app/state/tray.h"
#include "core/util/log.h"
#include "core/util/uuid.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tessarine::state";

State require_state(const Handle& handle) {
  State state = handle ? handle->state() : nullptr;
  if (!state) logging::panic("application state is not registered");
  return state;
}

// Clears the busy label and tells the window, whatever way the job ends.
class BusyGuard {
 public:
  BusyGuard(const Handle& handle, AppState& state)
      : handle_(handle), state_(state) {}
  ~BusyGuard() {
    state_.recording().clear_busy();
    notify(handle_);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  const Handle& handle_;
  AppState& state_;
};

// A track writer of the running capture gave up: the first time, an Error
// line and the status error; every time, the normal stop is asked for once
// the recording is current and no job runs (a start job may still be making
// it current, a stop job may be on its way).
TrackFailed stop_on_track_failure(const Handle& handle) {
  std::weak_ptr<AppHandle> weak = handle;
  return [weak](const std::string& id, const std::string& failure,
                bool seen_before) {
    Handle h = weak.lock();
    State state = h ? h->state() : nullptr;
    if (!state) return;
    if (!seen_before) {
      log::error(kTarget, "recorder: a track writer failed, stopping: {}",
                 failure);
      state->notices().set_error(std::string(kTrackFailed));
      notify(h);
    }
    if (state->recording().is_current(id) && !state->recording().busy()) {
      begin_stop(h);
    }
  };
}

// A stop result that nobody waits for any more goes to the same processing
// as an in-time one.
LateStop process_late_stop(const Handle& handle) {
  std::weak_ptr<AppHandle> weak = handle;
  return [weak](const std::string& id, StopReply result,
                recorder::Notes notes) {
    Handle h = weak.lock();
    State state = h ? h->state() : nullptr;
    if (!state) return;
    log::warn(kTarget, "recorder: late stop reply for {}, processing it", id);
    auto started =
        start_processing(h, state, id, std::move(result), std::move(notes));
    if (!started) {
      log::error(kTarget, "recorder: processing of {} not started: {}", id,
                 started.error());
    }
  };
}

// A start that fails for a reason only the log can tell: the reason goes
// there, the window gets `shown`.
std::unexpected<std::string> start_failed(std::string_view shown,
                                          std::string_view why) {
  log::error(kTarget, "start recording: {}", why);
  return std::unexpected(std::string(shown));
}

void spawn_job(const Handle& handle, const State& state, std::string label,
               std::function<std::expected<void, std::string>()> body) {
  std::string name = label;
  auto spawned = logging::spawn_owned(
      state->workers.jobs, std::move(name),
      [handle, state, label = std::move(label), body = std::move(body)](
          std::stop_token) { run_job(handle, state, label, body); });
  if (!spawned) {
    // The request was accepted: give the busy label back before failing.
    state->recording().clear_busy();
    notify(handle);
    logging::panic(spawned.error());
  }
}

}  // namespace

void start_recording(const Handle& handle,
                     const std::optional<std::string>& title) {
  std::string t = title && !title->empty() ? *title : std::string(kDefaultTitle);
  begin_start(handle, std::move(t), false);
}

void stop_recording(const Handle& handle) { begin_stop(handle); }

void toggle_recording(const Handle& handle) {
  State state = require_state(handle);
  if (state->recording().recording()) {
    begin_stop(handle);
  } else {
    begin_start(handle, std::string(kDefaultTitle), true);
  }
}

void begin_start(const Handle& handle, std::string title, bool announce) {
  State state = require_state(handle);
  if (state->closing.load()) return;  // the program is on its way out
  if (state->recording().recording()) return;
  if (!state->recording().take_busy(Busy::kStarting)) return;
  state->notices().set_error(std::nullopt);
  state->notices().set_hints({});
  notify(handle);
  spawn_job(handle, state, "start recording",
            [handle, state, title = std::move(title), announce] {
              return start_job(handle, state, title, announce);
            });
}

void begin_stop(const Handle& handle) {
  State state = require_state(handle);
  if (!state->recording().take_busy(Busy::kStopping)) return;
  notify(handle);
  spawn_job(handle, state, "stop recording",
            [handle, state] { return stop_job(handle, state); });
}

void run_job(const Handle& handle, const State& state, std::string_view label,
             const std::function<std::expected<void, std::string>()>& body) {
  BusyGuard guard(handle, *state);
  log::info(kTarget, "{}: begin", label);
  auto outcome = logging::catch_panic(body);
  if (!outcome) {
    const std::string& m = outcome.error();
    log::error(kTarget, "{}: panic: {}", label, m);
    state->notices().set_error(std::string(kInternalError) + m);
  } else if (!*outcome) {
    const std::string& e = outcome->error();
    log::error(kTarget, "{}: failed: {}", label, e);
    state->notices().set_error(e);
  } else {
    log::info(kTarget, "{}: done", label);
  }
}

std::expected<void, std::string> start_job(const Handle& handle,
                                           const State& state,
                                           const std::string& title,
                                           bool announce) {
  if (state->recording().recording()) {
    return std::unexpected(std::string(kAlreadyRecording));
  }
  auto uuid = util::uuid_v4();
  if (!uuid) return start_failed(kStartFailed, uuid.error());
  const std::string id = std::move(*uuid);
  const fs::path dir = state->recordings_dir / id;
  const std::string mic = state->settings().get().mic_device;

  auto notes = state->recording().start_capture(id, dir, mic,
                                                state->options().start_timeout,
                                                stop_on_track_failure(handle));
  if (!notes) return std::unexpected(notes.error());
  const std::int64_t started = std::max<std::int64_t>(0, state->options().now_ms());

  auto q = state->queue();
  // A start that cannot be recorded leaves no capture running and no
  // directory behind.
  if (!q) {
    state->recording().discard_capture(state->options().stop_timeout);
    return start_failed(kSessionNotCreated, q.error());
  }
  if (auto r = q->create_session(id, title, kSource, started); !r) {
    state->recording().discard_capture(state->options().stop_timeout);
    return start_failed(kSessionNotCreated, r.error());
  }
  state->recording().set_current(
      Current{id, title, std::move(*notes), started});
  set_tray_recording(handle, true);
  if (announce) {
    auto spawned = logging::spawn_owned(
        state->workers.announcements, "announcement",
        [state](std::stop_token) { announce_recording(state); });
    if (!spawned) log::warn(kTarget, "notification: {}", spawned.error());
  }
  return {};
}

void announce_recording(const State& state) {
  auto shown = state->options().notify(kAnnounceTitle, kAnnounceBody);
  if (!shown) log::warn(kTarget, "notification: {}", shown.error());
}

std::expected<void, std::string> stop_job(const Handle& handle,
                                          const State& state) {
  std::optional<Current> cur = state->recording().take_current();
  if (!cur) return std::unexpected(std::string(kNotRecording));
  set_tray_recording(handle, false);

  auto reply = state->recording().stop_capture(state->options().stop_timeout,
                                               process_late_stop(handle));
  if (!reply) return std::unexpected(reply.error());
  auto started = start_processing(handle, state, cur->id, std::move(*reply),
                                  cur->notes);
  if (!started) logging::panic(started.error());
  return {};
}

}  // namespace tessarine::state
