// Token access for the ERP system: hands out the stored access token, renews
// it shortly before it expires or after the server refused it, and signs the
// user out. Also the token request to the token endpoint (used by the refresh
// and by the sign-in's code exchange) and the `Metadata` record of the
// server's endpoints.
//
// Nothing here logs, and no error text repeats a token, code or verifier.
#ifndef TESSARINE_CORE_OAUTH_AUTH_H_
#define TESSARINE_CORE_OAUTH_AUTH_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.h"
#include "core/oauth/tokens.h"
#include "core/util/clock.h"

namespace tessarine::oauth {

// Wall-clock source: whole seconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

struct Metadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;

  bool operator==(const Metadata&) const = default;
};

// Reads the authorization-server metadata document strictly (see
// `json::parse_strict`); the two endpoints are required strings, the two optional
// ones absent, null or strings, other members ignored.
std::expected<Metadata, std::string> metadata_from_json(std::string_view text);

struct AuthError {
  enum class Kind { kLoginRequired, kOther };
  Kind kind = Kind::kLoginRequired;
  std::string message;  // empty for kLoginRequired

  static AuthError login_required() { return {Kind::kLoginRequired, {}}; }
  static AuthError other(std::string m) { return {Kind::kOther, std::move(m)}; }
  bool operator==(const AuthError&) const = default;
};

// The client settings of every OAuth request: 30 s for the whole exchange,
// no User-Agent; like every client of the HTTP layer it follows no redirect.
http::Options oauth_client_options();

// POSTs `fields` form-encoded to `endpoint` and builds new `Tokens` from a
// 2xx answer: the access token (required string), the refresh token and
// account (else those of `previous`), "expires_in" added to now with
// saturation (none unless it is a signed 64-bit integer), the endpoints of
// `metadata` and `client_id`. Errors: "network: {}" without an answer,
// "token endpoint: HTTP {} {}" (status text, then the body's "error" string or
// "unknown") for other statuses, "no access_token". Blocking; thread-safe.
std::expected<Tokens, std::string> token_request(
    const std::string& endpoint, const http::Fields& fields,
    const Metadata& metadata, const std::string& client_id,
    const std::optional<Tokens>& previous, const Clock& now = clock::unix_secs);

// Shared by the application, the tool-call client and the uploader; every
// method may be called from any thread at once. Refreshes run one at a time
// under the refresh lock; nothing is kept in memory between calls.
class Auth {
 public:
  explicit Auth(std::shared_ptr<TokenStore> store, Clock now = clock::unix_secs);

  // The stored access token; refreshed first when it expires within 60 s.
  std::expected<std::string, AuthError> access_token();

  // Renews the tokens unless `stale` is given and no longer the stored one
  // (another thread renewed them meanwhile: that token is returned without a
  // request). A refused refresh gives kLoginRequired and keeps the stored
  // tokens; an unreachable endpoint or a 5xx answer gives kOther.
  std::expected<std::string, AuthError> refresh(
      const std::optional<std::string>& stale);

  // Revokes the access token when the server announced a revocation endpoint
  // (the outcome is ignored), then clears the store; the error is the
  // store's.
  std::expected<void, std::string> logout();

  const std::shared_ptr<TokenStore>& store() const { return store_; }

 private:
  std::shared_ptr<TokenStore> store_;
  Clock now_;
  std::mutex refresh_lock_;
};

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_AUTH_H_
