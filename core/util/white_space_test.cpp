#include "core/util/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessarine::text {
namespace {

TEST(WhiteSpaceTest, TrimsEveryWhiteSpaceKindAndKeepsOthers) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a ", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      // NEL, NBSP, ogham space, en quad, hair space, line and paragraph
      // separators, narrow NBSP, medium math space, ideographic space.
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x"
       "\u3000",
       "x"},
      // Zero-width space and BOM are not White_Space.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {" \u0418\u043C\u044F ", "\u0418\u043C\u044F"},
      // Invalid bytes are kept as ordinary characters.
      {" \xFF\xE2\x80 ", "\xFF\xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
  }
}

TEST(WhiteSpaceTest, SplitsAtRuns) {
  std::vector<std::string_view> want = {"a", "b\u00E9", "c"};
  EXPECT_EQ(split_white_space("  a \t\u3000b\u00E9\n c\u00A0"), want);
  EXPECT_TRUE(split_white_space(" \u2028 ").empty());
  EXPECT_TRUE(split_white_space("").empty());
}

}  // namespace
}  // namespace tessarine::text
