// The one download thread of the speech models.
#include "app/state/models_thread.h"

#include <chrono>
#include <mutex>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/app_state.h"
#include "app/state/processing.h"
#include "core/sender/sender.h"
#include "core/util/log.h"

namespace tessarine::state {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The time of the last progress notification, shared with the callback.
struct Throttle {
  std::mutex mu;
  SteadyTime last;
};

void run_models_thread(const Handle& handle, const State& state,
                       std::stop_token stop) {
  sender::lower_priority();
  const Options& o = state->options();
  auto throttle = std::make_shared<Throttle>();
  throttle->last = o.steady_now() - std::chrono::seconds(2);
  models::Progress progress = [&](std::uint8_t percent,
                                  const std::string& step) {
    state->models().progress(percent, step);
    bool send = false;
    {
      std::lock_guard lock(throttle->mu);
      const SteadyTime now = o.steady_now();
      if (now - throttle->last >= std::chrono::seconds(1)) {
        throttle->last = now;
        send = true;
      }
    }
    if (send) notify(handle);
  };
  SpeechModels& models = state->models();
  auto done = o.download_models(models.dir(), progress);
  if (done) {
    models.set_recognizer(o.select_recognizer(models.dir()));
    models.mark_ready();
    notify(handle);
    reprocess_pending(handle, stop);
    return;
  }
  if (stop.stop_requested()) {
    // The program ends: what was fetched stays for the next start.
    log::info("tessarine::state", "models download: stopped for the exit");
    return;
  }
  log::error("tessarine::state", "загрузка моделей: {}", done.error());
  models.failed(done.error());
  notify(handle);
}

}  // namespace

void start_models_download(const Handle& handle) {
  State state = handle ? handle->state() : nullptr;
  if (!state) logging::panic("application state is not registered");
  if (!state->models().begin_download()) return;
  notify(handle);
  // The program's own download ends on the group's stop request (an unpack
  // under way is finished first, within the group's bound).
  auto spawned = logging::spawn_owned(state->workers.models, "models",
                                      [handle, state](std::stop_token stop) {
                                        run_models_thread(handle, state, stop);
                                      });
  if (!spawned) logging::panic(spawned.error());
}

void download_models(const Handle& handle) { start_models_download(handle); }

}  // namespace tessarine::state
