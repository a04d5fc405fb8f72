/*
 * Signs a user in through the browser with the OAuth authorization code flow and PKCE.
 * `LoginFlow::start` discovers the server's endpoints, settles on a client id, opens a loopback
 * port and builds the URL for the browser. `LoginFlow::complete` then takes that flow, polls the
 * port until the browser is redirected back with a code, and exchanges the code for tokens. The
 * state and verifier made in `start` travel in the flow: the first is compared with the callback,
 * the second is sent only with the exchange, so a callback can be completed only with the flow
 * that began it.
 */
#include "core/oauth/login.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

#include "core/http/http.h"
#include "core/oauth/pkce.h"
#include "core/util/json.h"

namespace tessarine::oauth {
namespace {

// Sent as soon as a matching callback brings a code, before `complete` exchanges that code for
// tokens.
constexpr std::string_view kSuccessBody =
    "<meta charset=utf-8><h3>Вход выполнен</h3><p>Можно закрыть это окно и "
    "вернуться в приложение.</p>";
constexpr std::string_view kFailureBody =
    "<meta charset=utf-8><h3>Не удалось войти</h3><p>Вернитесь в приложение "
    "и попробуйте ещё раз.</p>";
// For requests to other paths, such as a browser asking for a site icon; the wait for the real
// callback goes on afterwards.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Takes the error number as an argument, so that a caller can save errno before a cleanup call
// such as close() overwrites it.
std::string system_error(int err) {
  return std::system_category().message(err);
}

// Content-Length counts bytes, as `size()` does; the Cyrillic text has more bytes than characters.
// The connection is announced as closing because `wait_code` serves one request on each.
std::string page(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// A parsed URL; the CURLU handle is freed with the object.
class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  // A copy would free the same handle a second time.
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  std::expected<void, std::string> set(const std::string& url, unsigned flags) {
    // `curl_url()` returns null when it cannot allocate; the failure is reported here, as the
    // constructor has no way to.
    if (!h_) return std::unexpected(std::string("out of memory"));
    CURLUcode rc = curl_url_set(h_, CURLUPART_URL, url.c_str(), flags);
    if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
    return {};
  }
  // An absent part and a failed read both give nullopt. With flags 0 the text keeps its
  // percent-escapes, which leaves the decoding of the query to `http::form_decode`. The string
  // belongs to libcurl and is freed with `curl_free` after the copy.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
  void clear(CURLUPart part) { curl_url_set(h_, part, nullptr, 0); }

 private:
  CURLU* h_;
};

// Asks the server for a client id and never fails the sign-in: no client, no answer, a status
// outside 2xx, a body that is no JSON object or a "client_id" that is no string all lead to the
// built-in id.
std::string register_client(const std::string& endpoint) {
  std::string fallback(kFallbackClientId);
  json::Json body = {
      {"client_name", "Кварцель: настольный клиент"},
      {"grant_types", {"authorization_code", "refresh_token"}},
      {"redirect_uris", {"http://127.0.0.1/callback"}},
      {"response_types", {"code"}},
      {"scope", "meetings"},
      {"token_endpoint_auth_method", "none"},
  };
  auto client = http::Client::create(oauth_client_options());
  if (!client) return fallback;
  auto r = client->send({http::Method::kPost,
                         endpoint,
                         {{"Content-Type", "application/json"}},
                         json::dump(body)});
  if (!r || r->status < 200 || r->status > 299) return fallback;
  // A body that does not parse becomes a JSON null, so the object check below covers it too.
  json::Json answer = json::parse(r->body).value_or(nullptr);
  if (!answer.is_object()) return fallback;
  auto it = answer.find("client_id");
  if (it == answer.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace

// Tries two well-known paths in order. No answer or a status outside 2xx moves on to the next
// path, but a 2xx answer with unusable metadata ends the search at once with its own error. If
// both paths fail, the message carries the reason of the second only.
std::expected<Metadata, std::string> discover(const std::string& address) {
  std::string base = http::trim_trailing_slashes(address);
  auto client = http::Client::create(oauth_client_options());
  if (!client) return std::unexpected(client.error());
  std::string last;
  for (const char* suffix :
       {"/.well-known/oauth-authorization-server",
        "/.well-known/oauth-authorization-server/oauth/mcp"}) {
    auto r = client->send({http::Method::kGet, base + suffix, {}, {}});
    if (!r) {
      last = "network: " + r.error();
      continue;
    }
    if (r->status < 200 || r->status > 299) {
      last = "HTTP " + http::status_text(r->status);
      continue;
    }
    auto m = metadata_from_json(r->body);
    if (!m) return std::unexpected("bad metadata: " + m.error());
    return m;
  }
  return std::unexpected("OAuth metadata not found at " + base + ": " + last);
}

std::expected<LoopbackListener, std::string> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error(errno));
  // Owns the socket from here on, so each error return below closes it. The error text is built
  // before that close can change errno.
  LoopbackListener l(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; `getsockname` below reads which one it was. Binding
  // to the loopback address keeps other machines from connecting.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    return std::unexpected(system_error(errno));
  }
  // Non-blocking, so that accept in `wait_code` returns at once and the loop can look at the
  // deadline and the cancel flag.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(system_error(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(system_error(errno));
  }
  l.port_ = ntohs(addr.sin_port);
  return l;
}

// The source is left with -1, which its destructor skips, so the socket has one owner at a time.
LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  // Without this check a self-move would close the very socket it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Turns the start of one HTTP request into an outcome: kContinue to keep waiting, kFailed to end
// the sign-in with a message, kCode with the authorization code. It touches no socket; the bytes
// to send back are in the answer.
CallbackOutcome handle_callback(std::string_view request,
                                std::string_view expected_state) {
  using Kind = CallbackOutcome::Kind;
  std::string text = json::utf8_lossy(request);
  std::string_view line(text);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // The second whitespace-separated word.
  std::string target = "/";
  {
    auto is_space = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' ||
             c == '\v';
    };
    // For "GET /callback?code=a&state=s HTTP/1.1" the first word is GET and the second,
    // "/callback?code=a&state=s", becomes the target. An empty request or one with a single word
    // leaves "/", which ends in the 404 answer below.
    std::size_t i = 0, word = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > start && ++word == 2) {
        target = std::string(line.substr(start, i - start));
        break;
      }
    }
  }
  Url url;
  // The target is only a path and query, so a host is put in front to let the URL parser split it.
  // A target the parser rejects ends the sign-in, and no page is sent.
  if (auto ok = url.set("http://127.0.0.1" + target, 0); !ok) {
    return {Kind::kFailed, ok.error(), {}};
  }
  if (url.get(CURLUPART_PATH).value_or("") != "/callback") {
    return {Kind::kContinue, {}, std::string(kNotFound)};
  }
  std::map<std::string, std::string> query;
  for (auto& [k, v] :
       http::form_decode(url.get(CURLUPART_QUERY).value_or(""))) {
    // Assignment lets the last of several equal names win: "state=a&state=b" is compared as "b".
    query[k] = v;
  }
  std::string fail_page = page(kFailureBody);
  auto state = query.find("state");
  // Checked before "error" and "code", so that neither is believed from a request that does not
  // carry this flow's state.
  if (state == query.end() || state->second != expected_state) {
    return {Kind::kFailed, "state mismatch in OAuth callback", fail_page};
  }
  if (auto e = query.find("error"); e != query.end()) {
    // Percent-decoding can produce bytes that are not UTF-8, for example from %FF, although the
    // request text was converted above; hence the second conversion.
    return {Kind::kFailed,
            "authorization refused: " + json::utf8_lossy(e->second), fail_page};
  }
  if (auto c = query.find("code"); c != query.end()) {
    return {Kind::kCode, c->second, page(kSuccessBody)};
  }
  return {Kind::kFailed, "no code in OAuth callback", fail_page};
}

