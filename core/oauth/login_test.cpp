/*
 * Runs the sign-in against a fake ERP server and checks its stages one by one before the whole:
 * the secrets, discovery, the start of a flow, the reading of a callback, then the wait and the
 * code exchange. Where a redirect is expected, `LoginFlow::complete` blocks the test thread while
 * a second thread plays the browser and calls the loopback port. The requests recorded by the fake
 * server show what was sent, and that no code was exchanged after a refusal or a wrong state.
 */
#include "core/oauth/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "core/http/testing_seam.h"
#include "core/oauth/pkce.h"
#include "core/util/log.h"
#include "testing/erp_server/erp_server.h"
#include "testing/log_capture/log_capture.h"
#include "testing/test_files/test_files.h"

namespace tessarine::oauth {
namespace {

namespace fake = ::tessarine::testing;
using Kind = CallbackOutcome::Kind;
using namespace std::chrono_literals;

// Compared whole with the answer, so a change to any byte or to the header order fails the test.
// The zero length together with the close tells the browser that no body follows.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(Pkce, MatchesTheRfc7636Example) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, SecretsAreFreshVersion4Hex) {
  // Each row is one UUID without hyphens: 12 digits, the version digit 4, 3 digits, a variant
  // digit from 8 to b, and 15 more, which makes 32. Two rows give the 64 characters of a secret.
  std::regex shape(
      "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
      "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  auto a = random_secret(), b = random_secret();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(pkce_challenge(*a).size(), 43u);
}

TEST(Discover, TriesBothAddressesInOrder) {
  fake::FakeErpServer server;
  // First 404, second a document: the second is used; trailing "//" removed.
  server.set_discovery(0, fake::Answer{404, ""});
  server.set_discovery(1, fake::Answer{200, server.metadata().dump()});
  auto m = discover(server.base_url() + "//");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->token_endpoint, server.base_url() + "/token");
  EXPECT_EQ(m->registration_endpoint, server.base_url() + "/register");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/.well-known/oauth-authorization-server");
  EXPECT_EQ(reqs[1].path, "/.well-known/oauth-authorization-server/oauth/mcp");
  EXPECT_FALSE(reqs[0].has_header("User-Agent"));

  // A bad first document ends discovery at once.
  server.clear_requests();
  // A 200 with an incomplete document counts as unreadable, not as absent. The second address
  // still holds a good document, so a fallback would succeed and hide the fault. The single
  // recorded request shows that it was not asked, which is why the list is cleared first.
  server.set_discovery(0, fake::Answer{200, R"({"token_endpoint":"t"})"});
  auto bad = discover(server.base_url());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad metadata: ")) << bad.error();
  EXPECT_EQ(server.requests().size(), 1u);

