/*
 * Runs an HTTP server on a thread of its own that plays both the OAuth provider and the tool
 * endpoint. Each route records the request, then answers from what the test has scripted or from
 * built-in behaviour. A code from "/authorize" is exchanged at "/token" for tokens, and
 * "/mcp/desktop" accepts only access tokens in that set or added by the test. One mutex guards the
 * records, scripts and tokens, and two condition variables on it let a test delay or hold answers
 * while other requests go on.
 */
#include "testing/erp_server/erp_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/http/http.h"

namespace tessarine::testing {
namespace {

using nlohmann::json;

// S256 computed here on its own, so that the server does not trust the
// client's implementation to check it.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(),
             nullptr);
  // Base64 needs 4 characters per 3 bytes begun, and EVP_EncodeBlock also writes a terminating
  // NUL. For the 32 bytes of SHA-256 that is 4 * 11 + 1 = 45.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                          static_cast<int>(len));
  // The returned length leaves out the NUL: 44 characters here, of which one is padding, so the
  // final result has 43.
  b64.resize(static_cast<std::size_t>(n));
  // PKCE uses the URL alphabet of Base64 without padding, so two characters are swapped and the
  // "=" signs dropped.
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// When a field is repeated the last one wins. Callers read with operator[], so a missing field is
// the same as an empty one.
std::map<std::string, std::string> form_map(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : http::form_decode(body)) out[k] = v;
  return out;
}

void send(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(a.body, a.content_type);
}

// Set once the current request has been recorded. One thread takes a request from the pre-routing
// handler through to the error handler, so a flag per thread is enough.
thread_local bool recorded_here = false;

}  // namespace

// An empty result can mean an absent header or an empty value; has_header() tells the two apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::ascii_iequals(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::ascii_iequals(k, name)) return true;
  }
  return false;
}

// A failed tool call still has HTTP status 200, with the failure only in "isError". The id is
// fixed at 1 and does not echo the caller's.
Answer tool_text(const std::string& text, bool is_error) {
  json body = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"result",
                {{"content", json::array({{{"type", "text"}, {"text", text}}})},
                 {"isError", is_error}}}};
  return Answer{200, body.dump()};
}

// Failures come back as text that starts with "browser: ", in the same string that otherwise holds
// the page, so a caller has to look at the text to notice them.
std::string follow_authorization(const std::string& auth_url) {
  auto client = http::Client::create({.timeout = std::chrono::seconds(10)});
  if (!client) return "browser: " + client.error();
  auto first = client->send({http::Method::kGet, auth_url, {}, {}});
  if (!first) return "browser: " + first.error();
  auto location = first->header("Location");
  if (first->status != 302 || !location) return "browser: no redirect";
  auto second = client->send({http::Method::kGet, *location, {}, {}});
  if (!second) return "browser: " + second.error();
  return second->body;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system to pick a free one, which getsockname() then reports in
  // network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

FakeErpServer::FakeErpServer(std::optional<TlsFiles> tls) {
  registration_ = Answer{201, R"({"client_id":"registered-client"})"};
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(),
                                                   tls->key_file.c_str());
    https_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  install_routes();
  // Binding before the thread starts means that base_url() is valid as soon as the constructor
  // returns. A throw here also leaves no running thread behind.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake ERP server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so wait for it.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeErpServer::~FakeErpServer() {
  {
    // Handlers may be asleep in "/token" or "/revoke", and the server thread cannot finish before
    // they do. The flags must therefore change, and both condition variables be notified, before
    // stop() and join().
    std::lock_guard lock(mu_);
    ending_ = true;
    hold_refreshes_ = false;
    hold_revocations_ = false;
  }
  token_delay_changed_.notify_all();
  released_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeErpServer::base_url() const {
  return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(port_);
}

// Takes no lock, so the discovery route can call it while holding mu_. The port and scheme do not
// change after construction.
json FakeErpServer::metadata() const {
  std::string b = base_url();
  return {{"issuer", b},
          {"authorization_endpoint", b + "/authorize"},
          {"token_endpoint", b + "/token"},
          {"registration_endpoint", b + "/register"},
          {"revocation_endpoint", b + "/revoke"},
          {"code_challenge_methods_supported", {"S256"}}};
}

std::vector<RecordedRequest> FakeErpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Paths are compared without the query, so "/authorize" also finds a request for
// "/authorize?state=x". The result is a copy that later requests do not alter.
std::vector<RecordedRequest> FakeErpServer::requests_to(
    const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeErpServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// The separate flag tells "never set" from "set to nothing": an untouched index 0 serves the
// metadata, while index 0 set to nullopt answers 404. The index must be 0 or 1, as it goes
// straight into two-element arrays.
void FakeErpServer::set_discovery(int index, std::optional<Answer> answer) {
  std::lock_guard lock(mu_);
  discovery_[index] = std::move(answer);
  discovery_set_[index] = true;
}
void FakeErpServer::set_registration(Answer answer) {
  std::lock_guard lock(mu_);
  registration_ = std::move(answer);
}
void FakeErpServer::script_token(Answer answer) {
  std::lock_guard lock(mu_);
  token_script_.push_back(std::move(answer));
}
void FakeErpServer::set_expires_in(json value) {
  std::lock_guard lock(mu_);
  expires_in_ = std::move(value);
}
void FakeErpServer::set_rotate_refresh_token(bool rotate) {
  std::lock_guard lock(mu_);
  rotate_refresh_ = rotate;
}
void FakeErpServer::set_token_delay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mu_);
    token_delay_ = delay;
  }
  token_delay_changed_.notify_all();
}
void FakeErpServer::set_authorize_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  authorize_error_ = std::move(error);
}
void FakeErpServer::set_revocation_status(int status) {
  std::lock_guard lock(mu_);
  revocation_status_ = status;
}
void FakeErpServer::before_next_tool_call(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_tool_call_ = std::move(hook);
}

