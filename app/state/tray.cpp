// The tray look: image, template flag, tooltip and the "toggle" item text.
#include "app/state/tray.h"

#include "app/platform/platform.h"
#include "app/state/app_state.h"
#include "core/util/log.h"

namespace tessarine::state {

void set_tray_recording(const Handle& handle, bool recording) {
  if (!handle) return;
  // The task holds the handle weakly: a posted task never keeps it alive.
  std::weak_ptr<AppHandle> weak = handle;
  auto posted = handle->post_main([weak, recording] {
    if (Handle h = weak.lock()) apply_tray(h, recording);
  });
  if (!posted) {
    // On the way out the tray goes with the main loop: nothing to report.
    if (State state = handle->state(); state && state->closing.load()) return;
    log::warn("tessarine::state", "tray update not scheduled: {}",
              posted.error());
  }
}

void apply_tray(const Handle& handle, bool recording) {
  TrayImage image = TrayImage::kIdle;
  if (recording) {
    State state = handle->state();
    const bool dark = state ? state->options().platform.tray_is_dark()
                            : platform::tray_is_dark();
    image = dark ? TrayImage::kRecordingDark : TrayImage::kRecording;
  }
  if (TrayIcon* icon = handle->tray_icon("main")) {
    // Each setter is independent: a failure leaves the next to be made.
    (void)icon->set_image(image);
    (void)icon->set_template(!recording);
    (void)icon->set_tooltip(recording ? kTrayTooltipRecording
                                      : kTrayTooltipIdle);
  }
  if (TrayItems* items = handle->tray_items()) {
    (void)items->set_toggle_text(recording ? kToggleStop : kToggleStart);
  }
}

}  // namespace tessarine::state
