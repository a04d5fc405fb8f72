/*
 * Fills 16 bytes from the system's random source, overwrites the version and variant bits, and
 * prints them as hex.
 */
#include "core/util/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

namespace tessarine::util {

std::expected<std::string, std::string> uuid_v4() {
  std::array<unsigned char, 16> b;
  std::size_t have = 0;
  // A call may deliver fewer bytes than asked, so the loop continues after those it has.
  while (have < b.size()) {
    const ssize_t n = ::getrandom(b.data() + have, b.size() - have, 0);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected("secure random source failed: " +
                             std::generic_category().message(err));
    }
    have += static_cast<std::size_t>(n);
  }
  // The masks keep the low bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // 32 digits and 4 hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace tessarine::util
