/*
 * Runs `ApiClient` against a fake ERP server on this machine, over real HTTP, and compares both
 * what the server recorded and what the caller got back. Most tests share a fixture in which
 * server, token store and `Auth` start from one matching token pair; a test scripts the next
 * answers, makes the call, then checks the error or value. The `ApiNetwork` tests build their own
 * parts because they need a closed port or an HTTPS server.
 */
#include "core/api/api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/http/testing_seam.h"
#include "core/oauth/memory_store.h"
#include "testing/erp_server/erp_server.h"
#include "testing/test_files/test_files.h"

namespace tessarine::api {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `ApiError`, outside the unnamed one. The flags print as 1 or 0.
void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "{\"" << e.message << "\", retryable " << e.retryable
      << ", login_required " << e.login_required << "}";
}

namespace {

namespace fake = ::tessarine::testing;
using json::Json;

// The tests steer the client from both ends: through `server_`, which decides the answers, and
// through `store_`, which `auth_` shares, so a change to the stored tokens affects the next call.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : store_(std::make_shared<oauth::MemoryTokenStore>()) {
    auth_ = std::make_shared<oauth::Auth>(store_, [] { return 1000; });
    // The server and the store must hold the same pair. Each refresh then hands out the next
    // token, access-1 and after it access-2, which the refresh test relies on.
    server_.accept_access_token("access-0");
    server_.set_refresh_token("refresh-0");
    // Refreshes go to the same fake server under "/token", so the server's full request list can
    // hold more than tool calls.
    EXPECT_TRUE(store_->save({"access-0", "refresh-0", std::nullopt,
                              server_.base_url() + "/token", std::nullopt,
                              "cid", std::nullopt}));
  }
  ApiClient client(const std::string& suffix = "") {
    auto c = ApiClient::create(server_.base_url() + suffix, auth_);
    // ASSERT_TRUE cannot be used here, because it needs a function that returns void.
    EXPECT_TRUE(c);
    return *std::move(c);
  }
  // Only tool calls, without token refreshes, so a test can count the sends exactly.
  std::vector<fake::RecordedRequest> calls() {
    return server_.requests_to("/mcp/desktop");
  }

  // Declared first and therefore destroyed last, after the `Auth` and the store that refer to its
  // address.
  fake::FakeErpServer server_;
  std::shared_ptr<oauth::MemoryTokenStore> store_;
  std::shared_ptr<oauth::Auth> auth_;
};

