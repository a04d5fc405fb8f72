#include "app/context/permissions.h"

#include <fnmatch.h>

#include <array>

#include "app/context/config.h"

namespace tessarine::context {
namespace {

// The window pattern of every granted operation.
constexpr std::string_view kWindowPattern = "main";

// The shell operations that exist in this shell and are granted to "main":
// the events family.
constexpr std::array<std::string_view, 4> kGranted{
    "event:listen", "event:unlisten", "event:emit", "event:emit_to"};

bool window_matches(std::string_view label) {
  std::string pattern(kWindowPattern);
  std::string name(label);
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

bool is_local(std::string_view url) {
  // The origin followed by the path's "/" (or nothing more); a longer host
  // such as "tessarine://app.example/" is another origin.
  if (!url.starts_with(kOrigin)) return false;
  std::string_view rest = url.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::span<const std::string_view> granted_operations() { return kGranted; }

std::expected<void, std::string> check(const Caller& caller,
                                       std::string_view operation,
                                       bool is_app_command) {
  std::string op(operation);
  if (!is_local(caller.url)) {
    return std::unexpected("call " + op +
                           " refused: the page is not the application's own");
  }
  if (is_app_command) return {};
  if (!window_matches(caller.window_label)) {
    return std::unexpected("call " + op + " refused for window " +
                           std::string(caller.window_label));
  }
  for (std::string_view g : kGranted) {
    if (g == operation) return {};
  }
  return std::unexpected("call " + op + " not allowed");
}

}  // namespace tessarine::context