// Both kinds of hold share released_. A wake-up is harmless to the other kind, because each waiter
// checks its own flag again.
void FakeErpServer::hold_refresh_answers(bool held) {
  {
    std::lock_guard lock(mu_);
    hold_refreshes_ = held;
  }
  released_.notify_all();
}
void FakeErpServer::hold_revocations(bool held) {
  {
    std::lock_guard lock(mu_);
    hold_revocations_ = held;
  }
  released_.notify_all();
}
void FakeErpServer::script_tool(const std::string& tool, Answer answer) {
  std::lock_guard lock(mu_);
  tool_script_[tool].push_back(std::move(answer));
}
void FakeErpServer::script_raw_mcp(Answer answer) {
  std::lock_guard lock(mu_);
  raw_mcp_script_.push_back(std::move(answer));
}
// Does not count as issuing: last_access_token() stays as it was.
void FakeErpServer::accept_access_token(const std::string& token) {
  std::lock_guard lock(mu_);
  access_tokens_.insert(token);
}
// There is one valid refresh token at a time, so this replaces the current one, and
// last_refresh_token() returns it too.
void FakeErpServer::set_refresh_token(const std::string& token) {
  std::lock_guard lock(mu_);
  refresh_token_ = token;
}
// The refresh token stays valid, so a client that now gets a 401 can still renew its access.
void FakeErpServer::expire_access_tokens() {
  std::lock_guard lock(mu_);
  access_tokens_.clear();
}
std::string FakeErpServer::last_access_token() const {
  std::lock_guard lock(mu_);
  return last_access_;
}
std::string FakeErpServer::last_refresh_token() const {
  std::lock_guard lock(mu_);
  return refresh_token_;
}

