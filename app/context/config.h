// The application's compiled-in configuration: identity, the one window, the
// origin of the page and the packaging values. Everything is fixed when the
// program is built; nothing reads a configuration file at run time.
//
// Thread-safety: constants only.
#ifndef TESSARINE_APP_CONTEXT_CONFIG_H_
#define TESSARINE_APP_CONTEXT_CONFIG_H_

#include <string_view>

#include "core/util/app_info.h"

namespace tessarine::context {

// Identity. The identifier names the data directory ($XDG_DATA_HOME/<id>),
// the single-instance files and the desktop entry; it is the same constant as
// the log folder's, the keyring service's and the recording lock file's.
inline constexpr std::string_view kIdentifier = app_info::kIdentifier;
inline constexpr std::string_view kProductName = app_info::kProductName;
inline constexpr std::string_view kVersion = app_info::kVersion;
inline constexpr std::string_view kPackageName = "tessarine";
inline constexpr std::string_view kDescription = app_info::kDescription;

// The one window. It is created hidden when the main loop is ready; closing it
// only hides it.
struct WindowConfig {
  std::string_view label;
  std::string_view page;  // path of the document in the asset table
  std::string_view title;
  int width;   // logical pixels
  int height;  // logical pixels
  bool visible;
  bool resizable;
};
inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .page = "index.html",
    .title = kProductName,
    .width = 520,
    .height = 720,
    .visible = false,
    .resizable = true,
};

// The page is served through this URI scheme from the asset table; its origin
// is the only one the window may show and the only "local" content.
inline constexpr std::string_view kScheme = "tessarine";
inline constexpr std::string_view kOrigin = "tessarine://app";
// The address the window loads: kOrigin + "/" + kMainWindow.page.
inline constexpr std::string_view kStartUrl = "tessarine://app/index.html";

// The tray icon's id. Its tooltip is the tray look's (app/state/tray.h).
inline constexpr std::string_view kTrayId = "main";

}  // namespace tessarine::context

#endif  // TESSARINE_APP_CONTEXT_CONFIG_H_
