// User notifications: show one, and register the handler of a click on one of
// the program's notifications.
//
// Thread-safety: `show` may be called from any thread and blocks it for as
// long as the platform module waits (at most about 10 s); `on_click` may be
// called from any thread.
#ifndef TESSARINE_CAPTURE_NOTIFY_NOTIFY_H_
#define TESSARINE_CAPTURE_NOTIFY_NOTIFY_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tessarine::notify {

// Posts a notification. The error is a Russian message for the user; a zero
// byte in `title` or `body` fails before anything is shown.
std::expected<void, std::string> show(std::string_view title,
                                      std::string_view body);

// Registers the click handler. The first handler of the process wins; later
// ones are dropped without being called. The handler runs on the application's
// main loop when one runs (see qztap), and may be called from any thread.
void on_click(std::function<void()> handler);

// Calls the registered handler, if any. Given to the platform module.
void click_trampoline();

namespace detail {
using NotifyFn = int32_t (*)(const char*, const char*, char*, int32_t);
// `show` over the given platform function.
std::expected<void, std::string> show_with(NotifyFn fn, std::string_view title,
                                           std::string_view body);
}  // namespace detail

}  // namespace tessarine::notify

#endif  // TESSARINE_CAPTURE_NOTIFY_NOTIFY_H_