// Bodies are compared as exact text, which also fixes the key order: keys come out sorted,
// whatever order the arguments or the payload had.
TEST_F(ApiTest, RequestFormat) {
  // Three slashes show that all trailing ones are removed, not just one.
  ApiClient c = client("///");
  EXPECT_EQ(c.base(), server_.base_url());
  ASSERT_TRUE(c.finish("srv-1"));
  ASSERT_TRUE(c.put_part(
      "srv-1", 3,
      R"({"segments":[{"text":"a","start":0.5,"speaker":"me","end":1.0}],"x":1})"));
  auto created = c.create_session("uuid-1", "Запись встречи", 1700000000123);
  ASSERT_TRUE(created);
  // The fake server forms the id from the client's uuid, which shows that the argument arrived and
  // the result was read.
  EXPECT_EQ(created->session_id, "srv-uuid-1");

  auto reqs = calls();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer access-0");
    EXPECT_EQ(r.header("X-Tessarine-Api"), "1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "tessarine/0.1.0");
  }
  EXPECT_EQ(reqs[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":)"
            R"({"arguments":{"session_id":"srv-1"},"name":"meeting_finish"}})");
  // The payload's "x" is gone, the segment's keys are sorted, and 1.0 is still written as a
  // fraction, not as 1.
  EXPECT_EQ(reqs[1].body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":)"
            R"({"arguments":{"part":3,"segments":[{"end":1.0,"speaker":"me",)"
            R"("start":0.5,"text":"a"}],"session_id":"srv-1"},)"
            R"("name":"meeting_put_part"}})");
  EXPECT_EQ(
      reqs[2].body,
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":)"
      R"({"arguments":{"client_uuid":"uuid-1","started_at_ms":)"
      R"(1700000000123,"title":"Запись встречи"},"name":"meeting_open"}})");
}

// An empty list, a missing "segments" and a payload that is not an object must all send an empty
// array. The fourth payload fails to parse, so only three requests reach the server.
TEST_F(ApiTest, PayloadSegments) {
  ApiClient c = client();
  ASSERT_TRUE(c.put_part("s", 0, R"({"segments":[]})"));
  ASSERT_TRUE(c.put_part("s", 1, R"({"other":1})"));
  ASSERT_TRUE(c.put_part("s", 2, R"([1,2])"));
  auto bad = c.put_part("s", 3, "{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("bad payload: "));
  EXPECT_FALSE(bad.error().retryable);
  auto reqs = calls();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    auto body = Json::parse(r.body);
    EXPECT_EQ(body["params"]["arguments"]["segments"], Json::array());
  }
}

TEST_F(ApiTest, NoTokensSendNothing) {
  // The store is emptied after `Auth` was built, so the failure shows that the tokens are looked
  // up when the call is made.
  ASSERT_TRUE(store_->clear());
  auto r = client().finish("s");
  EXPECT_EQ(r.error(), (ApiError{"login required", true, true}));
  // The missing login is found before `post`, so the server sees nothing.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ApiTest, RefusedTokenIsRefreshedOnce) {
  // The server no longer takes access-0: refresh, resend, success.
  server_.expire_access_tokens();
  ApiClient c = client();
  ASSERT_TRUE(c.finish("s"));
  auto reqs = calls();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer access-1");
  // The renewed token must also be in the store, not just in the repeated request.
  EXPECT_EQ(store_->load()->access_token, "access-1");

  // 401, refresh, 401 again: exactly two calls and "login required".
  server_.clear_requests();
  // Scripted answers are used up one per request, so two are needed: one for access-1 and one for
  // access-2, the token that the refresh between them returns.
  server_.script_raw_mcp({401, ""});
  server_.script_raw_mcp({401, ""});
  auto r = c.finish("s");
  EXPECT_EQ(r.error(), (ApiError{"login required", true, true}));
  reqs = calls();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer access-2");

  // 401 and a refresh that fails for a while: its text, no resend.
  server_.clear_requests();
  server_.script_raw_mcp({401, ""});
  // This answer is for the refresh, not the tool call. The resulting text comes from `Auth` and
  // gets no "network: " prefix; it is retryable and asks for no login.
  server_.script_token({503, "busy", "text/plain"});
  r = c.finish("s");
  EXPECT_EQ(r.error(),
            (ApiError{"token endpoint: HTTP 503 Service Unavailable unknown",
                      true, false}));
  EXPECT_EQ(calls().size(), 1u);
}

// Each row scripts one answer and checks the whole error: status text, start of the body and retry
// flag.
TEST_F(ApiTest, StatusFailures) {
  std::string body300;
  for (int i = 0; i < 150; ++i) body300 += "жx";  // 300 characters, 450 bytes
  // The expected detail is 200 characters in 300 bytes. A limit counted in bytes would keep only
  // 133 characters of this body and fail the 403 row.
  std::string first200;
  for (int i = 0; i < 100; ++i) first200 += "жx";
  // The rows cover both sides of the retry rule: 500 and 503 lie inside the 5xx range and 600 just
  // outside it, while 403, 408 and 429 are the 4xx exceptions that 400 and 404 are not. In the
  // last row each invalid byte turns into its own replacement character.
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool retryable;
  } cases[] = {
      {403, body300, "HTTP 403 Forbidden: " + first200, true},
      {404, "nope", "HTTP 404 Not Found: nope", false},
      {503, "", "HTTP 503 Service Unavailable: ", true},
      {500, "readonly mode", "HTTP 500 Internal Server Error: readonly mode",
       true},
      {400, "bad", "HTTP 400 Bad Request: bad", false},
      {429, "", "HTTP 429 <unknown status code>: ", true},
      {408, "", "HTTP 408 Request Timeout: ", true},
      {302, "", "HTTP 302 Found: ", false},
      {600, "", "HTTP 600 <unknown status code>: ", false},
      {404, std::string("\xff\xfe", 2), "HTTP 404 Not Found: \uFFFD\uFFFD",
       false},
  };
  ApiClient c = client();
  for (const auto& k : cases) {
    fake::Answer a{k.status, k.body, "text/plain"};
    // Without a Location header the client would have nowhere to go, and the check after the loop
    // would prove nothing.
    if (k.status == 302)
      a.headers = {{"Location", server_.base_url() + "/elsewhere"}};
    server_.script_raw_mcp(a);
    auto r = c.finish("s");
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(r.error(), (ApiError{k.message, k.retryable, false})) << k.status;
  }
  // The redirect was not followed: the bearer token went nowhere else.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/mcp/desktop");
}

