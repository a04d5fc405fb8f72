// The program's way out: every thread of the application state stopped and
// joined, the running recording stopped through the normal stop path.
#ifndef TESSARINE_APP_STATE_SHUTDOWN_H_
#define TESSARINE_APP_STATE_SHUTDOWN_H_

#include "app/state/app_handle.h"

namespace tessarine::state {

// Stops everything the state runs and returns when it is done, each step
// bounded (a thread that overruns its bound is logged by name and the exit
// goes on):
//  - first no new recording may start (`closing`) and processing is asked
//    to stop, so that a recording stopped from here on, or being
//    transcribed, is left on disk with report.json and its session open for
//    the next start;
//  - call detection goes next, so that it cannot start or stop a recording
//    meanwhile;
//  - then the recording itself: a running start or stop job is waited for
//    (its own time-out bounds it), so that what a start began is stopped
//    like any recording; a recording still current is then stopped through
//    the normal stop path (`begin_stop`) and that job waited for; then the
//    recorder thread is closed and joined (it stops a capture it still
//    holds);
//  - last the work that no longer matters to the recording: the uploader,
//    the models thread, the processing, the announcements, the sign-in and
//    whatever job is left.
// Called once, at the program's end, from a thread that is not one of the
// state's workers. Does nothing without a registered state.
void shutdown(const Handle& handle);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SHUTDOWN_H_
