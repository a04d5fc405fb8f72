// Notifications over libnotify. A module thread runs a private GLib main loop
// on which every libnotify call is made and every "default" action (a click
// on the notification) arrives.
//
// Thread-safety: every function may be called from any thread.
#ifndef TESSARINE_QZTAP_LINUX_NOTIFY_H_
#define TESSARINE_QZTAP_LINUX_NOTIFY_H_

#include <chrono>
#include <cstdint>

namespace tessarine::qztap {

// qz_notify with a chosen wait instead of 10 seconds (tests shorten it).
int32_t notify_with_timeout(const char* title, const char* body, char* err,
                            int32_t err_len, std::chrono::milliseconds wait);

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_LINUX_NOTIFY_H_
