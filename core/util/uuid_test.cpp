/*
 * Checks the layout of 1000 generated identifiers character by character, and that no two are
 * equal.
 */
#include "core/util/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessarine::util {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenatedAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(id) << id.error();
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u) << s;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(s[k], '-') << s;
      } else {
        ASSERT_NE(std::string("0123456789abcdef").find(s[k]), std::string::npos)
            << s;
      }
    }
    // Byte 6 follows 12 digits and 2 hyphens, so its high digit is at 14; byte 8 follows 16 and 3,
    // at 19.
    EXPECT_EQ(s[14], '4') << s;  // version
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos)
        << s;  // variant
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tessarine::util
