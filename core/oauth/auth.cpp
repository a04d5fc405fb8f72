/*
 * Obtains OAuth tokens from a token endpoint, keeps them in a store and hands out an access token,
 * renewing it shortly before it expires. The path runs from access_token through refresh to
 * token_request, and the result goes back into the store. refresh_lock_ is held across the network
 * request, so renewals run one at a time; write_lock_ covers only the change of the store, so a
 * sign-in or sign-out need not wait for the server. refresh takes them in that order. Since the
 * stored tokens can change during a request, refresh compares them again before it saves.
 */
#include "core/oauth/auth.h"

#include <chrono>
#include <utility>

#include "core/oauth/strict_json.h"
#include "core/util/json.h"
#include "core/util/saturating.h"

namespace tessarine::oauth {


std::expected<Metadata, std::string> metadata_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Json& obj = *parsed;
  if (!obj.is_object()) return std::unexpected("metadata is not a JSON object");
  Metadata m;
  for (auto [key, out] :
       {std::pair{"authorization_endpoint", &m.authorization_endpoint},
        std::pair{"token_endpoint", &m.token_endpoint}}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) {
      return std::unexpected(std::string(key) + " missing or not a string");
    }
    *out = it->get<std::string>();
  }
  // Absent and null both leave the member unset, but a value of another type fails the whole
  // document instead of being dropped.
  for (auto [key, out] :
       {std::pair{"registration_endpoint", &m.registration_endpoint},
        std::pair{"revocation_endpoint", &m.revocation_endpoint}}) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return std::unexpected(std::string(key) + " is not a string");
    }
    *out = it->get<std::string>();
  }
  return m;
}

// Redirects stay off by default, so a 3xx answer from the token endpoint reaches token_request as
// it is and counts as a failure there.
http::Options oauth_client_options() {
  return http::Options{.timeout = std::chrono::seconds(30)};
}

// previous supplies the refresh token and account when the answer omits them; an expiry is never
// carried over. Errors carry a text that refresh sorts by: the "network:" prefix and the "HTTP 5"
// of a server error must keep their form.
std::expected<Tokens, std::string> token_request(
    const std::string& endpoint, const http::Fields& fields,
    const Metadata& metadata, const std::string& client_id,
    const std::optional<Tokens>& previous, const Clock& now) {
  auto client = http::Client::create(oauth_client_options());
  if (!client) return std::unexpected(client.error());
  auto response =
      client->send({http::Method::kPost,
                    endpoint,
                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                    http::form_encode(fields)});
  if (!response) return std::unexpected("network: " + response.error());
  // A body that is not JSON becomes null, and every lookup below then finds nothing. An HTML page
  // with status 502 gives "token endpoint: HTTP 502 Bad Gateway unknown"; with status 200 it gives
  // "no access_token".
  json::Json body = json::parse(response->body).value_or(nullptr);
  auto member = [&](const char* key) -> const json::Json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  auto string_member = [&](const char* key) -> std::optional<std::string> {
    const json::Json* v = member(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        "token endpoint: HTTP " + http::status_text(response->status) + " " +
        json::utf8_lossy(string_member("error").value_or("unknown")));
  }
  Tokens t;
  auto access = string_member("access_token");
  if (!access) return std::unexpected("no access_token");
  t.access_token = *access;
  t.refresh_token = string_member("refresh_token");
  // A server may leave the refresh token out when the old one stays valid; without this the next
  // renewal would demand a new login.
  if (!t.refresh_token && previous) t.refresh_token = previous->refresh_token;
  if (const json::Json* e = member("expires_in")) {
    // At time 1000 with 3600 seconds the expiry is 4600; a huge value stops at the integer limit
    // instead of overflowing. Without a usable number the expiry stays unset, and access_token
    // does not renew ahead of time.
    if (auto secs = as_int64(*e)) t.expires_at = saturating::add(now(), *secs);
  }
  t.token_endpoint = metadata.token_endpoint;
  t.revocation_endpoint = metadata.revocation_endpoint;
  t.client_id = client_id;
  t.account = string_member("account");
  if (!t.account && previous) t.account = previous->account;
  return t;
}

Auth::Auth(std::shared_ptr<TokenStore> store, Clock now)
    : store_(std::move(store)), now_(std::move(now)) {}

