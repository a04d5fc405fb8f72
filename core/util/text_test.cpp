#include "core/util/text.h"

#include <gtest/gtest.h>

namespace tessarine::text {
namespace {

TEST(TrimTest, UnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\u00A0\u3000привет\u2009\u202F"), "привет");
  EXPECT_EQ(trim(" \t\u2028 "), "");
  EXPECT_EQ(trim(""), "");
  // Not white space: a zero-width space, and bytes that are not UTF-8.
  EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(trim(" \xA0x\xC2 "), "\xA0x\xC2");
}

}  // namespace
}  // namespace tessarine::text
