// Random identifiers.
//
// Thread-safe.
#ifndef TESSARINE_CORE_UTIL_UUID_H_
#define TESSARINE_CORE_UTIL_UUID_H_

#include <expected>
#include <string>

namespace tessarine::util {

// A random version 4 UUID, lower-case and hyphenated
// ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"), its 122 random bits from the
// operating system's secure random source (getrandom). Fails only when that
// source fails: "secure random source failed: {}" with the system's text.
std::expected<std::string, std::string> uuid_v4();

}  // namespace tessarine::util

#endif  // TESSARINE_CORE_UTIL_UUID_H_
