/*
 * Each tool call becomes one POST, and its answer is reduced to a JSON value or an `ApiError`.
 * `create_session`, `put_part` and `finish` only build arguments and pass them to `call_tool`,
 * which takes a token from the shared `Auth`, sends through `post` and repeats the send at most
 * once, after a 401. The answer is then judged in a fixed order: HTTP status, nesting depth, tool
 * error, tool text. A body or text that is not JSON passes all of these as null, so a caller that
 * needs data must check the value itself, as `create_session` does.
 */
#include "core/api/api.h"

#include "core/oauth/strict_json.h"

namespace tessarine::api {
namespace {

constexpr std::size_t kDetailChars = 200;

// Both flags are set: the call may be repeated, but it needs a new login first.
ApiError login_required() { return {"login required", true, true}; }

// Auth failures other than a missing login keep their own text and can be retried without a login,
// for example a token endpoint that answers 503.
ApiError from_auth(const oauth::AuthError& e) {
  if (e.kind == oauth::AuthError::Kind::kLoginRequired) return login_required();
  return {e.message, true, false};
}

// 403 counts as passing, while 400, 404, any 3xx and 600 are final. A 401 does not get this far,
// because `call_tool` deals with it earlier.
bool retryable_status(int status) {
  return (status >= 500 && status <= 599) || status == 403 || status == 408 ||
         status == 425 || status == 429;
}

// Repairs first and cuts second, so the limit counts characters of valid UTF-8: 200 characters of
// alternating two-byte and one-byte letters keep 300 bytes.
std::string first_chars(std::string_view text) {
  return json::utf8_prefix(json::utf8_lossy(text), kDetailChars);
}

ApiError bad_response(const std::string& detail) {
  return {"bad response: " + detail, false, false};
}

}  // namespace

std::expected<SessionCreated, std::string> session_created_from_json(
    const json::Json& value) {
  if (!value.is_object()) return std::unexpected("expected a JSON object");
  SessionCreated out;
  auto id = value.find("session_id");
  if (id == value.end() || !id->is_string()) {
    return std::unexpected("missing or non-string field `session_id`");
  }
  out.session_id = id->get<std::string>();
  // An absent field leaves the list empty, but an explicit null is present and not an array, so it
  // is refused.
  if (auto c = value.find("candidates"); c != value.end()) {
    if (!c->is_array()) {
      return std::unexpected("field `candidates` is not an array");
    }
    out.candidates = c->get<std::vector<json::Json>>();
  }
  return out;
}

std::expected<ApiClient, std::string> ApiClient::create(
    const std::string& address, std::shared_ptr<oauth::Auth> auth) {
  auto client =
      http::Client::create({.timeout = std::chrono::seconds(60),
                            .connect_timeout = std::chrono::seconds(10),
                            .user_agent = std::string(app_info::kUserAgent)});
  if (!client) return std::unexpected(client.error());
  return ApiClient(http::trim_trailing_slashes(address), *std::move(client),
                   std::move(auth));
}

// The error string covers failures to get an answer at all; an answer with any HTTP status is
// returned as a response for the caller to judge.
std::expected<http::Response, std::string> ApiClient::post(
    const std::string& token, const std::string& body) {
  return client_.send({http::Method::kPost,
                       base_ + "/mcp/desktop",
                       {{"Authorization", "Bearer " + token},
                        {"X-Tessarine-Api", "1"},
                        {"Content-Type", "application/json"}},
                       body});
}

std::expected<json::Json, ApiError> ApiClient::call_tool(
    const std::string& name, const json::Json& arguments) {
  json::Json envelope = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "tools/call"},
      {"params", {{"arguments", arguments}, {"name", name}}},
  };
  // Serialized once, before the token is known, so the repeat after a 401 sends the same bytes
  // with only the Authorization header changed.
  std::string body = json::dump(envelope);

  auto token = auth_->access_token();
  if (!token) return std::unexpected(from_auth(token.error()));
  auto response = post(*token, body);
  if (!response) {
    return std::unexpected(
        ApiError{"network: " + response.error(), true, false});
  }
  if (response->status == 401) {
    auto renewed = auth_->refresh(*token);
    if (!renewed) return std::unexpected(from_auth(renewed.error()));
    // The new response replaces the old one, so a repeat that ends in 500, say, is handled by the
    // status check below like a first answer.
    response = post(*renewed, body);
    if (!response) {
      return std::unexpected(
          ApiError{"network: " + response.error(), true, false});
    }
    if (response->status == 401) return std::unexpected(login_required());
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ApiError{"HTTP " +
                                        http::status_text(response->status) +
                                        ": " + first_chars(response->body),
                                    retryable_status(response->status), false});
  }

  // The body is read as text with invalid UTF-8 replaced, as for the status
  // texts above: a stray byte must not hide a tool error and turn a failed
  // call into a success.
  std::string lossy;
  // The view points into `response->body` or `lossy`; both are declared outside the branch so that
  // they outlive the parsing below.
  std::string_view body_text = response->body;
  if (!json::utf8_valid(body_text)) {
    lossy = json::utf8_lossy(body_text);
    body_text = lossy;
  }
  // JSON nested deeper than any real answer is refused, not read as "not
  // JSON": a null result would count as success for the part and finish
  // tools.
  if (auto depth = json::check_depth(body_text); !depth) {
    return std::unexpected(bad_response(depth.error()));
  }
  // An empty or non-JSON 2xx body becomes null here, leaves `result` null and `text` empty, and
  // ends as a successful null.
  json::Json answer = json::parse(body_text).value_or(nullptr);
  json::Json result = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("result"); it != answer.end()) {
      result = std::move(*it);
    }
  }
  std::string text;
  if (result.is_object()) {
    const json::Json* t = nullptr;
    try {
      // `at` throws when a step of the path is missing, for example on an empty "content" array;
      // the text then stays empty.
      t = &result.at(json::Json::json_pointer("/content/0/text"));
    } catch (const std::exception&) {
      t = nullptr;
    }
    if (t && t->is_string()) text = t->get<std::string>();
  }
  // The order matters: `[]` would insert a missing key, and `get<bool>` throws on a value that is
  // not a boolean, such as the string "true".
  bool is_error = result.is_object() && result.contains("isError") &&
                  result["isError"].is_boolean() &&
                  result["isError"].get<bool>();
  // The mere presence of "error" is enough, even with a null value. The message carries the tool's
  // text, not the contents of "error".
  if (is_error || (answer.is_object() && answer.contains("error"))) {
    return std::unexpected(
        ApiError{"tool " + name + ": " + first_chars(text), false, false});
  }
  // The text is a string inside the answer, so the nesting of the JSON it holds was not measured
  // by the first check.
  if (auto depth = json::check_depth(text); !depth) {
    return std::unexpected(bad_response(depth.error()));
  }
  // Strict parsing also refuses repeated keys, so such a text yields null as well.
  auto value = json::parse_strict(text);
  if (!value) return json::Json(nullptr);
  return *std::move(value);
}

