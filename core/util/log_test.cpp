/*
 * Checks that an installed sink receives formatted records and that a reset ends delivery.
 */
#include "core/util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarine::log {
namespace {

TEST(Log, SinkReceivesFormattedRecordsUntilReset) {
  std::vector<std::string> lines;
  set_sink([&](const Record& r) {
    lines.push_back(std::string(level_name(r.level)) + "|" +
                    std::string(r.target) + "|" + std::string(r.message));
  });
  warn("sender", "round failed: {}", "disk full");
  info("app", "{} + {} = {}", 1, 2, 3);
  // The sink holds a reference to `lines`, so it must be removed before the test returns. The
  // error that follows must not add a third entry.
  set_sink(nullptr);
  error("app", "to standard error");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN|sender|round failed: disk full");
  EXPECT_EQ(lines[1], "INFO|app|1 + 2 = 3");
}

}  // namespace
}  // namespace tessarine::log
