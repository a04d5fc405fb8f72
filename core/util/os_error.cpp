#include "core/util/os_error.h"

#include <cstring>

#include "core/util/json.h"

namespace tessarine::util {

std::string os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return json::utf8_lossy(strerror_r(err, buf, sizeof buf));
}

}  // namespace tessarine::util
