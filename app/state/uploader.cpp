/*
 * Runs the upload loop on an owned background thread, feeding it the queue path, the shared `auth`
 * and an address getter from the application state. A stop request on the thread's token both sets
 * the flag the loop is given and cuts its pauses short.
 */
#include "app/state/uploader.h"

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/app_state.h"
#include "core/sender/sender.h"

namespace tessarine::state {

void start_sender(const Handle& handle) {
  State state = handle->state();
  if (!state) logging::panic("start_sender: no application state");
  auto url_source = [state]() -> std::optional<std::string> {
    return state->settings().upload_address();
  };
  auto started = logging::spawn_owned(
      state->workers.uploader, "uploader",
      [state, url_source](std::stop_token token) {
        // The loop's own stop flag follows the group's stop request, and
        // its pause wakes on it.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // If the stop was requested before this line, the callback runs at once, so the loop
        // starts with the flag already set.
        std::stop_callback on_stop(token, [stop] { stop->store(true); });
        sender::LoopEnv env;
        env.sleep = [token](std::chrono::milliseconds interval,
                            const std::atomic<bool>&) {
          (void)util::sleep_for(token, interval);
        };
        sender::run_loop(state->queue_path, url_source, state->auth, stop,
                         state->sign_in().link_state_cell(),
                         state->options().sender_interval, std::move(env));
      });
  if (!started) logging::panic(started.error());
}

}  // namespace tessarine::state
