#include "app/detect/detect_start.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/app_state.h"
#include "app/state/jobs.h"

namespace tessarine::detect {

Env state_env(const state::Handle& handle) {
  state::State st = handle->state();
  if (!st) logging::panic("call detection: no application state");
  Env e;
  e.mode = [st] { return st->settings().get().auto_detect; };
  e.recording = [st] { return st->recording().recording(); };
  e.busy = [st] { return st->recording().busy().has_value(); };
  // The question closes when the detection is stopped (the program ends).
  e.ask = [st](const std::string& message) {
    return st->options().platform.ask_record(message,
                                             st->workers.detection.token());
  };
  e.start = [handle](const std::string& title) {
    state::begin_start(handle, title, true);
  };
  e.stop = [handle] { state::begin_stop(handle); };
  return e;
}

void start(const state::Handle& handle) {
  start(handle, static_cast<std::uint32_t>(::getpid()));
}

void start(const state::Handle& handle, std::uint32_t own_pid) {
  start(handle, own_pid, state_env(handle));
}

void start(const state::Handle& handle, std::uint32_t own_pid, Env env) {
  state::State st = handle->state();
  if (!st) logging::panic("call detection: no application state");
  auto started = logging::spawn_owned(
      st->workers.detection, "call detection",
      [own_pid, env = std::move(env)](std::stop_token stop) {
        Detector detector(own_pid, env);
        run(
            detector, [] { return std::chrono::steady_clock::now(); },
            [stop](std::chrono::milliseconds interval) {
              return util::sleep_for(stop, interval);
            });
      });
  if (!started) logging::panic(started.error());
}

}  // namespace tessarine::detect
