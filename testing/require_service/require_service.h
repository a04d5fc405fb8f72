// Skips or fails a test whose private service (started by scripts/test) is
// missing: a skip with the reason, unless TESSARINE_REQUIRE_SERVICES=1, in
// which case the test fails.
#ifndef TESSARINE_TESTING_REQUIRE_SERVICE_REQUIRE_SERVICE_H_
#define TESSARINE_TESTING_REQUIRE_SERVICE_REQUIRE_SERVICE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tessarine::testing {

// True when TESSARINE_REQUIRE_SERVICES is "1".
inline bool services_required() {
  const char* v = std::getenv("TESSARINE_REQUIRE_SERVICES");
  return v && std::string(v) == "1";
}

}  // namespace tessarine::testing

// Use at the top of a test or SetUp(): returns from it when the environment
// variable `var` (which the service exports) is absent.
#define TESS_REQUIRE_SERVICE(var)                                           \
  do {                                                                      \
    if (std::getenv(var) == nullptr) {                                      \
      if (::tessarine::testing::services_required()) {                      \
        FAIL() << var " is not set: its test service is not running";       \
      }                                                                     \
      GTEST_SKIP() << var " is not set: start the services (scripts/test)"; \
    }                                                                       \
  } while (0)

#endif  // TESSARINE_TESTING_REQUIRE_SERVICE_REQUIRE_SERVICE_H_
