// The tray look: image, template flag, tooltip and the "toggle" item text,
// idle or recording.
//
// Thread-safety: `set_tray_recording` from any thread; `apply_tray` on the
// main thread only.
#ifndef TESSARINE_APP_STATE_TRAY_H_
#define TESSARINE_APP_STATE_TRAY_H_

#include <string_view>

#include "app/state/app_handle.h"
#include "core/util/app_info.h"

namespace tessarine::state {

// The idle tooltip is also the one the shell's tray icon starts with.
inline constexpr std::string_view kTrayTooltipIdle = app_info::kProductName;
inline constexpr std::string_view kTrayTooltipRecording = "Идёт запись встречи";
inline constexpr std::string_view kToggleStart = "Начать запись";
inline constexpr std::string_view kToggleStop = "Остановить запись";

// Posts `apply_tray` to the main thread; a failure to post is logged at Warn
// "tray update not scheduled: {}" (nothing is logged once the program is
// closing).
void set_tray_recording(const Handle& handle, bool recording);

// Main thread: image, template flag and tooltip of the icon "main" (when it
// exists), then the "toggle" text (when the items are registered). The dark
// test is asked only while recording. Uses the state's tray_is_dark when a
// state is registered, else the system's.
void apply_tray(const Handle& handle, bool recording);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_TRAY_H_
