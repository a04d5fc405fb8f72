// The page's permissions: which content in which window may make which call
// over the bridge. Every call of the page passes `check` before it reaches
// the command table or a shell operation.
//
// - An application command (one of the command table's names) is admitted
//   for local content (the app's own origin), whatever the window.
// - A shell operation ("family:name", such as "event:listen") is admitted
//   only for local content in a window whose label matches the grant's
//   window pattern "main", and only when it is in the granted list.
// - Everything else is refused, content from any other origin included.
//
// Thread-safety: pure; any thread.
#ifndef TESSARINE_APP_CONTEXT_PERMISSIONS_H_
#define TESSARINE_APP_CONTEXT_PERMISSIONS_H_

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessarine::context {

struct Caller {
  std::string_view window_label;  // "main"
  std::string_view url;           // the calling page's address
};

// True when `url` is the app's own origin (tessarine://app/...).
bool is_local(std::string_view url);

// The shell operations the grant admits for the window "main".
std::span<const std::string_view> granted_operations();

// Admits or refuses one call; `operation` is a command name or a shell
// operation. The refusal names the operation and the reason.
std::expected<void, std::string> check(const Caller& caller,
                                       std::string_view operation,
                                       bool is_app_command);

}  // namespace tessarine::context

#endif  // TESSARINE_APP_CONTEXT_PERMISSIONS_H_