  // Both refused: the second address's status.
  server.set_discovery(0, fake::Answer{500, ""});
  // With no answer set, the second address gives a 404. The error must carry this status and not
  // the 500 of the first address, and name the server without the trailing slash.
  server.set_discovery(1, std::nullopt);
  EXPECT_EQ(discover(server.base_url() + "/").error(),
            "OAuth metadata not found at " + server.base_url() +
                ": HTTP 404 Not Found");
}

TEST(Discover, UnreachableAndUntrustedAreNetworkFailures) {
  // Nothing listens on this port, so both addresses fail before there is an HTTP status. Only the
  // start of the error is compared, because the rest is the text of the network failure itself.
  std::string closed =
      "http://127.0.0.1:" + std::to_string(fake::closed_port());
  auto r = discover(closed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("OAuth metadata not found at " + closed +
                                    ": network: "))
      << r.error();

  const test_files::TempDir dir("login");
  // The certificate is made for this test and, unlike in `SignInOverTrustedTls`, is not set as
  // trusted. The request must therefore fail as a network error before any metadata is read.
  fake::FakeErpServer https(fake::make_test_certificate(dir.path().string()));
  r = discover(https.base_url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("OAuth metadata not found at " +
                                    https.base_url() + ": network: "))
      << r.error();
}

TEST(LoginStart, ChoosesTheClientId) {
  fake::FakeErpServer server;
  // A given id wins only when it is not empty: "" still registers and takes "abc". From a 200 or
  // 201 answer a string id is used as it stands, even an empty one. A 400, a number as the id or
  // text that is not JSON lead to "tessarine". `registers` is checked apart from the id, because
  // the fallback looks the same whether registration failed or was not tried.
  struct Case {
    std::optional<std::string> given;
    std::optional<fake::Answer> registration;  // none: not offered
    std::string expected;
    bool registers;
  } cases[] = {
      {"given", fake::Answer{201, R"({"client_id":"abc"})"}, "given", false},
      {"", fake::Answer{201, R"({"client_id":"abc"})"}, "abc", true},
      {std::nullopt, fake::Answer{200, R"({"client_id":""})"}, "", true},
      {std::nullopt, fake::Answer{400, R"({"client_id":"abc"})"}, "tessarine",
       true},
      {std::nullopt, fake::Answer{200, R"({"client_id":5})"}, "tessarine",
       true},
      {std::nullopt, fake::Answer{200, "not json"}, "tessarine", true},
      {std::nullopt, std::nullopt, "tessarine", false},
  };
  for (const auto& c : cases) {
    auto md = server.metadata();
    if (c.registration) {
      server.set_registration(*c.registration);
    } else {
      md.erase("registration_endpoint");
    }
    // One server serves all the cases, so its document is set anew and its recorded requests are
    // dropped. Otherwise the registrations of earlier cases would be counted in this one.
    server.set_discovery(0, fake::Answer{200, md.dump()});
    server.clear_requests();
    auto flow = LoginFlow::start(server.base_url(), c.given);
    ASSERT_TRUE(flow) << flow.error();
    EXPECT_EQ(flow->client_id, c.expected);
    auto regs = server.requests_to("/register");
    EXPECT_EQ(regs.size(), c.registers ? 1u : 0u) << c.expected;
    if (!regs.empty()) {
      EXPECT_EQ(regs[0].header("Content-Type"), "application/json");
      // The body is compared as text, so the alphabetical order of the keys matters. The redirect
      // address has no port here, because the client id is picked before the listener is opened
      // and its port known.
      EXPECT_EQ(regs[0].body,
                R"({"client_name":"Кварцель: настольный клиент",)"
                R"("grant_types":["authorization_code","refresh_token"],)"
                R"("redirect_uris":["http://127.0.0.1/callback"],)"
                R"("response_types":["code"],"scope":"meetings",)"
                R"("token_endpoint_auth_method":"none"})");
    }
  }
}

TEST(LoginStart, BuildsTheAuthorizationUrl) {
  fake::FakeErpServer server;
  auto md = server.metadata();
  // The endpoint already has a query, so the parameters must be added with "&" and not with a
  // second "?". Its "%20" must stay as it is and not become "%2520".
  md["authorization_endpoint"] = server.base_url() + "/authorize?tenant=a%20b";
  server.set_discovery(0, fake::Answer{200, md.dump()});
  // Both flows come from the same input and are alive together. Their two open listeners cannot
  // share a port, and any equal verifier or state would show that the value is not made anew for
  // each start.
  auto f1 = LoginFlow::start(server.base_url(), "cid");
  auto f2 = LoginFlow::start(server.base_url(), "cid");
  ASSERT_TRUE(f1 && f2);
  std::string port = std::to_string(f1->listener.port());
  EXPECT_EQ(f1->redirect_uri, "http://127.0.0.1:" + port + "/callback");
  // The state and the verifier are random, so the expected URL is built from the flow's own
  // values. It carries the challenge only; the verifier first leaves the program in the token
  // exchange.
  EXPECT_EQ(f1->auth_url,
            server.base_url() +
                "/authorize?tenant=a%20b&response_type=code&client_id=cid"
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                port + "%2Fcallback&scope=meetings&state=" + f1->state +
                "&code_challenge=" + pkce_challenge(f1->verifier) +
                "&code_challenge_method=S256");
  EXPECT_NE(f1->listener.port(), f2->listener.port());
  // The listener is bound to the loopback address only, never to all
  // interfaces, and does not block the waiting loop.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(f1->listener.fd(),
                          reinterpret_cast<sockaddr*>(&bound), &len),
            0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), f1->listener.port());
  EXPECT_NE(::fcntl(f1->listener.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(f1->verifier, f2->verifier);
  EXPECT_NE(f1->state, f2->state);
  EXPECT_NE(f1->verifier, f1->state);
  EXPECT_EQ(f1->verifier.size(), 64u);

  // An authorization endpoint that is not an absolute URL fails the start.
  md["authorization_endpoint"] = "/authorize";
  server.set_discovery(0, fake::Answer{200, md.dump()});
  auto relative = LoginFlow::start(server.base_url(), "cid");
  ASSERT_FALSE(relative);
  EXPECT_FALSE(relative.error().empty());
}

TEST(Callback, AcceptsOnlyTheExpectedCallback) {
  // The wrong state below is 63 letters "a" and one "b". It has the right length and differs in
  // the last byte only, so a comparison of lengths or prefixes would not catch it.
  const std::string state(64, 'a');
  std::string get = "GET /callback?state=" + state;
  // The path must match exactly: "/callback/" gets a 404 even with the right state. A missing
  // state fails like a wrong one, an `error` wins over a `code` beside it, an empty code still
  // counts as a code, and of two codes the last is taken. A POST is accepted like a GET, and an
  // empty read does not end the wait.
  struct Case {
    std::string request;
    Kind kind;
    std::string value;
    std::string answer;  // "ok", "fail", "404" or ""
  } cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", Kind::kContinue, "",
       "404"},
      {"", Kind::kContinue, "", "404"},
      {get + "&code=c1 HTTP/1.1\r\n", Kind::kCode, "c1", "ok"},
      {get + "&code= HTTP/1.1", Kind::kCode, "", "ok"},
      {"POST /callback?code=c&state=" + state + "&code=c2 HTTP/1.1\r\n",
       Kind::kCode, "c2", "ok"},
      {"GET /callback/?code=c&state=" + state + " HTTP/1.1\r\n",
       Kind::kContinue, "", "404"},
      {"GET /callback?code=c&state=" + state.substr(1) + "b HTTP/1.1\r\n",
       Kind::kFailed, "state mismatch in OAuth callback", "fail"},
      {"GET /callback?code=c HTTP/1.1\r\n", Kind::kFailed,
       "state mismatch in OAuth callback", "fail"},
      {get + "&error=access_denied&code=c HTTP/1.1\r\n", Kind::kFailed,
       "authorization refused: access_denied", "fail"},
      {get + " HTTP/1.1\r\n", Kind::kFailed, "no code in OAuth callback",
       "fail"},
      // Only the request line counts: the code in a later line is not seen.
      {get + " HTTP/1.1\r\nX: /callback?code=c\r\n", Kind::kFailed,
       "no code in OAuth callback", "fail"},
  };
  for (const auto& c : cases) {
    CallbackOutcome out = handle_callback(c.request, state);
    EXPECT_EQ(out.kind, c.kind) << c.request;
    EXPECT_EQ(out.value, c.value) << c.request;
    if (c.answer == "404") {
      EXPECT_EQ(out.answer, kNotFound);
    }
    if (c.answer == "ok") {
      // The length counts bytes and not characters: the page is UTF-8, where a Russian letter
      // takes two bytes. A new wording of the page can therefore change this number.
      EXPECT_TRUE(out.answer.starts_with(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
          "Content-Length: 149\r\nConnection: close\r\n\r\n"))
          << out.answer;
      EXPECT_TRUE(out.answer.ends_with("вернуться в приложение.</p>"));
    }
    if (c.answer == "fail") {
      EXPECT_TRUE(out.answer.find("Content-Length: 147\r\n") !=
                  std::string::npos);
      EXPECT_TRUE(out.answer.ends_with("попробуйте ещё раз.</p>"));
    }
  }
  // A target that does not form a URL ends the wait without an answer.
  CallbackOutcome broken = handle_callback("GET @@:: HTTP/1.1\r\n", state);
  EXPECT_EQ(broken.kind, Kind::kFailed);
  EXPECT_TRUE(broken.answer.empty());
}

