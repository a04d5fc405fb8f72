// Test-only seam of the HTTP layer: an extra certificate file that every
// client made afterwards trusts instead of the system store. Only tests call
// it; the program never does, and no environment variable reaches it.
//
// Thread-safety: may be called from any thread; clients read the value when
// they are created.
#ifndef TESSARINE_CORE_HTTP_TESTING_SEAM_H_
#define TESSARINE_CORE_HTTP_TESTING_SEAM_H_

#include <optional>
#include <string>

namespace tessarine::http::testing {

// Makes clients created from now on verify TLS peers against the PEM file at
// `ca_file` (none restores the system trust store).
void set_trust_file(std::optional<std::string> ca_file);

}  // namespace tessarine::http::testing

#endif  // TESSARINE_CORE_HTTP_TESTING_SEAM_H_
