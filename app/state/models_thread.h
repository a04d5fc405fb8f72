// The one download thread of the speech models.
//
// The thread reports its progress through the models state (at most one
// "state-changed" a second), installs the recognizer when the download is
// done and then transcribes the recordings that waited for it
// (`reprocess_pending`). A download the program's end stops leaves what was
// fetched for the next start and records no failure.
//
// Thread-safety: any thread.
#ifndef TESSARINE_APP_STATE_MODELS_THREAD_H_
#define TESSARINE_APP_STATE_MODELS_THREAD_H_

#include "app/state/app_handle.h"

namespace tessarine::state {

// Starts the models thread unless a download runs or the models are ready.
// Panics without a registered state or when the thread cannot start.
void start_models_download(const Handle& handle);
// The window command: the same.
void download_models(const Handle& handle);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_MODELS_THREAD_H_
