#include "core/util/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tessarine::text {
namespace {

TEST(AsciiTest, PrefixIgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view s;
    std::string_view prefix;
    bool want;
  } cases[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"HTTPS://x", "https://", true},
      {"HtTp://x", "http://", true},
      {"https://x", "HTTPS://", true},
      {"http:", "http://", false},
      {"ftp://x", "http://", false},
      {"<!DOCTYPE html>", "<!doctype html", true},
      // Non-ASCII bytes compare as they are: Cyrillic capitals are not
      // folded, and '@' / '[' next to the letters stay distinct.
      {"\u0418\u043C\u044F", "\u0438\u043C\u044F", false},
      {"\u0438\u043C\u044F!", "\u0438\u043C\u044F", true},
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(starts_with_ignoring_ascii_case(c.s, c.prefix), c.want)
        << '"' << c.s << "\" / \"" << c.prefix << '"';
  }
}

}  // namespace
}  // namespace tessarine::text
