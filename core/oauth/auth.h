// Token access for the ERP system: hands out the stored access token, renews
// it shortly before it expires or after the server refused it, stores a new
// sign-in's tokens and signs the user out. Also the token request to the
// token endpoint (used by the refresh and by the sign-in's code exchange), the
// revocation request, and the `Metadata` record of the server's endpoints.
//
// Every write of the store goes through `Auth` (the status only reads it):
// a renewal that waited for the server stores its tokens only while the
// tokens it renewed are still the stored ones, so it never brings back
// tokens that a sign-out or a change of address cleared, nor replaces the
// tokens of a sign-in made meanwhile.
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
#include <stop_token>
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

// The failure of a renewal whose tokens were replaced or cleared while it
// waited for the server: its tokens are not stored.
inline constexpr std::string_view kTokensChanged =
    "the stored tokens changed while they were renewed";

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

// Tells the server that `tokens` are no longer used: POSTs their access token
// and client id, form-encoded, to their revocation endpoint (none: nothing is
// sent). The outcome is ignored. Waits at most the client's 30 s, and gives
// up within about a second once `stop` is requested (nothing is sent when it
// already is). Blocking; thread-safe.
void revoke(const Tokens& tokens, std::stop_token stop = {});

// Shared by the application, the tool-call client and the uploader; every
// method may be called from any thread at once. Refreshes run one at a time
// under the refresh lock, which is held across the token request; every
// write of the store runs under a second lock, held only across store
// calls, so a sign-out never waits for a renewal's request. Nothing is kept
// in memory between calls.
class Auth {
 public:
  explicit Auth(std::shared_ptr<TokenStore> store, Clock now = clock::unix_secs);

  // The stored access token; refreshed first when it expires within 60 s.
  std::expected<std::string, AuthError> access_token();

  // Renews the tokens unless `stale` is given and no longer the stored one
  // (another thread renewed them meanwhile: that token is returned without a
  // request). A refused refresh gives kLoginRequired and keeps the stored
  // tokens; an unreachable endpoint or a 5xx answer gives kOther. The renewed
  // tokens are stored only while the tokens renewed are still the stored
  // ones; otherwise (a sign-out, a new sign-in, a change of address
  // meanwhile) nothing is written and the result is kOther(kTokensChanged).
  std::expected<std::string, AuthError> refresh(
      const std::optional<std::string>& stale);

  // Stores a new sign-in's tokens in place of whatever is stored, when
  // `wanted()` is true; `wanted` is asked under the write lock, so no clear
  // and no renewal's write lands between its answer and the save (it must
  // not call back into this `Auth`). True: stored; false: `wanted` said no
  // and nothing was written. The error is the store's.
  std::expected<bool, std::string> save(const Tokens& tokens,
                                        const std::function<bool()>& wanted);

  // Signs out locally: clears the store. On success the tokens that were
  // stored (none when nothing was), for `revoke`; the error is the store's,
  // and nothing is changed then. Tells the server nothing, so it never waits
  // for the network.
  std::expected<std::optional<Tokens>, std::string> logout();

 private:
  std::shared_ptr<TokenStore> store_;
  Clock now_;
  std::mutex refresh_lock_;  // taken before write_lock_, never after it
  std::mutex write_lock_;
};

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_AUTH_H_