std::expected<LoginFlow, std::string> LoginFlow::start(
    const std::string& address, const std::optional<std::string>& client_id) {
  auto metadata = discover(address);
  if (!metadata) return std::unexpected(metadata.error());
  std::string id;
  // An empty id counts as none. A given id wins over registration, which in turn is tried only
  // when the metadata names an endpoint for it.
  if (client_id && !client_id->empty()) {
    id = *client_id;
  } else if (metadata->registration_endpoint) {
    id = register_client(*metadata->registration_endpoint);
  } else {
    id = kFallbackClientId;
  }
  // Opened before the URL is built, because the redirect address contains the port, and kept open
  // in the flow so that the browser finds it listening.
  auto listener = LoopbackListener::open();
  if (!listener) return std::unexpected(listener.error());
  std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";
  // Two independent secrets: the state appears in the URL, while of the verifier only the derived
  // challenge does.
  auto verifier = random_secret();
  if (!verifier) return std::unexpected(verifier.error());
  auto state = random_secret();
  if (!state) return std::unexpected(state.error());

  Url url;
  if (auto ok =
          url.set(metadata->authorization_endpoint, CURLU_NON_SUPPORT_SCHEME);
      !ok) {
    return std::unexpected(ok.error());
  }
  // The parameters are appended to the text, not handed back to the URL
  // parser, which would rewrite their escapes.
  std::string query = url.get(CURLUPART_QUERY).value_or("");
  std::optional<std::string> fragment = url.get(CURLUPART_FRAGMENT);
  url.clear(CURLUPART_QUERY);
  url.clear(CURLUPART_FRAGMENT);
  std::optional<std::string> auth_url = url.get(CURLUPART_URL);
  if (!auth_url) return std::unexpected(std::string("URL could not be built"));
  if (!query.empty()) query += "&";
  query += http::form_encode(http::Fields{
      {"response_type", "code"},
      {"client_id", id},
      {"redirect_uri", redirect_uri},
      {"scope", "meetings"},
      {"state", *state},
      {"code_challenge", pkce_challenge(*verifier)},
      {"code_challenge_method", "S256"},
  });
  *auth_url += "?" + query;
  if (fragment) *auth_url += "#" + *fragment;

  return LoginFlow{
      *auth_url, *std::move(metadata), std::move(id),       *verifier,
      *state,    redirect_uri,         *std::move(listener)};
}

