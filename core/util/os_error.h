// The operating system's text for an errno value.
#ifndef TESSARINE_CORE_UTIL_OS_ERROR_H_
#define TESSARINE_CORE_UTIL_OS_ERROR_H_

#include <string>

namespace tessarine::util {

// strerror's text for `err`, valid UTF-8 whatever the locale. Thread-safe.
std::string os_error(int err);

}  // namespace tessarine::util

#endif  // TESSARINE_CORE_UTIL_OS_ERROR_H_