class LoginFlowTest : public ::testing::Test {
 protected:
  LoginFlow start() {
    auto flow = LoginFlow::start(server_.base_url(), std::nullopt);
    // A non-fatal check, because GoogleTest allows `ASSERT_TRUE` only in functions that return
    // void.
    EXPECT_TRUE(flow) << flow.error();
    return *std::move(flow);
  }
  fake::FakeErpServer server_;
  std::shared_ptr<std::atomic<bool>> cancel_ =
      std::make_shared<std::atomic<bool>>(false);
};

// The time-out is the wait's own (not the discovery's, which `start` does);
// it ends the wait long before a forgotten one would. A cancel ends a wait
// that has a minute left within seconds.
TEST_F(LoginFlowTest, TimesOutAndCancels) {
  LoginFlow flow = start();
  auto t0 = std::chrono::steady_clock::now();
  auto r = LoginFlow::complete(std::move(flow), 300ms, cancel_);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.error(), "login timed out");
  // The lower bound is firm, as the deadline cannot lie earlier than 300 ms after `t0`. The upper
  // one is loose, because the deadline is checked only between connections and a busy machine adds
  // delay.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);

  // Set before the call, so the wait ends before its first accept.
  cancel_->store(true);
  EXPECT_EQ(LoginFlow::complete(start(), 60s, cancel_).error(),
            "login cancelled");

  cancel_->store(false);
  LoginFlow waiting = start();
  std::thread canceller([this] {
    std::this_thread::sleep_for(200ms);
    cancel_->store(true);
  });
  t0 = std::chrono::steady_clock::now();
  r = LoginFlow::complete(std::move(waiting), 60s, cancel_);
  waited = std::chrono::steady_clock::now() - t0;
  // The join must come before the test ends: the thread uses the fixture through `this`, and
  // destroying a `std::thread` that is still joinable terminates the program.
  canceller.join();
  EXPECT_EQ(r.error(), "login cancelled");
  EXPECT_LT(waited, 30s);
  EXPECT_TRUE(server_.requests_to("/token").empty());
}

