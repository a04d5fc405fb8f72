// A stand-in for the ERP system in tests: its OAuth authorization server
// (both metadata addresses, client registration, an authorization page that
// redirects straight back to the loopback callback, the token endpoint with
// the S256 check and refresh, revocation), a HEAD answer for the link probe
// and the "/mcp/desktop" tool endpoint with scripted answers per tool. Every
// request is recorded before it is answered.
//
// The server runs on 127.0.0.1 on a port chosen by the system, in the test
// process, over http or (given a certificate) https.
//
// Thread-safety: every method may be called from any thread while the server
// runs.
#ifndef TESSARINE_TESTING_ERP_SERVER_ERP_SERVER_H_
#define TESSARINE_TESTING_ERP_SERVER_ERP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/tls/tls.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace tessarine::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header named `name` (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON-RPC success answer whose first content item carries `text`.
Answer tool_text(const std::string& text, bool is_error = false);

// The test "browser": requests `auth_url` without following redirects, then
// requests the Location it was sent to (the loopback callback) and returns
// that answer's body.
std::string follow_authorization(const std::string& auth_url);

// A 127.0.0.1 port on which nothing listens (bound once, then closed).
int closed_port();

class FakeErpServer {
 public:
  explicit FakeErpServer(std::optional<TlsFiles> tls = std::nullopt);
  ~FakeErpServer();
  FakeErpServer(const FakeErpServer&) = delete;
  FakeErpServer& operator=(const FakeErpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with a certificate), no trailing "/".
  std::string base_url() const;
  // The metadata document this server announces.
  nlohmann::json metadata() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

  // Discovery: index 0 is "/.well-known/oauth-authorization-server", index 1
  // the same followed by "/oauth/mcp". Without an answer set, index 0 serves
  // the metadata and index 1 answers 404.
  void set_discovery(int index, std::optional<Answer> answer);
  // Registration answer; default 201 {"client_id":"registered-client"}.
  void set_registration(Answer answer);
  // Answers used by the token endpoint before its own behaviour, one each.
  void script_token(Answer answer);
  // "expires_in" of issued tokens (default 3600); null leaves it out.
  void set_expires_in(nlohmann::json value);
  // Whether a refresh answer carries a new refresh token (default true).
  void set_rotate_refresh_token(bool rotate);
  // Time the token endpoint takes before answering, counted from each
  // request's arrival. A new setting applies to the requests already
  // waiting as well (0 lets them go at once); the server's end lets them go.
  void set_token_delay(std::chrono::milliseconds delay);
  // Makes the authorization page redirect with error=<value>.
  void set_authorize_error(std::optional<std::string> error);
  // Answer of the revocation endpoint (default 200).
  void set_revocation_status(int status);
  // While held, the token endpoint's answer to a refresh (its tokens issued
  // as the request arrived) waits until the hold is lifted; so does every
  // answer of the revocation endpoint. The server's end lifts both.
  void hold_refresh_answers(bool held);
  void hold_revocations(bool held);
  // Answers "/mcp/desktop" calls of `tool` before the default ones, one each
  // (authorization is still checked first).
  void script_tool(const std::string& tool, Answer answer);
  // Answers the next "/mcp/desktop" requests, whatever the tool, before the
  // authorization check, one each.
  void script_raw_mcp(Answer answer);
  // Runs `hook` once, on the server's thread, when the next "/mcp/desktop"
  // request has been recorded and before it is answered.
  void before_next_tool_call(std::function<void()> hook);
  // Makes `token` a valid bearer token / refresh token of the tool endpoint.
  void accept_access_token(const std::string& token);
  void set_refresh_token(const std::string& token);
  // Revokes every access token issued or accepted so far.
  void expire_access_tokens();

  // The tokens issued most recently.
  std::string last_access_token() const;
  std::string last_refresh_token() const;

 private:
  void install_routes();
  void record(const httplib::Request& req);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool https_ = false;

  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::optional<Answer> discovery_[2];
  bool discovery_set_[2] = {false, false};
  Answer registration_;
  std::deque<Answer> token_script_;
  nlohmann::json expires_in_ = 3600;
  bool rotate_refresh_ = true;
  std::chrono::milliseconds token_delay_{0};
  std::condition_variable token_delay_changed_;
  bool ending_ = false;
  std::optional<std::string> authorize_error_;
  int revocation_status_ = 200;
  bool hold_refreshes_ = false;
  bool hold_revocations_ = false;
  std::condition_variable released_;
  std::map<std::string, std::deque<Answer>> tool_script_;
  std::function<void()> before_tool_call_;
  std::deque<Answer> raw_mcp_script_;
  std::set<std::string> access_tokens_;
  std::string refresh_token_;
  std::string last_access_;
  int issued_ = 0;
  // code -> {challenge, redirect_uri, client_id}
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
  };
  std::map<std::string, Grant> codes_;
};

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_ERP_SERVER_ERP_SERVER_H_