// Serves one connection at a time until a callback decides the sign-in, the deadline passes or
// `cancel` is set. While idle it notices both within about 100 ms; a connection that sends nothing
// can delay that by the 5 s read limit.
std::expected<std::string, std::string> LoginFlow::wait_code(
    std::chrono::steady_clock::time_point deadline,
    const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(std::string("login cancelled"));
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(std::string("login timed out"));
    }
    int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      // No connection is pending, or a signal interrupted the call: neither is a failure, so the
      // loop sleeps briefly and tries again.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        return std::unexpected(system_error(err));
      }
    } else {
      // accept4 gives a blocking socket; a read waits at most 5 s.
      timeval tv{5, 0};
      if (::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        int err = errno;
        ::close(conn);
        return std::unexpected(system_error(err));
      }
      char buf[4096];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // A timeout, a read error or a connection closed without data all give an empty request. It
      // is answered with 404 and the wait goes on, so a silent connection does not end the
      // sign-in.
      std::string_view request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      CallbackOutcome out = handle_callback(request, state);
      std::string_view rest(out.answer);
      while (!rest.empty()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection the
        // browser has already closed into an error return instead of a SIGPIPE, which would end
        // the process by default.
        ssize_t w = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) break;  // a failed answer is not the sign-in's failure
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
      ::close(conn);
      // Looked at before the cancel flag, so a code that has already arrived is returned even if a
      // cancel came meanwhile.
      if (out.kind == CallbackOutcome::Kind::kCode) return out.value;
      if (out.kind == CallbackOutcome::Kind::kFailed) {
        return std::unexpected(out.value);
      }
    }
    if (cancel.load()) return std::unexpected(std::string("login cancelled"));
  }
}

std::expected<Tokens, std::string> LoginFlow::complete(
    LoginFlow flow, std::chrono::milliseconds timeout,
    const std::shared_ptr<std::atomic<bool>>& cancel) {
  // The timeout covers only the wait for the browser; the token request afterwards has the HTTP
  // client's own limit.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stands in for a null `cancel`, as `wait_code` needs a flag to read.
  std::atomic<bool> never{false};
  auto code = flow.wait_code(deadline, cancel ? *cancel : never);
  LoopbackListener closed = std::move(flow.listener);  // closed on return
  if (!code) return std::unexpected(code.error());
  // The redirect address must be the one sent in the authorization URL, or the server refuses the
  // code. No previous tokens are passed, so a refresh token or account missing from the answer is
  // not filled in from an earlier sign-in.
  return token_request(flow.metadata.token_endpoint,
                       {{"grant_type", "authorization_code"},
                        {"code", *code},
                        {"redirect_uri", flow.redirect_uri},
                        {"client_id", flow.client_id},
                        {"code_verifier", flow.verifier}},
                       flow.metadata, flow.client_id, std::nullopt);
}

}  // namespace tessarine::oauth
