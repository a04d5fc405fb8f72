// Call detection wired to the application state: the detection thread.
#ifndef TESSARINE_APP_DETECT_DETECT_START_H_
#define TESSARINE_APP_DETECT_DETECT_START_H_

#include <cstdint>

#include "app/detect/detect.h"
#include "app/state/app_handle.h"

namespace tessarine::detect {

// The detector's world for the state registered with `handle`: the mode from
// the settings, whether a recording is current and whether a job runs (each
// read under its own lock alone, released at once), the state's record
// question (closed when the state's detection group is asked to stop), and
// `state::begin_start` (with the announcement) and `state::begin_stop`.
// Panics when no state is registered.
Env state_env(const state::Handle& handle);

// Starts the detection thread in the state's detection group (the first
// poll 2 s later, then every 2 s until the group is asked to stop, which
// wakes its pause and closes an open question), ignoring this process
// (`own_pid`, normally getpid()), over `env` (by default
// `state_env(handle)`). Returns at once. A missing state or a thread that
// cannot start is fatal.
void start(const state::Handle& handle);
void start(const state::Handle& handle, std::uint32_t own_pid);
void start(const state::Handle& handle, std::uint32_t own_pid, Env env);

}  // namespace tessarine::detect

#endif  // TESSARINE_APP_DETECT_DETECT_START_H_
