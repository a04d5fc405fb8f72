/*
 * Pins down the exact text the JSON functions write and which inputs they accept. The table-driven
 * tests put each case through functions that must agree, such as writing a number and reading it
 * back, or checking the depth and parsing into both value types. Others cover duplicate keys,
 * error texts that must be valid UTF-8 even when the input is not, and the repair and shortening
 * of text.
 */
#include "core/util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessarine::json {
namespace {

TEST(JsonNumber, PlainDecimalsFromTenThousandthToTenQuadrillion) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself rounds to the
  // 9007199254740992 expected as text. The sum 0.1 + 0.2 needs all 17 digits to read back
  // unchanged.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {1.23, "1.23"},
      {62.5, "62.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.0, "123456.0"},
      {100000.0, "100000.0"},
      {-100000.0, "-100000.0"},
      {1e6, "1000000.0"},
      {1.5e10, "15000000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0003, "0.0003"},
      {-0.0003, "-0.0003"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.0 / 3.0, "0.3333333333333333"},
      // Outside the range exponent form is allowed (and used when shorter).
      {1e-7, "1e-07"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.v), c.text) << c.v;
    // Reading back proves that no digit was lost. It cannot tell -0.0 from 0.0, as they compare
    // equal, so the sign of zero rests on the text comparison.
    EXPECT_EQ(std::stod(number(c.v)), c.v) << c.text;
  }
  EXPECT_EQ(number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonNumber, EveryMagnitudeInTheRangeIsPlain) {
  // Every power of ten and a value with many digits at each magnitude.
  for (int e = -4; e < 16; ++e) {
    for (double mantissa : {1.0, 1.2345678901234, 9.87654321}) {
      const double v = mantissa * std::pow(10.0, e);
      // Rounding in the product could push a value at either end just outside the range, where
      // exponent form is allowed.
      if (v < 1e-4 || v >= 1e16) continue;
      const std::string text = number(v);
      EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      // Whole values must carry a point as well, from the appended ".0".
      EXPECT_NE(text.find('.'), std::string::npos) << text;
      EXPECT_EQ(std::stod(text), v) << text;
    }
  }
}

TEST(JsonDump, SortedGenericAndOrderedRecords) {
  // Keys are added out of order on purpose. 2.0 is stored as a double and keeps its ".0", while 3
  // is stored as an integer and is written bare.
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
  // Empty containers stay on one line even in pretty output.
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
  // Empty text is not a JSON document, so it is an error and not a null value.
  EXPECT_FALSE(parse_ordered("").has_value());
}

TEST(JsonParse, NestingIsLimited) {
  const auto deep = [](std::size_t n, char open, char close) {
    // Builds a balanced run: 3 with square brackets gives "[[[]]]".
    return std::string(n, open) + std::string(n, close);
  };
  // An enclosing object counts as a level. With 255 arrays inside it the total is exactly 256 and
  // accepted; with 256 arrays it is 257 and refused.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {deep(kMaxDepth, '[', ']'), true},
      {deep(kMaxDepth + 1, '[', ']'), false},
      {"{\"a\":" + deep(kMaxDepth - 1, '[', ']') + "}", true},
      {"{\"a\":" + deep(kMaxDepth, '[', ']') + "}", false},
      // 140,000 levels, unbalanced: refused before the parser looks at it.
      {"{\"result\":" + std::string(140'000, '['), false},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]",
       true},
      // Closed levels do not add up.
      {deep(200, '[', ']') + "", true},
      {"[" + deep(200, '[', ']') + "," + deep(200, '[', ']') + "]", true},
  };
  for (const auto& c : cases) {
    auto plain = parse(c.text);
    auto ordered = parse_ordered(c.text);
    EXPECT_EQ(check_depth(c.text).has_value(), c.accepted) << c.text.size();
    if (c.accepted) {
      EXPECT_TRUE(plain) << plain.error();
      EXPECT_TRUE(ordered);
    } else {
      ASSERT_FALSE(plain);
      ASSERT_FALSE(ordered);
      // Compares only the start of the message, because the byte position differs from case to
      // case.
      EXPECT_TRUE(plain.error().starts_with(
          "JSON nested deeper than 256 levels at byte "))
          << plain.error();
    }
  }
}

TEST(JsonParse, ErrorTextsAreValidUtf8) {
  // The parser quotes the bytes it read last, which may be half of "Ж".
  for (std::string text :
       {"Ж", "{\"a\":Ж}", "[1,Ж]", "\"\xD0", "tЖ", "{\"Жж\" 1}"}) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(utf8_valid(r.error())) << r.error();
  }
}

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepth) {
  // The key "b" occurs three times here, but each time in a different object, so nothing is
  // repeated.
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})"));
  EXPECT_FALSE(parse_strict(R"({"a":{"b":1,"b":2}})"));
  EXPECT_FALSE(parse_strict(R"([{"b":1,"b":1}])"));
}

TEST(StrictJson, RefusesDeepNestingWithValidUtf8Errors) {
  // The brackets are balanced and the text is well formed, so depth is the only reason to refuse
  // it.
  const std::string deep = R"({"access_token":)" + std::string(140'000, '[') +
                           "\"x\"" + std::string(140'000, ']') + "}";
  auto r = parse_strict(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("JSON nested deeper than 256 levels"));
  for (std::string text : {"Ж", R"({"a":Ж})", "{\"a\":\"\xD0"}) {
    auto bad = parse_strict(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(json::utf8_valid(bad.error())) << bad.error();
  }
}

TEST(StrictJson, DuplicateTextIsTheCallersFormat) {
  auto r = parse_strict(R"({"a":1,"a":2})", "duplicate field \"{}\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field \"a\"");
  // A key outside ASCII must appear undamaged in the default message.
  r = parse_strict(R"({"ж":1,"ж":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate key \"ж\"");
  // Text after a complete value is an error and is not ignored.
  EXPECT_FALSE(parse_strict("{} x"));
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\x9F\xD1\x80", "\xD0\x9F\xD1\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // A surrogate encoding is invalid byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Text is valid exactly when repair leaves it unchanged, so one table checks both functions.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, PrefixCountsCodePoints) {
  // Three characters of two bytes each: a limit of 2 keeps four bytes, not two.
  EXPECT_EQ(utf8_prefix("\xD0\x9F\xD1\x80\xD0\xB8", 2), "\xD0\x9F\xD1\x80");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

}  // namespace
}  // namespace tessarine::json
