/*
 * Small helpers that carry text out of the module: errors into a caller's fixed buffer, numbers as
 * JSON text, and debug lines to stderr.
 */
#include "qztap/linux/module.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/util/json.h"

namespace tessarine::qztap {

// Cuts the text to fit and zeroes the rest: with `len` 8, "cancelled" becomes "cancell" and the
// terminator.
void write_error(char* buf, int32_t len, std::string_view text) {
  if (!buf || len <= 0) return;
  std::size_t room = static_cast<std::size_t>(len) - 1;
  std::size_t n = text.size() < room ? text.size() : room;
  std::memcpy(buf, text.data(), n);
  std::memset(buf + n, 0, room - n);
  buf[room] = 0;
}

std::string rate_text(double rate) { return json::number(rate); }

bool tap_debug_enabled() { return std::getenv("QZ_TAP_DEBUG") != nullptr; }

void debug_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  // One write call, so lines of several threads never interleave.
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

}  // namespace tessarine::qztap
