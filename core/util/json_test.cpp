#include "core/util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessarine::json {
namespace {

TEST(JsonNumber, ShortestRoundTripWithPointZero) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},        {1.0, "1.0"},        {-3.0, "-3.0"},
      {0.1, "0.1"},        {1.23, "1.23"},      {62.5, "62.5"},
      {0.1 + 0.2, "0.30000000000000004"},       {1e-7, "1e-07"},
      {123456.0, "123456.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.v), c.text) << c.v;
    if (std::string(c.text).find('e') == std::string::npos) {
      EXPECT_EQ(std::stod(number(c.v)), c.v);
    }
  }
  EXPECT_EQ(number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonDump, SortedGenericAndOrderedRecords) {
  Json generic;
  generic["text"] = "x";
  generic["end"] = 2.0;
  generic["start"] = 1.5;
  generic["n"] = 3;
  EXPECT_EQ(dump(generic), R"({"end":2.0,"n":3,"start":1.5,"text":"x"})");

  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = Json::array();
  record["mid"] = OrderedJson::object();
  EXPECT_EQ(dump(record), R"({"zeta":1,"alpha":[],"mid":{}})");
  EXPECT_EQ(dump_pretty(record),
            "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {}\n}");
}

TEST(JsonDump, EscapesAndRepairsStrings) {
  Json v = std::string("a\"b\\c\n\t\x01 \xD0\x9F \xFF");
  EXPECT_EQ(dump(v), "\"a\\\"b\\\\c\\n\\t\\u0001 \xD0\x9F \xEF\xBF\xBD\"");
}

TEST(JsonParse, ErrorsAreValues) {
  EXPECT_TRUE(parse(R"({"a":1})").has_value());
  auto bad = parse("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(parse_ordered("").has_value());
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\x9F\xD1\x80", "\xD0\x9F\xD1\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // A surrogate encoding is invalid byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, PrefixCountsCodePoints) {
  EXPECT_EQ(utf8_prefix("\xD0\x9F\xD1\x80\xD0\xB8", 2), "\xD0\x9F\xD1\x80");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

}  // namespace
}  // namespace tessarine::json