// With HTTP 200 the body alone decides between a value, a tool error and a bad response.
TEST_F(ApiTest, SuccessAnswers) {
  ApiClient c = client();
  // Empty or non-JSON body: no tool error, null result.
  server_.script_tool("meeting_finish", {200, ""});
  // Calls the tool directly because `finish` drops the value. The comparison holds only for a
  // success that carries null, not for an error.
  EXPECT_EQ(c.call_tool("meeting_finish", Json::object()), Json(nullptr));
  server_.script_tool("meeting_open", {200, "<html>"});
  // The same kind of unreadable answer that is a success for `finish` is a failure here, since a
  // session needs its id.
  auto created = c.create_session("u", "t", 1);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message.starts_with("bad response: "));
  EXPECT_FALSE(created.error().retryable);

  // A JSON-RPC error object: a tool error with an empty detail.
  server_.script_tool("meeting_finish",
                      {200, R"({"jsonrpc":"2.0","id":1,"error":null})"});
  // The answer has no "result", so there is no text to quote after the tool's name.
  EXPECT_EQ(c.finish("s").error(),
            (ApiError{"tool meeting_finish: ", false, false}));
  // A byte that is not UTF-8 does not hide the error.
  server_.script_tool("meeting_finish",
                      {200, "{\"error\":{\"message\":\"\xcf\xf0\"}}"});
  auto stray = c.finish("s");
  ASSERT_FALSE(stray);
  // Without the replacement of bad bytes this body would not parse, would be read as null and
  // would count as a finished session.
  EXPECT_EQ(stray.error(), (ApiError{"tool meeting_finish: ", false, false}));
  server_.script_tool("meeting_finish",
                      {200,
                       "{\"result\":{\"isError\":true,\"content\":[{\"text\":"
                       "\"\xcf\xf0 down\"}]}}"});
  stray = c.finish("s");
  ASSERT_FALSE(stray);
  // Two stray bytes give two replacement characters, and the readable rest of the text survives.
  EXPECT_EQ(stray.error(),
            (ApiError{"tool meeting_finish: \uFFFD\uFFFD down", false, false}));
  server_.script_tool("meeting_finish", fake::tool_text("readonly mode", true));
  EXPECT_EQ(c.finish("s").error(),
            (ApiError{"tool meeting_finish: readonly mode", false, false}));

  // "isError" that is not exactly true is no error; non-JSON text is null.
  server_.script_tool(
      "meeting_finish",
      {200,
       R"({"result":{"isError":"true","content":[{"text":"{\"a\":1}"}]}})"});
  // "isError" is the string "true" here, so the text is parsed and returned as the result.
  EXPECT_EQ(c.call_tool("meeting_finish", Json::object()), (Json{{"a", 1}}));
  server_.script_tool("meeting_put_part", fake::tool_text("not json", false));
  // The tool's text is null after parsing, but `put_part` needs only the call to succeed.
  EXPECT_TRUE(c.put_part("s", 0, R"({"segments":[]})"));

  // meeting_open results.
  struct Case {
    // Unknown fields are ignored. Null "candidates", a missing id and a numeric id fail the field
    // checks; the repeated "session_id" fails earlier, in strict parsing, and arrives there as
    // null.
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"session_id":"x"})", true},
      {R"({"session_id":"x","candidates":[1,{"a":2}],"more":0})", true},
      {R"({"session_id":"x","candidates":null})", false},
      {R"({"candidates":[]})", false},
      {R"({"session_id":5})", false},
      {R"({"session_id":"x","session_id":"y"})", false},
  };
  for (const auto& k : cases) {
    server_.script_tool("meeting_open", fake::tool_text(k.text));
    auto r = c.create_session("u", "t", 1);
    // A non-fatal check, so one wrong row does not hide the results of the others.
    EXPECT_EQ(r.has_value(), k.readable) << k.text;
    if (r) {
      EXPECT_EQ(r->session_id, "x");
    } else {
      EXPECT_TRUE(r.error().message.starts_with("bad response: "));
      EXPECT_FALSE(r.error().retryable);
    }
  }
}

