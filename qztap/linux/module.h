// Pieces shared by the Linux entry points of the platform module, and the
// test hooks that shorten its time-outs.
//
// Thread-safety: every function may be called from any thread.
#ifndef TESSARINE_QZTAP_LINUX_MODULE_H_
#define TESSARINE_QZTAP_LINUX_MODULE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarine::qztap {

// The name our sound-server clients carry (application.name).
inline constexpr const char* kClientName = "tessarine";

// Copies `text` into `buf` by the module's error-buffer contract: at most
// len - 1 bytes, the rest of the first len - 1 bytes zeroed, byte len - 1 set
// to 0. A null buffer or len <= 0 gets nothing.
void write_error(char* buf, int32_t len, std::string_view text);

// Shortest text that reads back as the same double, with ".0" for whole
// numbers (48000.0).
std::string rate_text(double rate);

// True when QZ_TAP_DEBUG exists in the environment (any value).
bool tap_debug_enabled();
// Writes one line (a newline is added) to standard error in one piece.
void debug_line(std::string_view line);

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_LINUX_MODULE_H_
