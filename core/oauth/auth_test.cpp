/*
 * Runs `Auth`, `token_request` and `revoke` against a fake ERP server in the test process, with an
 * in-memory token store and a clock that stands still unless a test sets it. A test usually puts
 * tokens whose expiry decides whether a renewal is due, scripts or holds the server's answer, then
 * checks the result, the store and the requests the server recorded. Counting requests matters as
 * much as comparing tokens, since several rules are about sending nothing. The concurrent tests
 * first wait until the server has seen a request, and only then change the store or ask for a
 * stop.
 */
#include "core/oauth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <stop_token>
#include <thread>

#include "core/oauth/memory_store.h"
#include "testing/erp_server/erp_server.h"
#include "testing/wait/wait.h"

namespace tessarine::oauth {
namespace {

namespace fake = ::tessarine::testing;
// Fixed, so that expiry sums can be compared exactly; the tests write expiries as offsets from it.
constexpr std::int64_t kNow = 1'700'000'000;

// gtest builds a new fixture for each test, so the request log, the store and the numbering of
// renewed tokens start afresh.
class AuthTest : public ::testing::Test {
 protected:
  // The clock handed to `auth_` reads `now_` at each call, so a test moves time by assigning to
  // it.
  AuthTest()
      : store_(std::make_shared<MemoryTokenStore>()),
        auth_(store_, [this] { return now_.load(); }) {
    // The server starts with the same token pair that `stored()` builds, so a renewal from those
    // tokens is accepted and yields "access-1" and "refresh-1".
    server_.set_refresh_token("refresh-0");
    server_.accept_access_token("access-0");
  }

  // Tokens that match the server's initial pair, with both endpoints on the fake server. The
  // account differs from the one the server reports, which shows whether a renewal took the new
  // account or kept the old.
  Tokens stored(std::optional<std::int64_t> expires_at) {
    return Tokens{"access-0",
                  "refresh-0",
                  expires_at,
                  server_.base_url() + "/token",
                  server_.base_url() + "/revoke",
                  "cid",
                  "user@old"};
  }
  // ASSERT needs a function returning void, and a failure leaves only this helper: the test itself
  // runs on with whatever the store held before.
  void put(const Tokens& t) { ASSERT_TRUE(store_->save(t)); }
  // Counts since the fixture was built, so a test that renews several times has to compare with an
  // earlier count.
  std::size_t token_requests() { return server_.requests_to("/token").size(); }

