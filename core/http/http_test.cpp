/*
 * Runs the HTTP client against servers on the loopback interface and checks the text helpers
 * against fixed strings. The client tests script an answer in FakeErpServer, send through a client
 * made for the case, then compare the returned answer and, where the request itself matters, what
 * the server recorded. An answer that never ends comes from a raw-socket server defined here,
 * whose byte counter shows how soon the client hung up. Bodies sent to a sink are observed through
 * a sink that stores what it is given. The trust file is shared state that clients read when
 * created, so the order of setting it, creating a client and resetting it matters.
 */
#include "core/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/http/testing_seam.h"
#include "testing/erp_server/erp_server.h"
#include "testing/test_files/test_files.h"

namespace tessarine::http {
namespace {

namespace fake = ::tessarine::testing;
using fake::Answer;
using tessarine::testing::FakeErpServer;

// 299 lies in the success range without having a phrase, and 600 lies beyond the defined classes.
// Both keep their number, so the text still tells which code arrived.
TEST(StatusText, ReasonPhrasesAndUnknownCodes) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(413), "413 Content Too Large");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(600), "600 <unknown status code>");
}

TEST(FormEncoding, EncodesLikeHtmlForms) {
  // The last input needs its explicit length of 2: built from the bare literal, the string would
  // end at the NUL and be empty. The two Cyrillic letters take two UTF-8 bytes each, hence four
  // escapes.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"azAZ09*-._", "azAZ09*-._"},
      {"a b", "a+b"},
      {"http://127.0.0.1:5/callback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
      {"~!'()+&=", "%7E%21%27%28%29%2B%26%3D"},
      {"Вы", "%D0%92%D1%8B"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
  // The "&" between the pairs stays bare while the one inside the value becomes %26, so a value
  // cannot start a new pair.
  EXPECT_EQ(
      form_encode(Fields{{"grant_type", "refresh_token"}, {"a b", "c&d"}}),
      "grant_type=refresh_token&a+b=c%26d");
}

TEST(FormEncoding, DecodesAndKeepsInvalidEscapes) {
  // Splitting at "&" gives five pieces, one of them empty, so four pairs remain. In b, %41 decodes
  // to A, while %zz has no hexadecimal digits and %4 is one digit short, so both stay. The three
  // escapes of d are the UTF-8 bytes of one euro sign.
  Fields f = form_decode("a=1+2&&b=%41%zz%4&c&d=%E2%82%AC");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"a", "1 2"}));
  EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"b", "A%zz%4"}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"d", "€"}));
  EXPECT_EQ(trim_trailing_slashes("https://x//"), "https://x");
  // An address made only of slashes shrinks to nothing; the trimming has to stop at the empty
  // string.
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(Client, SendsNoUserAgentNoExpectAndFollowsNoRedirect) {
  FakeErpServer server;
  // The target is on the same server, so a followed redirect would show up as one more recorded
  // request.
  server.set_discovery(
      0,
      Answer{302, "", "text/plain", {{"Location", server.base_url() + "/"}}});
  auto client = Client::create({});
  ASSERT_TRUE(client);
  auto r = client->send(
      {Method::kGet,
       server.base_url() + "/.well-known/oauth-authorization-server",
       {},
       {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  // The header was scripted as "Location"; the lowercase name also checks that the lookup ignores
  // case.
  EXPECT_EQ(r->header("location"), server.base_url() + "/");
  // A body above 1 KiB is where libcurl would otherwise ask for 100-continue.
  auto p = client->send({Method::kPost,
                         server.base_url() + "/register",
                         {{"Content-Type", "application/json"}},
                         std::string(4096, 'x')});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->status, 201);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the redirect was not followed
  // Covers the GET and the large POST alike, as the server saw them.
  for (const auto& q : reqs) {
    EXPECT_FALSE(q.has_header("User-Agent"));
    EXPECT_FALSE(q.has_header("Expect"));
  }
  EXPECT_EQ(reqs[1].body.size(), 4096u);
}

TEST(Client, SendsConfiguredUserAgentAndHead) {
  FakeErpServer server;
  auto client = Client::create({.user_agent = "tessarine/0.1.0"});
  ASSERT_TRUE(client);
  auto r = client->send({Method::kHead, server.base_url(), {}, {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Checked on the server's side: a GET whose body was dropped would give the client the same
  // status and empty body.
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tessarine/0.1.0");
}

TEST(Client, RefusesOtherSchemesAndReportsClosedPorts) {
  auto client = Client::create({.timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(client);
  // Two schemes that are not allowed, a text that is no URL, and a well-formed address where
  // nothing listens; each must come back as an error, not as an answer with some status.
  for (std::string url :
       {std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/"),
        std::string("not a url"),
        "http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/"}) {
    auto r = client->send({Method::kGet, url, {}, {}});
    EXPECT_FALSE(r) << url;
    // EXPECT_FALSE lets the test go on after a failure, and error() may not be called on a result
    // that holds a value.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(Client, TimeOutCoversTheWholeExchange) {
  // The server accepts at once but answers a minute late: only a limit on
  // the whole exchange, not one on connecting, ends the wait.
  FakeErpServer server;
  server.set_token_delay(std::chrono::seconds(60));
  auto client = Client::create({.timeout = std::chrono::milliseconds(200),
                                .connect_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(client);
  auto t0 = std::chrono::steady_clock::now();
  auto r =
      client->send({Method::kPost,
                    server.base_url() + "/token",
                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                    "grant_type=refresh_token"});
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r);
  // 20 seconds leaves a slow machine ample room above the 200 ms limit, yet stays well below the
  // server's 60 seconds, so only the time-out can explain an earlier return.
  EXPECT_LT(waited, std::chrono::seconds(20));
}

// A loopback server that answers one request with a body without a length
// (it ends when the connection closes) and keeps sending until the client
// hangs up. Counts what it sent.
class EndlessBodyServer {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads the chosen one back with
  // getsockname. The socket listens before the constructor returns, so a client may connect at
  // once even if the thread has not reached accept yet.
  EndlessBodyServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body, when all members are initialised. sent_ is declared after
    // thread_, so a start in the member initialisers could let serve() use it too early.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still blocked in accept, which would otherwise keep join waiting.
  // The descriptor is closed only after the join, so its number cannot be reused while the thread
  // still holds it. An accepted connection is not affected: there the thread ends once the client
  // hangs up or the cap is reached.
  ~EndlessBodyServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
  }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void serve() {
    // Also fails when the destructor shuts the socket down before any client came; there is then
    // nothing to serve.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char request[4096];
    (void)::recv(fd, request, sizeof request, 0);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, '[');
    // Stops when the client hangs up, or at 1 GiB (a client without a
    // limit would be reading all of it).
    while (sent_.load() < (std::uint64_t{1} << 30)) {
      // Without MSG_NOSIGNAL, writing after the client hung up would raise SIGPIPE and end the
      // test process. A send may take only part of the chunk, so the counter adds n and not the
      // chunk size.
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the test reads it while the server thread may still be adding to it.
  std::atomic<std::uint64_t> sent_{0};
};

TEST(Client, AnswerBodiesKeptInMemoryHaveALimit) {
  // Without a length: the reading stops at the limit.
  {
    // Declared before the client and so destroyed after it: the client's connection is gone when
    // the destructor joins the sending thread.
    EndlessBodyServer server;
    auto client = Client::create({.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(client);
    auto r = client->send({Method::kGet, server.url(), {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "answer body larger than 16777216 bytes");
    // The counter includes bytes still waiting in socket buffers, so it may exceed the 16 MiB
    // limit. 256 MiB leaves room for that and is still far from the 1 GiB a client without a limit
    // would draw.
    EXPECT_LT(server.sent(), std::uint64_t{256} << 20);
  }
  // An announced length beyond the limit, and a smaller configured limit.
  FakeErpServer server;
  // One byte over the default limit, the smallest body that must fail.
  server.set_discovery(0, Answer{200, std::string(kMaxBody + 1, 'x')});
  const std::string url =
      server.base_url() + "/.well-known/oauth-authorization-server";
  auto client = Client::create({});
  ASSERT_TRUE(client);
  auto r = client->send({Method::kGet, url, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "answer body larger than 16777216 bytes");
  server.set_discovery(0, Answer{200, std::string(1000, 'x')});
  auto small = Client::create({.max_body = 999});
  ASSERT_TRUE(small);
  r = small->send({Method::kGet, url, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "answer body larger than 999 bytes");
  // With the 999 case above, this fixes the boundary: 1000 bytes pass a limit of 1000 and fail one
  // of 999.
  auto exact = Client::create({.max_body = 1000});
  ASSERT_TRUE(exact);
  r = exact->send({Method::kGet, url, {}, {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), 1000u);
}

// Collects the body and what the exchange showed it.
struct CollectingSink : BodySink {
  std::expected<bool, std::string> begin(int s, const Fields& h) override {
    // Counted, not just flagged, so that a second call, for instance one for a redirect on the
    // way, would be noticed.
    ++begins;
    status = s;
    headers = h;
    return want_body;
  }
  std::expected<void, std::string> write(std::string_view piece) override {
    body.append(piece);
    return {};
  }
  bool want_body = true;
  int begins = 0;
  int status = 0;
  Fields headers;
  std::string body;
};

TEST(Client, SinkGetsBodiesBeyondTheLimitAndFollowsRedirectsWhenAsked) {
  FakeErpServer server;
  // 4096 bytes more than the default in-memory limit, which the client below keeps: the body can
  // only arrive whole if the limit does not apply to sinks.
  const std::string big(kMaxBody + 4096, 'y');
  server.set_discovery(0, Answer{200, big});
  server.set_discovery(
      1, Answer{302,
                "",
                "text/plain",
                {{"Location", server.base_url() +
                                  "/.well-known/oauth-authorization-server"}}});
  const std::string url =
      server.base_url() + "/.well-known/oauth-authorization-server/oauth/mcp";
  auto following = Client::create({.max_redirects = 2});
  ASSERT_TRUE(following);
  CollectingSink sink;
  auto r = following->send({Method::kGet, url, {}, {}}, &sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->cut_short);
  // Two answers arrived, the 302 and the 200, but the sink is told only of the final one.
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.body.size(), big.size());

  // A sink that wants no body ends the exchange with the answer.
  CollectingSink refusing;
  refusing.want_body = false;
  r = following->send({Method::kGet, url, {}, {}}, &refusing);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(refusing.begins, 1);
  EXPECT_TRUE(refusing.body.empty());

  // Without max_redirects the 302 is the answer; the sink sees it.
  auto plain = Client::create({});
  ASSERT_TRUE(plain);
  CollectingSink head_only;
  // This 302 has an empty body, so begin cannot be triggered by a first body byte and must still
  // come once.
  r = plain->send({Method::kGet, url, {}, {}}, &head_only);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(head_only.begins, 1);
  EXPECT_EQ(head_only.status, 302);
}

TEST(Client, HttpsTrustsOnlyTheConfiguredRoot) {
  const test_files::TempDir dir("http");
  auto files = fake::make_test_certificate(dir.path().string());
  FakeErpServer server(files);
  ASSERT_TRUE(server.base_url().starts_with("https://"));

  // Created while no trust file is set, so it checks against the system store, which does not know
  // the certificate made above.
  auto untrusted = Client::create({.timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(untrusted);
  auto r = untrusted->send({Method::kHead, server.base_url(), {}, {}});
  EXPECT_FALSE(r);

  testing::set_trust_file(files.cert_file);
  auto trusted = Client::create({.timeout = std::chrono::seconds(5)});
  // Reset before the assertion, so that a failure there cannot leave the file set for later tests.
  // The client already made keeps its trust, as the successful request below shows.
  testing::set_trust_file(std::nullopt);
  ASSERT_TRUE(trusted);
  auto ok = trusted->send({Method::kHead, server.base_url(), {}, {}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
}

}  // namespace
}  // namespace tessarine::http