// Takes mu_ itself, so a route must call it before locking.
void FakeErpServer::record(const httplib::Request& req) {
  if (recorded_here) return;
  recorded_here = true;
  RecordedRequest r;
  r.method = req.method;
  // For "/authorize?state=x" the path is "/authorize" and the query "state=x". Without a "?" the
  // whole target is the path.
  std::size_t q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // Entries that the server library adds itself are not the client's.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" ||
        k == "LOCAL_PORT")
      continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void FakeErpServer::install_routes() {
  // Requests are recorded by the route that answers them (only then is a
  // POST body read), or by the error handler for paths without a route.
  server_->set_pre_routing_handler(
      [](const httplib::Request&, httplib::Response&) {
        // Threads are reused between requests, so the mark left by the previous one has to be
        // cleared.
        recorded_here = false;
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // The library also calls this for error statuses set by a route, such as the 401 below. The
  // recorded_here flag keeps those requests from being recorded twice.
  server_->set_error_handler(
      [this](const httplib::Request& req, httplib::Response&) { record(req); });

  // The library passes HEAD requests to GET handlers as well, so this route answers both.
  server_->Get("/",
               [this](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 res.set_content("ERP", "text/plain");
               });

  for (int i = 0; i < 2; ++i) {
    std::string path =
        i == 0 ? "/.well-known/oauth-authorization-server"
               : "/.well-known/oauth-authorization-server/oauth/mcp";
    // The index is captured by value, because the handler outlives the loop.
    server_->Get(
        path, [this, i](const httplib::Request& req, httplib::Response& res) {
          record(req);
          std::optional<Answer> a;
          {
            std::lock_guard lock(mu_);
            if (discovery_set_[i]) {
              a = discovery_[i];
            } else if (i == 0) {
              a = Answer{200, metadata().dump()};
            }
          }
          if (a) {
            send(res, *a);
          } else {
            res.status = 404;
          }
        });
  }

  server_->Post("/register",
                [this](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  std::lock_guard lock(mu_);
                  send(res, registration_);
                });

  server_->Get("/authorize", [this](const httplib::Request& req,
                                    httplib::Response& res) {
    record(req);
    std::string redirect = req.get_param_value("redirect_uri");
    std::string state = req.get_param_value("state");
    // A missing parameter reads as "" and is refused too. The challenge and client id are only
    // stored here; "/token" compares them.
    if (req.get_param_value("response_type") != "code" ||
        req.get_param_value("code_challenge_method") != "S256" ||
        req.get_param_value("scope") != "meetings" || redirect.empty()) {
      res.status = 400;
      res.set_content("bad authorization request", "text/plain");
      return;
    }
    std::lock_guard lock(mu_);
    // The redirect address must have no query of its own, since "?" is always added.
    std::string location = redirect + "?";
    if (authorize_error_) {
      location += "error=" + http::form_encode(*authorize_error_);
    } else {
      std::string code = "code-" + std::to_string(codes_.size() + 1);
      codes_[code] = Grant{req.get_param_value("code_challenge"), redirect,
                           req.get_param_value("client_id")};
      location += "code=" + code;
    }
    // The state goes back with an error as well as with a code. It was decoded on reading, so it
    // is encoded again.
    location += "&state=" + http::form_encode(state);
    res.set_redirect(location, 302);
  });

  server_->Post(
      "/token", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // Taken before the lock, so time spent waiting for the mutex counts towards the delay.
        const auto arrived = std::chrono::steady_clock::now();
        std::unique_lock lock(mu_);
        // The delay as it stands now: a later setting applies to this
        // request too, and the server's end cuts it short.
        while (!ending_ &&
               std::chrono::steady_clock::now() < arrived + token_delay_) {
          // The wait gives up the mutex, so setters and other routes can run. The deadline is
          // worked out anew after each wake-up: with a delay of 500 ms that is set to 0 after 100
          // ms, the loop ends at once.
          token_delay_changed_.wait_until(lock, arrived + token_delay_);
        }
        // A scripted answer leaves the state alone: no code is used up and no token is issued.
        if (!token_script_.empty()) {
          send(res, token_script_.front());
          token_script_.pop_front();
          return;
        }
        auto form = form_map(req.body);
        auto refuse = [&](const char* error) {
          res.status = 400;
          res.set_content(json{{"error", error}}.dump(), "application/json");
        };
        bool issue_refresh = true;
        if (form["grant_type"] == "authorization_code") {
          auto it = codes_.find(form["code"]);
          if (it == codes_.end()) return refuse("invalid_grant");
          Grant g = it->second;
          // Erased before the checks, so a code works once at most, even if the exchange is
          // refused.
          codes_.erase(it);
          if (g.redirect_uri != form["redirect_uri"] ||
              g.client_id != form["client_id"] ||
              s256(form["code_verifier"]) != g.challenge)
            return refuse("invalid_grant");
        } else if (form["grant_type"] == "refresh_token") {
          // Without the test for an empty token, a request with no refresh token would match when
          // none has been issued.
          if (refresh_token_.empty() || form["refresh_token"] != refresh_token_)
            return refuse("invalid_grant");
          // Without rotation the answer has no refresh token and the old one stays valid.
          issue_refresh = rotate_refresh_;
        } else {
          return refuse("unsupported_grant_type");
        }
        // Both tokens of an answer share this number. Sign-in gives "access-1" and "refresh-1"; a
        // refresh without rotation then gives "access-2" and keeps "refresh-1".
        ++issued_;
        last_access_ = "access-" + std::to_string(issued_);
        access_tokens_.insert(last_access_);
        json body = {{"access_token", last_access_}, {"token_type", "Bearer"}};
        if (!expires_in_.is_null()) body["expires_in"] = expires_in_;
        if (issue_refresh) {
          refresh_token_ = "refresh-" + std::to_string(issued_);
          body["refresh_token"] = refresh_token_;
          body["account"] = "user@example.test";
        }
        // By now the body is complete and the new tokens are in force. A test can therefore see
        // the new access token while the client still waits, and later changes do not alter this
        // answer.
        if (form["grant_type"] == "refresh_token")
          released_.wait(lock, [this] { return !hold_refreshes_; });
        res.set_content(body.dump(), "application/json");
      });

  server_->Post("/revoke",
                [this](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  std::unique_lock lock(mu_);
                  // Waits before erasing, so the token still works while the answer is held.
                  released_.wait(lock, [this] { return !hold_revocations_; });
                  auto form = form_map(req.body);
                  // With any other status the access token stays valid, as after a failed
                  // revocation.
                  if (revocation_status_ == 200)
                    access_tokens_.erase(form["token"]);
                  res.status = revocation_status_;
                });

  server_->Post("/mcp/desktop", [this](const httplib::Request& req,
                                       httplib::Response& res) {
    record(req);
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock, so that it runs once, but called without it: the hook may then
      // use this server's own methods, which lock mu_.
      hook = std::exchange(before_tool_call_, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (!raw_mcp_script_.empty()) {
      send(res, raw_mcp_script_.front());
      raw_mcp_script_.pop_front();
      return;
    }
    std::string auth = req.get_header_value("Authorization");
    // The token is what follows the 7 characters of "Bearer ". A refusal here leaves any answer
    // scripted for the tool in its queue.
    if (!auth.starts_with("Bearer ") ||
        !access_tokens_.contains(auth.substr(7))) {
      res.status = 401;
      res.set_content(R"({"error":"invalid_token"})", "application/json");
      return;
    }
    // Parsing without exceptions turns bad JSON into a value that is not an object. The tool name
    // then stays empty and the call normally ends as "unknown tool".
    json call = json::parse(req.body, nullptr, false);
    std::string tool;
    json args = json::object();
    if (call.is_object() && call.contains("params") &&
        call["params"].is_object()) {
      tool = call["params"].value("name", "");
      args = call["params"].value("arguments", json::object());
    }
    auto it = tool_script_.find(tool);
    // A used-up queue stays in the map, so finding the tool is not enough.
    if (it != tool_script_.end() && !it->second.empty()) {
      send(res, it->second.front());
      it->second.pop_front();
      return;
    }
    if (tool == "meeting_open") {
      // The arguments may be any JSON value, and value() throws on anything but an object. A
      // client_uuid of "u1" gives the session id "srv-u1".
      std::string uuid =
          args.is_object() ? args.value("client_uuid", std::string()) : "";
      send(res, tool_text(json{{"session_id", "srv-" + uuid},
                               {"candidates", json::array()}}
                              .dump()));
    } else if (tool == "meeting_put_part" || tool == "meeting_finish") {
      send(res, tool_text(R"({"ok":true})"));
    } else {
      send(res, tool_text("unknown tool", true));
    }
  });
}

}  // namespace tessarine::testing