// A JSON text `levels` arrays deep around one number.
std::string nested(std::size_t levels) {
  // Two levels give `[[1]]`, which is valid JSON, so only its depth can make the client refuse it.
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// `call_tool` must report the depth even for tools whose result the callers drop, because a null
// there would pass as success. The first three rows stop at the check of the whole answer, the
// last two at the check of the tool's text.
TEST_F(ApiTest, DeeplyNestedAnswersAreBadResponses) {
  ApiClient c = client();
  const std::string deep = nested(140'000);
  struct Case {
    std::string tool;
    fake::Answer answer;
  } cases[] = {
      // The whole answer nested deep (263 KB), for every tool.
      {"meeting_open", {200, "{\"result\":" + deep + "}"}},
      {"meeting_put_part", {200, "{\"result\":" + deep + "}"}},
      {"meeting_finish", {200, "{\"result\":" + deep + "}"}},
      // The tool's own text nested deep.
      {"meeting_put_part", fake::tool_text(deep)},
      {"meeting_finish", fake::tool_text("{\"candidates\":" + deep + "}")},
  };
  for (const auto& k : cases) {
    server_.script_tool(k.tool, k.answer);
    auto r = c.call_tool(k.tool, Json::object());
    ASSERT_FALSE(r) << k.tool;
    EXPECT_TRUE(r.error().message.starts_with(
        "bad response: JSON nested deeper than 256 levels"))
        << r.error().message;
    EXPECT_FALSE(r.error().retryable);
    EXPECT_FALSE(r.error().login_required);
  }
  // Nesting up to the limit is read as before.
  server_.script_tool("meeting_finish", fake::tool_text(nested(255)));
  auto ok = c.call_tool("meeting_finish", Json::object());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->is_array());
}

TEST_F(ApiTest, AnswersBeyondSixteenMebibytesAreNetworkFailures) {
  ApiClient c = client();
  // One byte over the limit. The body is only spaces, which would otherwise be read as null and
  // make `finish` succeed.
  server_.script_tool("meeting_finish",
                      {200, std::string(http::kMaxBody + 1, ' ')});
  auto r = c.finish("s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (ApiError{"network: answer body larger than 16777216 bytes", true,
                      false}));
  // An answer of exactly the limit is read.
  std::string padded = R"({"result":{"content":[{"text":"{}"}]}})";
  // Spaces after the closing brace are legal JSON, so the body reaches exactly 16777216 bytes and
  // can still be parsed.
  padded.resize(http::kMaxBody, ' ');
  server_.script_tool("meeting_finish", {200, padded});
  EXPECT_TRUE(c.finish("s"));
}

// A parser's message may quote the input near the fault, and a quote cut inside a two-byte letter
// would break the UTF-8 of the stored error. The payloads put such a letter at the start, after a
// key and inside an array; the last one is the first half of a letter alone.
TEST_F(ApiTest, PayloadErrorTextsAreValidUtf8) {
  ApiClient c = client();
  for (std::string payload : {"Ж", "{\"a\":Ж}", "[\"x\" Ж]", "\xD0"}) {
    auto r = c.put_part("s", 0, payload);
    ASSERT_FALSE(r) << payload;
    EXPECT_TRUE(r.error().message.starts_with("bad payload: "));
    EXPECT_TRUE(json::utf8_valid(r.error().message)) << r.error().message;
  }
  // Each payload fails before a request is built.
  EXPECT_TRUE(calls().empty());
}

// Nothing listens on the chosen port, so the connection itself fails and no HTTP status exists.
TEST(ApiNetwork, UnreachableServerIsOfflineAndRetryable) {
  auto store = std::make_shared<oauth::MemoryTokenStore>();
  ASSERT_TRUE(store->save({"tok", std::nullopt, std::nullopt, "t", std::nullopt,
                           "c", std::nullopt}));
  auto c = ApiClient::create(
      "http://127.0.0.1:" + std::to_string(fake::closed_port()),
      std::make_shared<oauth::Auth>(store));
  ASSERT_TRUE(c);
  auto r = c->finish("s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("network: ")) << r.error().message;
  // The error text is kept with the session, so the bearer token must not appear in it.
  EXPECT_EQ(r.error().message.find("tok"), std::string::npos);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_FALSE(r.error().login_required);
}

// One server and one token serve two clients that differ only in the certificates they accept, so
// the different outcomes can come from nothing else.
TEST(ApiNetwork, HttpsNeedsATrustedCertificate) {
  const test_files::TempDir dir("api");
  auto files = fake::make_test_certificate(dir.path().string());
  fake::FakeErpServer server(files);
  server.accept_access_token("tok");
  auto store = std::make_shared<oauth::MemoryTokenStore>();
  ASSERT_TRUE(store->save({"tok", std::nullopt, std::nullopt, "t", std::nullopt,
                           "c", std::nullopt}));
  auto auth = std::make_shared<oauth::Auth>(store);

  auto untrusted = ApiClient::create(server.base_url(), auth);
  ASSERT_TRUE(untrusted);
  auto r = untrusted->finish("s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("network: ")) << r.error().message;
  // The connection fails before any request is sent, so the bearer token does not leave the
  // client.
  EXPECT_TRUE(server.requests().empty());

  // The setting is needed only while the client is created: `finish` below still works after the
  // reset. Resetting it at once keeps it from affecting clients made later in the same process.
  http::testing::set_trust_file(files.cert_file);
  auto trusted = ApiClient::create(server.base_url(), auth);
  http::testing::set_trust_file(std::nullopt);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->finish("s"));
  // Counts the second client's call alone, as the first one sent nothing.
  EXPECT_EQ(server.requests_to("/mcp/desktop").size(), 1u);
}

}  // namespace
}  // namespace tessarine::api
