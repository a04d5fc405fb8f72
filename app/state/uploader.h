// The uploader: the one thread that delivers the closed sessions of the
// queue to the ERP system (core/sender/sender.h), for the whole run.
//
// Thread-safety: any thread.
#ifndef TESSARINE_APP_STATE_UPLOADER_H_
#define TESSARINE_APP_STATE_UPLOADER_H_

#include "app/state/app_handle.h"

namespace tessarine::state {

// Starts the uploader thread for the registered state, in the state's
// `uploader` group: its queue, the settings' address read under the
// settings lock on every cycle, the shared `Auth`, the sign-in's link state
// cell, the state's sender interval, and a stop flag that the group's stop
// request sets (its pause between cycles wakes on that request too). A
// missing state or a thread that cannot start is fatal.
void start_sender(const Handle& handle);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_UPLOADER_H_
