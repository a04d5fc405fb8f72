/*
 * Turns a token record into its stored text and back. Writing assigns the keys in a fixed order to
 * an ordered object, so equal records give equal text. Reading fills a fresh record and stops at
 * the first fault, with an error that tells only the kind of fault.
 */
#include "core/oauth/tokens.h"

#include "core/oauth/strict_json.h"
#include "core/util/json.h"

namespace tessarine::oauth {
namespace {

json::OrderedJson optional_string(const std::optional<std::string>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

// Reads an optional string member; false when it has another type.
bool read_optional(const json::Json& obj, const char* key,
                   std::optional<std::string>& out) {
  auto it = obj.find(key);
  // Absent and null both leave `out` as it was, which is empty in a fresh record, so a null
  // account reads like a missing one.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike `read_optional`, this refuses null; an empty string passes.
bool read_required(const json::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string to_json(const Tokens& t) {
  json::OrderedJson o = json::OrderedJson::object();
  o["access_token"] = t.access_token;
  o["refresh_token"] = optional_string(t.refresh_token);
  o["expires_at"] = t.expires_at ? json::OrderedJson(*t.expires_at)
                                 : json::OrderedJson(nullptr);
  o["token_endpoint"] = t.token_endpoint;
  o["revocation_endpoint"] = optional_string(t.revocation_endpoint);
  o["client_id"] = t.client_id;
  o["account"] = optional_string(t.account);
  return json::dump(o);
}

std::expected<Tokens, std::string> tokens_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // The parser's own error is dropped, since it could quote the stored text.
  if (!parsed) return std::unexpected("tokens are not readable JSON");
  const json::Json& obj = *parsed;
  if (!obj.is_object()) return std::unexpected("tokens are not a JSON object");
  Tokens t;
  if (!read_required(obj, "access_token", t.access_token) ||
      !read_required(obj, "token_endpoint", t.token_endpoint) ||
      !read_required(obj, "client_id", t.client_id)) {
    return std::unexpected("tokens lack a required string");
  }
  if (!read_optional(obj, "refresh_token", t.refresh_token) ||
      !read_optional(obj, "revocation_endpoint", t.revocation_endpoint) ||
      !read_optional(obj, "account", t.account)) {
    return std::unexpected("tokens hold a value of the wrong type");
  }
  if (auto it = obj.find("expires_at"); it != obj.end() && !it->is_null()) {
    // Absent and null were passed over above, so an empty result here means a bad value, such as
    // 1.5 or "5".
    t.expires_at = as_int64(*it);
    if (!t.expires_at) {
      return std::unexpected("tokens hold an expiry that is not an integer");
    }
  }
  return t;
}

}  // namespace tessarine::oauth