  // Members are built in this order and destroyed in reverse: `auth_` comes last because it takes
  // `store_` and its clock reads `now_`, so both must outlive it.
  fake::FakeErpServer server_;
  // Atomic because renewals started on other threads read it through the clock.
  std::atomic<std::int64_t> now_{kNow};
  std::shared_ptr<MemoryTokenStore> store_;
  Auth auth_;
};

TEST_F(AuthTest, RefreshesFromSixtySecondsBeforeExpiry) {
  // With 61 s left the token is outside the 60 s margin and is returned as it stands; with exactly
  // 60 s left, below, it is renewed. The pair pins the boundary as inclusive.
  put(stored(kNow + 61));
  EXPECT_EQ(auth_.access_token(), "access-0");
  EXPECT_EQ(token_requests(), 0u);

  put(stored(kNow + 60));
  auto token = auth_.access_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "access-1");
  ASSERT_EQ(token_requests(), 1u);
  // The whole body is compared, so the order of the fields and their encoding are pinned too.
  EXPECT_EQ(server_.requests_to("/token")[0].body,
            "grant_type=refresh_token&refresh_token=refresh-0&client_id=cid");
  auto now_stored = store_->load();
  ASSERT_TRUE(now_stored);
  EXPECT_EQ(now_stored->access_token, "access-1");
  EXPECT_EQ(now_stored->refresh_token, "refresh-1");
  EXPECT_EQ(now_stored->expires_at, kNow + 3600);
  EXPECT_EQ(now_stored->account, "user@example.test");
}

TEST_F(AuthTest, TokenWithoutExpiryIsNeverRenewedAhead) {
  put(stored(std::nullopt));
  // At the largest possible time any expiry would count as passed, so keeping the token shows that
  // a missing expiry is not treated as some default number.
  now_ = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(auth_.access_token(), "access-0");
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(AuthTest, ExtremeExpiryDoesNotOverflow) {
  // Subtracting the clock or the margin from the smallest value would overflow; the comparison has
  // to be written so that it does not.
  put(stored(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(auth_.access_token(), "access-1");  // long expired: renewed
  // now + max does not fit into 64 bits, so the stored expiry saturates at the maximum instead of
  // wrapping round to a time long past.
  server_.set_expires_in(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(auth_.refresh(std::nullopt));
  EXPECT_EQ(store_->load()->expires_at,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(auth_.access_token(), "access-2");  // far future: kept
  // now + min does fit, as the clock is positive, so the sum is stored exactly. That refresh gives
  // "access-3", already expired, hence the last call renews once more and returns "access-4".
  server_.set_expires_in(std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(auth_.refresh(std::nullopt));
  EXPECT_EQ(store_->load()->expires_at,
            kNow + std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(auth_.access_token(), "access-4");
}

TEST_F(AuthTest, ConcurrentRefreshesOfTheSameTokenSendOneRequest) {
  put(stored(kNow + 3600));
  // The delay keeps the first renewal in flight while the second thread arrives and waits for the
  // refresh lock. Once it gets the lock, the stored token is "access-1" and no longer its stale
  // "access-0", so it returns that without a request. Which thread comes first does not matter.
  server_.set_token_delay(std::chrono::milliseconds(300));
  std::expected<std::string, AuthError> a, b;
  std::thread t1([&] { a = auth_.refresh(std::string("access-0")); });
  std::thread t2([&] { b = auth_.refresh(std::string("access-0")); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "access-1");
  EXPECT_EQ(b, "access-1");
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(AuthTest, StaleTokenThatWasReplacedNeedsNoRequest) {
  put(stored(kNow + 3600));
  // The caller's token is not the stored one, so the stored one counts as newer and is handed
  // back, even though the server was never asked.
  EXPECT_EQ(auth_.refresh(std::string("access-old")), "access-0");
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(AuthTest, AnswerWithoutOptionalMembersKeepsPreviousValues) {
  put(stored(kNow + 3600));
  // 1.5 is a number but not a signed 64-bit integer, so the renewed tokens get no expiry at all,
  // neither a rounded one nor the old one. Refresh token and account are absent and carry over
  // from the previous tokens.
  server_.script_token({200, R"({"access_token":"n","expires_in":1.5})"});
  EXPECT_EQ(auth_.refresh(std::nullopt), "n");
  auto t = store_->load();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->refresh_token, "refresh-0");
  EXPECT_EQ(t->account, "user@old");
  EXPECT_EQ(t->expires_at, std::nullopt);
  EXPECT_EQ(t->client_id, "cid");
  EXPECT_EQ(t->revocation_endpoint, server_.base_url() + "/revoke");
}

TEST_F(AuthTest, RefusedOrFailedRefreshesKeepTheTokens) {
  struct Case {
    fake::Answer answer;
    // Decides the expected kind: a text means a temporary failure with that message, none means
    // the user has to sign in again. Only the 5xx answers are temporary here; a 400, a redirect
    // that is not followed and a 200 without a token all count as refused.
    std::optional<std::string> other;  // none: LoginRequired
  } cases[] = {
      {{400, R"({"error":"invalid_grant","error_description":"x"})"},
       std::nullopt},
      {{302, "", "text/plain", {{"Location", "https://elsewhere/"}}},
       std::nullopt},
      {{200, R"({"token_type":"Bearer"})"}, std::nullopt},
      {{503, "<html>busy</html>", "text/html"},
       "token endpoint: HTTP 503 Service Unavailable unknown"},
      {{500, R"({"error":"server_error"})"},
       "token endpoint: HTTP 500 Internal Server Error server_error"},
  };
  for (const auto& c : cases) {
    put(stored(kNow + 3600));
    // Compares the store's raw text rather than parsed tokens, so even a rewrite with equal
    // meaning but different text would show.
    std::string before = *store_->text();
    server_.script_token(c.answer);
    auto r = auth_.refresh(std::nullopt);
    ASSERT_FALSE(r) << c.answer.status;
    if (c.other) {
      EXPECT_EQ(r.error(), AuthError::other(*c.other));
    } else {
      EXPECT_EQ(r.error(), AuthError::login_required()) << c.answer.status;
    }
    EXPECT_EQ(*store_->text(), before);
  }
}

TEST_F(AuthTest, TokenRequestTexts) {
  Metadata m{"", server_.base_url() + "/token", std::nullopt, std::nullopt};
  server_.script_token({400, R"({"error":"invalid_grant"})"});
  auto r = token_request(m.token_endpoint, {{"grant_type", "x"}}, m, "c",
                         std::nullopt);
  EXPECT_EQ(r.error(), "token endpoint: HTTP 400 Bad Request invalid_grant");
  // The error member is a number, not a string, so it is reported as "unknown"; the status has no
  // known text either.
  server_.script_token({418, R"({"error":7})"});
  r = token_request(m.token_endpoint, {}, m, "c", std::nullopt);
  EXPECT_EQ(r.error(),
            "token endpoint: HTTP 418 <unknown status code> unknown");
  server_.script_token({200, "not json"});
  r = token_request(m.token_endpoint, {}, m, "c", std::nullopt);
  EXPECT_EQ(r.error(), "no access_token");
  auto reqs = server_.requests_to("/token");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_FALSE(reqs[0].has_header("User-Agent"));

  // Without an answer: "network:", and the secret form values stay out.
  std::string closed =
      "http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/token";
  r = token_request(closed, {{"refresh_token", "SECRET-RT"}}, m, "c",
                    std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("network: ")) << r.error();
  EXPECT_EQ(r.error().find("SECRET-RT"), std::string::npos);
}

TEST_F(AuthTest, HostileTokenAnswersAreOrdinaryFailures) {
  Metadata m{"", server_.base_url() + "/token", std::nullopt, std::nullopt};
  // Beyond the answer limit: a network failure.
  server_.script_token({200, std::string(http::kMaxBody + 1, ' ')});
  auto r = token_request(m.token_endpoint, {}, m, "c", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "network: answer body larger than 16777216 bytes");
  // Nested 140,000 levels deep: not JSON, so no token.
  server_.script_token({200, "{\"access_token\":" +
                                 std::string(140'000, '[') + "\"a\"" +
                                 std::string(140'000, ']') + "}"});
  r = token_request(m.token_endpoint, {}, m, "c", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no access_token");
}

TEST_F(AuthTest, UnreachableEndpointIsTemporary) {
  // An expiry equal to now makes `access_token()` attempt a renewal, which then finds no listener
  // on the port.
  Tokens t = stored(kNow);
  t.token_endpoint =
      "http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/token";
  put(t);
  auto r = auth_.access_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::kOther);
  EXPECT_TRUE(r.error().message.starts_with("network: "));
  // The tokens stay as they were, so a later call can try the same refresh token again.
  EXPECT_EQ(store_->load(), t);
}

TEST_F(AuthTest, LoginRequiredWithoutTokensOrRefreshToken) {
  // Nothing is stored yet; further down tokens are stored but lack a refresh token. Neither case
  // leaves anything to renew with, so no request may be sent.
  EXPECT_EQ(auth_.access_token().error(), AuthError::login_required());
  EXPECT_EQ(auth_.refresh(std::nullopt).error(), AuthError::login_required());
  Tokens t = stored(kNow);
  t.refresh_token.reset();
  put(t);
  EXPECT_EQ(auth_.access_token().error(), AuthError::login_required());
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(AuthTest, FailedSaveIsTemporary) {
  put(stored(kNow));
  // The server has granted the renewal by the time the store refuses it. The caller gets the
  // store's text as a temporary error, not the new token and not a demand to sign in.
  store_->fail_saves("Platform secure storage failure: boom");
  EXPECT_EQ(auth_.access_token().error(),
            AuthError::other("Platform secure storage failure: boom"));
}

// A renewal whose answer is held while the stored tokens change: its tokens
// are not written, whatever replaced or removed the ones it renewed.
TEST_F(AuthTest, ARenewalStoresNothingOverTokensThatChangedMeanwhile) {
  Tokens other = stored(kNow + 3600);
  other.access_token = "access-other";
  other.refresh_token = "refresh-other";
  other.account = "user@new";
  struct Case {
    const char* what;
    bool sign_out;
    std::optional<Tokens> sign_in;
  } cases[] = {
      {"sign-out", true, std::nullopt},
      {"new sign-in", false, other},
      {"sign-out, then a new sign-in", true, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(stored(kNow));
    // Set again for each case, because an earlier renewal may have moved the server on to another
    // refresh token while `put` stores "refresh-0" again.
    server_.set_refresh_token("refresh-0");
    server_.hold_refresh_answers(true);
    const std::size_t before = token_requests();
    auto renewed =
        std::async(std::launch::async, [&] { return auth_.access_token(); });
    // Once the request has arrived, the renewal has read the old tokens and is waiting for its
    // answer. Changing the store any earlier could let it start from the new tokens and prove
    // nothing.
    ASSERT_TRUE(fake::wait_until([&] { return token_requests() > before; }));
    if (c.sign_out) {
      // Sign-out and save run while the answer is still held, so they would hang here if they
      // needed the refresh lock.
      ASSERT_TRUE(auth_.logout());
    }
    if (c.sign_in) {
      ASSERT_EQ(auth_.save(*c.sign_in, [] { return true; }), true);
    }
    server_.hold_refresh_answers(false);
    auto token = renewed.get();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), AuthError::other(std::string(kTokensChanged)));
    // After a plain sign-out `sign_in` is empty, which equals the empty store; otherwise the new
    // sign-in's tokens must have survived unchanged.
    EXPECT_EQ(store_->load(), c.sign_in);
  }
}

TEST_F(AuthTest, SaveAsksWhetherItIsStillWanted) {
  put(stored(kNow + 3600));
  Tokens other = stored(kNow + 3600);
  other.access_token = "access-other";
  // The inner false is a value, not an error: the caller declined, and the store keeps its earlier
  // tokens.
  EXPECT_EQ(auth_.save(other, [] { return false; }), false);
  EXPECT_EQ(store_->load(), stored(kNow + 3600));
  EXPECT_EQ(auth_.save(other, [] { return true; }), true);
  EXPECT_EQ(store_->load(), other);
  store_->fail_saves("Platform secure storage failure: boom");
  EXPECT_EQ(auth_.save(stored(kNow), [] { return true; }).error(),
            "Platform secure storage failure: boom");
  // The failed save leaves the earlier tokens in place.
  EXPECT_EQ(store_->load(), other);
}

// Signing out is local: the store is cleared and nothing is sent; the
// tokens it held come back for the revocation.
TEST_F(AuthTest, LogoutClearsTheStoreAndHandsBackTheTokens) {
  put(stored(kNow + 3600));
  auto out = auth_.logout();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, stored(kNow + 3600));
  EXPECT_EQ(store_->load(), std::nullopt);
  out = auth_.logout();  // nothing stored
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::nullopt);

  put(stored(kNow + 3600));
  // When the clear fails, the user is still signed in: the error is the store's and the tokens
  // remain.
  store_->fail_clears("Platform secure storage failure: boom");
  EXPECT_EQ(auth_.logout().error(), "Platform secure storage failure: boom");
  EXPECT_EQ(store_->load(), stored(kNow + 3600));
  EXPECT_TRUE(server_.requests_to("/revoke").empty());
}

TEST_F(AuthTest, RevokeSendsTheAccessTokenAndIgnoresTheOutcome) {
  revoke(stored(kNow + 3600));
  auto revokes = server_.requests_to("/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body, "token=access-0&client_id=cid");
  EXPECT_EQ(revokes[0].header("Content-Type"),
            "application/x-www-form-urlencoded");

  // One that fails, one that cannot be reached, none at all, and one asked
  // to stop before it began: nothing to report either way.
  server_.set_revocation_status(500);
  revoke(stored(kNow + 3600));
  Tokens t = stored(kNow + 3600);
  t.revocation_endpoint =
      "http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/revoke";
  revoke(t);
  t.revocation_endpoint.reset();
  revoke(t);
  std::stop_source stopped;
  stopped.request_stop();
  revoke(stored(kNow + 3600), stopped.get_token());
  // Two requests: the first revocation and the one answered with 500. The closed port, the missing
  // endpoint and the stop requested beforehand add none.
  EXPECT_EQ(server_.requests_to("/revoke").size(), 2u);
}

// A revocation endpoint that never answers: the request ends once a stop
// is requested, long before its own limit.
TEST_F(AuthTest, ARevocationThatHangsEndsOnTheStop) {
  server_.hold_revocations(true);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    revoke(stored(kNow + 3600), stop.get_token());
  });
  // Makes sure the stop lands while the request is in progress; a stop before it began would send
  // nothing and pass for another reason.
  ASSERT_TRUE(fake::wait_until(
      [&] { return !server_.requests_to("/revoke").empty(); }));
  stop.request_stop();
  // The client's own limit is 30 s; the stop is seen within about a second.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Releases the server's answer before `done` goes out of scope, since the destructor of a future
  // from `std::async` waits for its task.
  server_.hold_revocations(false);
}

}  // namespace
}  // namespace tessarine::oauth