std::expected<SessionCreated, ApiError> ApiClient::create_session(
    const std::string& client_uuid, const std::string& title,
    std::int64_t started_at_ms) {
  auto result = call_tool("meeting_open", {{"client_uuid", client_uuid},
                                           {"started_at_ms", started_at_ms},
                                           {"title", title}});
  if (!result) return std::unexpected(result.error());
  // A null from `call_tool` is no object and fails here, so an unreadable answer cannot pass for
  // an opened session.
  auto created = session_created_from_json(*result);
  if (!created) {
    return std::unexpected(bad_response(created.error()));
  }
  return *std::move(created);
}

std::expected<void, ApiError> ApiClient::put_part(const std::string& session_id,
                                                  std::int64_t part,
                                                  std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed) {
    return std::unexpected(
        ApiError{"bad payload: " + parsed.error(), false, false});
  }
  // Stays an empty array for an object without "segments" and for a payload that is not an object,
  // such as `[1,2]`. Other payload fields are not sent.
  json::Json segments = json::Json::array();
  if (parsed->is_object()) {
    if (auto it = parsed->find("segments"); it != parsed->end()) segments = *it;
  }
  auto result = call_tool(
      "meeting_put_part",
      {{"part", part}, {"segments", segments}, {"session_id", session_id}});
  if (!result) return std::unexpected(result.error());
  return {};
}

// The tool's result is dropped: any answer that `call_tool` accepts, null included, counts as
// finished.
std::expected<void, ApiError> ApiClient::finish(const std::string& session_id) {
  auto result = call_tool("meeting_finish", {{"session_id", session_id}});
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace tessarine::api
