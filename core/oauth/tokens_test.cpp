/*
 * Pins the stored text of a token record byte by byte, checks that it reads back as an equal
 * record, and lists inputs that the reader accepts or refuses. The cases go through the public
 * functions only, so the integer rules of `as_int64` are tested by way of "expires_at". The last
 * test covers text that is well formed but nested very deeply.
 */
#include "core/oauth/tokens.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/oauth/strict_json.h"

namespace tessarine::oauth {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Tokens, WritesAllSevenKeysInOrderAndReadsBack) {
  Tokens full{"a",   "r",   -5, "https://e/token", "https://e/revoke",
              "cid", "Иван"};
  EXPECT_EQ(to_json(full),
            R"({"access_token":"a","refresh_token":"r","expires_at":-5,)"
            R"("token_endpoint":"https://e/token","revocation_endpoint":)"
            R"("https://e/revoke","client_id":"cid","account":"Иван"})");
  Tokens bare{"a",          std::nullopt, std::nullopt, "t",
              std::nullopt, "c",          std::nullopt};
  EXPECT_EQ(to_json(bare),
            R"({"access_token":"a","refresh_token":null,"expires_at":null,)"
            R"("token_endpoint":"t","revocation_endpoint":null,)"
            R"("client_id":"c","account":null})");
  for (const Tokens& t : {full, bare})
    EXPECT_EQ(tokens_from_json(to_json(t)), t);
  // Zero must not be taken for an absent expiry, and both ends of the range must survive without
  // passing through a floating-point number.
  for (std::int64_t e : {kMin, kMax, std::int64_t{0}}) {
    Tokens x = bare;
    x.expires_at = e;
    EXPECT_EQ(tokens_from_json(to_json(x)), x);
  }
}

TEST(Tokens, ReaderIsStrict) {
  // Two cases mark the limit of the expiry: 9223372036854775807 is read, and one more is refused.
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {R"( {"access_token":"a","token_endpoint":"t","client_id":"c"} )", true},
      {R"({"access_token":"a","token_endpoint":"t","client_id":"c","x":[1]})",
       true},
      {R"({"access_token":"a","token_endpoint":"t","client_id":"c",)"
       R"("expires_at":9223372036854775807})",
       true},
      {"not json", false},
      {R"({"access_token":"a","token_endpoint":"t"})", false},
      {R"({"access_token":"a","token_endpoint":"t","client_id":"c",)"
       R"("expires_at":1.5})",
       false},
      {R"({"access_token":"a","token_endpoint":"t","client_id":"c",)"
       R"("expires_at":9223372036854775808})",
       false},
      {R"({"access_token":"a","token_endpoint":"t","client_id":"c",)"
       R"("expires_at":"5"})",
       false},
      {R"({"access_token":"a","token_endpoint":"t","client_id":"c",)"
       R"("refresh_token":5})",
       false},
      {R"({"access_token":"a","access_token":"b","token_endpoint":"t",)"
       R"("client_id":"c"})",
       false},
      {R"({"access_token":"a","token_endpoint":"t","client_id":"c"} x)", false},
      {R"(["access_token"])", false},
      {R"({"access_token":null,"token_endpoint":"t","client_id":"c"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_from_json(c.text).has_value(), c.readable) << c.text;
  }
  // The error never repeats the stored text, which may hold a token.
  auto bad = tokens_from_json(R"({"access_token":"secret-xyz","x":})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("secret-xyz"), std::string::npos);
}

TEST(StrictJson, DeepTokensAreUnreadable) {
  // The brackets are balanced, so depth alone makes this unreadable. A parser that recursed for
  // each of the 140,000 levels could exhaust the stack; the reader must return its ordinary error
  // instead.
  const std::string deep = R"({"access_token":)" + std::string(140'000, '[') +
                           "\"x\"" + std::string(140'000, ']') + "}";
  auto r = tokens_from_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tokens are not readable JSON");
}

}  // namespace
}  // namespace tessarine::oauth
