// Starting a thread that belongs to a worker group (core/util/workers.h) and
// whose escaped exceptions are caught: the program's way to start every
// background thread of the application.
//
// Thread-safety: as `util::WorkerGroup::spawn`.
#ifndef TESSARINE_APP_LOGGING_OWNED_THREAD_H_
#define TESSARINE_APP_LOGGING_OWNED_THREAD_H_

#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "core/util/workers.h"

namespace tessarine::logging {

// Starts a thread of `group` called `name`, running `body` through
// `catch_panic` (logging.h): an escaped exception is logged as a panic and
// ends only the thread. Error "failed to spawn thread" when the system
// refuses a thread.
std::expected<void, std::string> spawn_owned(
    util::WorkerGroup& group, std::string name,
    std::function<void(std::stop_token)> body);

}  // namespace tessarine::logging

#endif  // TESSARINE_APP_LOGGING_OWNED_THREAD_H_