std::expected<std::string, AuthError> Auth::access_token() {
  auto tokens = store_->load();
  if (!tokens) return std::unexpected(AuthError::login_required());
  // Renews 60 seconds early, so a token does not run out on its way to the server: with an expiry
  // of 1000 it happens from 940 on. The token just read goes along as the stale one, which lets
  // refresh notice a renewal made in the meantime.
  if (tokens->expires_at && now_() >= saturating::sub(*tokens->expires_at, 60)) {
    return refresh(tokens->access_token);
  }
  return tokens->access_token;
}

std::expected<std::string, AuthError> Auth::refresh(
    const std::optional<std::string>& stale) {
  std::lock_guard lock(refresh_lock_);
  auto tokens = store_->load();
  if (!tokens) return std::unexpected(AuthError::login_required());
  // A caller that waited for the lock finds the token another caller has just fetched and takes it
  // without a second request. With no stale token given, the renewal always goes ahead.
  if (stale && *stale != tokens->access_token) return tokens->access_token;
  if (!tokens->refresh_token)
    return std::unexpected(AuthError::login_required());
  // token_request copies both endpoints from here into the new tokens, so they survive each
  // renewal.
  Metadata metadata{"", tokens->token_endpoint, std::nullopt,
                    tokens->revocation_endpoint};
  auto renewed = token_request(tokens->token_endpoint,
                               {{"grant_type", "refresh_token"},
                                {"refresh_token", *tokens->refresh_token},
                                {"client_id", tokens->client_id}},
                               metadata, tokens->client_id, tokens, now_);
  if (!renewed) {
    const std::string& text = renewed.error();
    // A network failure or a 5xx answer may pass, so the caller gets a plain error and can try
    // again later. Other failures, such as a 400 for a revoked refresh token, ask for a new login.
    // The store is left as it was in both cases.
    if (text.starts_with("network:") ||
        text.find("HTTP 5") != std::string::npos) {
      return std::unexpected(AuthError::other(text));
    }
    return std::unexpected(AuthError::login_required());
  }
  // The request may have waited long: the tokens it renewed must still be
  // the stored ones, checked and replaced in one step against every other
  // write.
  std::lock_guard write(write_lock_);
  // If a logout ran during the request, the store is now empty and differs from tokens; saving
  // would undo the sign-out, so the renewed tokens are dropped.
  if (store_->load() != tokens) {
    return std::unexpected(AuthError::other(std::string(kTokensChanged)));
  }
  if (auto saved = store_->save(*renewed); !saved) {
    return std::unexpected(AuthError::other(saved.error()));
  }
  return renewed->access_token;
}

std::expected<bool, std::string> Auth::save(
    const Tokens& tokens, const std::function<bool()>& wanted) {
  std::lock_guard write(write_lock_);
  // Asked under the lock, so no logout can come between the answer and the save. False means
  // nothing was written and is not an error.
  if (!wanted()) return false;
  if (auto saved = store_->save(tokens); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

// Reads and clears under one lock, so the returned tokens are the ones removed and can still be
// passed to revoke. The result is empty when nothing was stored.
std::expected<std::optional<Tokens>, std::string> Auth::logout() {
  std::lock_guard write(write_lock_);
  std::optional<Tokens> tokens = store_->load();
  if (auto cleared = store_->clear(); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return tokens;
}

namespace {

// Takes no answer body, and ends the exchange once a stop is requested.
class UntilStopped : public http::BodySink {
 public:
  explicit UntilStopped(std::stop_token stop) : stop_(std::move(stop)) {}
  std::expected<bool, std::string> begin(int, const http::Fields&) override {
    return false;
  }
  std::expected<void, std::string> write(std::string_view) override {
    return {};
  }
  // Polled during the exchange, so a stop ends a slow request within about a second instead of
  // after the full 30.
  std::expected<void, std::string> tick() override {
    if (stop_.stop_requested()) return std::unexpected(std::string("stopped"));
    return {};
  }

 private:
  std::stop_token stop_;
};

}  // namespace

void revoke(const Tokens& tokens, std::stop_token stop) {
  // Without a revocation endpoint there is nobody to tell, and a stop already requested saves
  // opening a connection.
  if (!tokens.revocation_endpoint || stop.stop_requested()) return;
  auto client = http::Client::create(oauth_client_options());
  if (!client) return;
  UntilStopped sink(std::move(stop));
  // The outcome is ignored: the sign-out is done locally whatever the
  // server does.
  (void)client->send(
      {http::Method::kPost,
       *tokens.revocation_endpoint,
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       http::form_encode(http::Fields{{"token", tokens.access_token},
                                      {"client_id", tokens.client_id}})},
      &sink);
}

}  // namespace tessarine::oauth
