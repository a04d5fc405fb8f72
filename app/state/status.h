// The status object the window polls and redraws from, and the dismissal of
// the hints.
//
// The status is where the state's typed values become the window's texts:
// the job label here, the link state as "offline", the models phase through
// `models::to_json`.
//
// Thread-safety: any thread. `get_status` takes the locks of the state one
// at a time and reads the tokens without ever waiting for an unlock prompt.
#ifndef TESSARINE_APP_STATE_STATUS_H_
#define TESSARINE_APP_STATE_STATUS_H_

#include <string_view>

#include "app/state/app_handle.h"
#include "app/state/app_state.h"
#include "core/util/json.h"

namespace tessarine::state {

// The status object with its 17 keys (sorted). Cheap; never fails.
json::Json get_status(const AppState& state);

// The job label as the status shows it: "starting" or "stopping".
std::string_view busy_text(Busy busy);

// Empties the hints and emits "state-changed".
void dismiss_hints(const Handle& handle, AppState& state);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_STATUS_H_
