// The application's fixed identity: its reverse-domain identifier (it names
// the data, state and runtime folders, the secret-service item and the lock
// file), and its version, product name and description (generated from the
// top CMakeLists.txt, core/util/build_info.h).
#ifndef TESSARINE_CORE_UTIL_APP_INFO_H_
#define TESSARINE_CORE_UTIL_APP_INFO_H_

#include <string_view>

#include "core/util/build_info.h"

namespace tessarine::app_info {

inline constexpr std::string_view kIdentifier = "ru.kvartsel.tessarine";

}  // namespace tessarine::app_info

#endif  // TESSARINE_CORE_UTIL_APP_INFO_H_