TEST_F(LoginFlowTest, FullSignInThroughTheBrowserKeepsSecretsOutOfTheLog) {
  // The capture begins before `start`, so the lines of discovery and registration are searched
  // too.
  std::optional<fake::LogCapture> log(std::in_place,
                                      fake::LogCapture::Format::kMessage);
  LoginFlow flow = start();
  EXPECT_EQ(flow.client_id, "registered-client");
  // Copied now, because `complete` takes the flow by value and the move leaves its strings in an
  // unspecified state.
  std::string verifier = flow.verifier, state = flow.state;
  std::string redirect = flow.redirect_uri;
  int port = flow.listener.port();
  std::string auth_url = flow.auth_url;

  // `std::launch::async` is needed: a deferred task would run only at `get`, after `complete` had
  // already timed out waiting for it.
  auto browser = std::async(std::launch::async, [port, auth_url] {
    // A request for the page icon first: answered 404, the wait goes on.
    auto c = http::Client::create({});
    auto icon =
        c->send({http::Method::kGet,
                 "http://127.0.0.1:" + std::to_string(port) + "/favicon.ico",
                 {},
                 {}});
    EXPECT_TRUE(icon && icon->status == 404);
    return fake::follow_authorization(auth_url);
  });
  auto tokens = LoginFlow::complete(std::move(flow), 10s, cancel_);
  // Waiting for the browser before copying the lines lets the capture include what its requests
  // may have logged.
  std::string page = browser.get();
  const std::vector<std::string> lines = log->lines();
  log.reset();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_NE(page.find("Вход выполнен"), std::string::npos);
  EXPECT_EQ(tokens->access_token, server_.last_access_token());
  EXPECT_EQ(tokens->refresh_token, server_.last_refresh_token());
  EXPECT_EQ(tokens->client_id, "registered-client");
  EXPECT_EQ(tokens->token_endpoint, server_.base_url() + "/token");
  EXPECT_EQ(tokens->revocation_endpoint, server_.base_url() + "/revoke");
  EXPECT_EQ(tokens->account, "user@example.test");

  auto exchanges = server_.requests_to("/token");
  ASSERT_EQ(exchanges.size(), 1u);
  // The exchange repeats the redirect address with the port used in the authorization URL, and
  // sends the verifier that belongs to the challenge given there.
  EXPECT_EQ(exchanges[0].body,
            "grant_type=authorization_code&code=code-1&redirect_uri=" +
                http::form_encode(redirect) +
                "&client_id=registered-client&code_verifier=" + verifier);
  for (const auto& line : lines) {
    for (const std::string& secret :
         {verifier, state, std::string("code-1"), tokens->access_token,
          *tokens->refresh_token}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(LoginFlowTest, RefusalAndWrongStateExchangeNothing) {
  server_.set_authorize_error("access_denied");
  LoginFlow flow = start();
  auto browser = std::async(std::launch::async, [url = flow.auth_url] {
    return fake::follow_authorization(url);
  });
  auto r = LoginFlow::complete(std::move(flow), 10s, cancel_);
  EXPECT_EQ(r.error(), "authorization refused: access_denied");
  EXPECT_NE(browser.get().find("Не удалось войти"), std::string::npos);

  server_.set_authorize_error(std::nullopt);
  flow = start();
  // The browser skips the authorization endpoint and calls the listener with a made-up redirect.
  // The 64 zeros have the right length but can never equal a real state, since the 13th character
  // from `random_secret` is always 4.
  std::string wrong =
      flow.redirect_uri + "?code=code-9&state=" + std::string(64, '0');
  browser = std::async(std::launch::async, [wrong] {
    auto c = http::Client::create({});
    auto a = c->send({http::Method::kGet, wrong, {}, {}});
    return a ? a->body : a.error();
  });
  r = LoginFlow::complete(std::move(flow), 10s, cancel_);
  EXPECT_EQ(r.error(), "state mismatch in OAuth callback");
  EXPECT_NE(browser.get().find("Не удалось войти"), std::string::npos);
  // The recorded requests were not cleared between the two halves, so this covers the refusal as
  // well as the wrong state.
  EXPECT_TRUE(server_.requests_to("/token").empty());
}

TEST(LoginHttps, SignInOverTrustedTls) {
  const test_files::TempDir dir("login");
  auto files = fake::make_test_certificate(dir.path().string());
  fake::FakeErpServer server(files);
  // Must be set before `start`, because discovery already goes over TLS.
  http::testing::set_trust_file(files.cert_file);
  auto flow = LoginFlow::start(server.base_url(), std::nullopt);
  ASSERT_TRUE(flow) << flow.error();
  auto browser = std::async(std::launch::async, [url = flow->auth_url] {
    return fake::follow_authorization(url);
  });
  auto tokens = LoginFlow::complete(*std::move(flow), 10s,
                                    std::make_shared<std::atomic<bool>>());
  browser.get();
  // Reset before the next assertion, which can leave the test, so that a failed exchange does not
  // leave this certificate trusted for later tests.
  http::testing::set_trust_file(std::nullopt);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->access_token, server.last_access_token());
}

}  // namespace
}  // namespace tessarine::oauth
